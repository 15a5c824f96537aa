// The storage add-in's route table and start, end to end through the real
// skyhost.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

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

// A crash while users.ini or tasklist.xml was saved leaves the temporary
// copy; the next start removes exactly those and nothing that only looks
// alike (other names, lengths or letters, a folder, a link).
TEST_F(StorageRoutesTest, StartRemovesTemporaryCopiesOfTheSessionAndTaskList) {
  namespace fs = std::filesystem;
  fs::create_directories(cacheDir());
  auto write = [](const fs::path& p) { std::ofstream(p) << "partial"; };
  for (const char* name : {"users.ini.tmp.Ab12Cd", "tasklist.xml.tmp.000000", "tasklist.xml.tmp.zZ9yY8"})
    write(cacheDir() / name);
  const std::vector<std::string> kept = {"users.ini.tmp.Ab12C",   "users.ini.tmp.Ab12Cd.x", "users.ini.tmp.Ab_2Cd",
                                         "xusers.ini.tmp.Ab12Cd", "tasklist.xml.tmp.",      "tasklist.xml.Ab12Cd",
                                         "cache.txt.tmp.Ab12Cd",  "users.ini",              "tasklist.xml.tmp.Ab12Cd1"};
  for (const std::string& name : kept) write(cacheDir() / name);
  fs::create_directory(cacheDir() / "users.ini.tmp.Dir123");
  write(dir_ / "outside");
  fs::create_symlink(dir_ / "outside", cacheDir() / "tasklist.xml.tmp.Lnk123");
  write(root() / "users.ini.tmp.Ab12Cd");  // not the cache folder

  Start();
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(cacheDir()))
    if (e.is_regular_file() && !e.is_symlink()) files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  std::vector<std::string> expected = kept;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(files, expected);
  EXPECT_TRUE(fs::is_directory(cacheDir() / "users.ini.tmp.Dir123"));
  EXPECT_TRUE(fs::is_symlink(cacheDir() / "tasklist.xml.tmp.Lnk123"));
  EXPECT_TRUE(fs::exists(dir_ / "outside"));
  EXPECT_TRUE(fs::exists(root() / "users.ini.tmp.Ab12Cd"));
  Stop();
}

}  // namespace
