// The storage add-in's route table, end to end through the real skyhost.
#include "storage_host_fixture.h"

namespace {

class StorageRoutesTest : public StorageHostTest {};

TEST_F(StorageRoutesTest, UnknownPathsGetTheWrongApiTextAndKnownOnesTheirRoute) {
  Start();
  const std::string kWrong = "Wrong Web API!\r\nWeb API \xE5\x86\x99\xE9\x94\x99\xE4\xBA\x86.";
  for (const char* path : {"unknown", "login/extra", "LOGIN", ""}) {
    EXPECT_EQ(Call(path), kWrong) << path;
  }
  EXPECT_EQ(Call("get_logininfo"), "code=ok&name=&type=PUBLIC");
  // Without a storage server configured a proxy route fails cleanly.
  EXPECT_EQ(Call("get_space", "username=a"), "code=error");
  EXPECT_EQ(Call("put_filecachestate", "enable=TRUE"), "code=ok");
  EXPECT_EQ(Call("get_filecachestate"), "code=ok&enable=true");
  EXPECT_EQ(Call("put_filecachestate", "enable=yes"), "code=ok");
  EXPECT_EQ(Call("get_filecachestate"), "code=ok&enable=false");
  EXPECT_EQ(Call("put_filecachestate"), "code=error");
  EXPECT_EQ(Call("get_filecachestate"), "code=ok&enable=false");
  Stop();
  EXPECT_NE(LogText().find("Note:It's not correct run here"), std::string::npos);
}

}  // namespace
