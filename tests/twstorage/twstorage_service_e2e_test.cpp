// A user's whole session against the local storage service, which checks
// what a real service checks (header items, cookie, ku, company, TLS for
// logins).
#include "fakes/storage_service.h"
#include "storage_host_fixture.h"

namespace {

const char kClientKey[] = "0a7f3e51c4b896d2e07a1f5c3b9d4e86";
const char kFileKey[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

std::string Result(const std::string& reply) {
  const size_t a = reply.find("<Result>");
  const size_t b = reply.find("</Result>");
  return a == std::string::npos || b == std::string::npos ? "(no result) " + reply.substr(0, 200)
                                                          : reply.substr(a + 8, b - a - 8);
}

std::string FirstId(const std::string& reply) {
  const size_t a = reply.find("<Id>");
  const size_t b = reply.find("</Id>");
  return a == std::string::npos || b == std::string::npos ? std::string() : reply.substr(a + 4, b - a - 4);
}

class StorageServiceTest : public StorageHostTest {
 protected:
  void Use(fakes::LocalStorageService& svc) {
    ASSERT_TRUE(svc.ok()) << svc.error();
    env_["SKYHARBOR_CLIENT_KEY"] = kClientKey;
    env_["SKYHARBOR_CA_BUNDLE"] = svc.caFile();
    env_["SKYHARBOR_PUBLIC_PASSWORD"] = "BrunHelm-QZX";
  }
  static fakes::StorageServiceOptions Options(const std::string& tls = "on") {
    fakes::StorageServiceOptions o;
    o.tls = tls;
    o.clientKey = kClientKey;
    o.publicPassword = "BrunHelm-QZX";
    return o;
  }
};

TEST_F(StorageServiceTest, RegisterLoginWorkWithFoldersAndLogOut) {
  fakes::LocalStorageService svc(Options());
  Use(svc);
  env_["SKYHARBOR_DEFAULT_SERVER_ROOT"] = svc.ApiUrl();
  Start();
  const std::string user = "ann smith+1@example.test";
  const std::string userForm = "ann%20smith%2B1%40example.test";
  ASSERT_EQ(Result(Call("register", "username=" + userForm + "&password=pw")), "OK");
  ASSERT_EQ(Result(Call("login", "username=" + userForm + "&password=pw&type=PRIVATE&filekey=" + kFileKey)), "OK");

  const std::string folder = FirstId(Call("new_folder", "name=Plans%20%26%20notes"));
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(Result(Call("edit_folder", "id=" + folder + "&name=Renamed")), "OK");
  const std::string listing = Call("dir");
  EXPECT_EQ(Result(listing), "OK");
  EXPECT_NE(listing.find("Renamed"), std::string::npos) << listing;
  EXPECT_EQ(Result(Call("get_space", "username=" + userForm)), "OK");
  EXPECT_EQ(Result(Call("delete_folder", "id=" + folder)), "OK");
  EXPECT_EQ(Result(Call("delete_folder", "id=" + folder)), "NOTFOUND");

  // The service saw the same user name in every ku.
  for (const auto& r : svc.Requests()) {
    if (r.path.rfind("/zh-cn/i/2.0/", 0) == 0 && r.path != "/zh-cn/i/2.0/auth/register/") {
      EXPECT_EQ(r.Arg("ku"), user) << r.path;
    }
  }
  EXPECT_EQ(Result(Call("logout")), "OK");
  EXPECT_EQ(svc.Sessions().size(), 0u);
  EXPECT_EQ(Result(Call("dir")), "NOTLOGIN");
}

// A root given as http:// still logs in over HTTPS; the other calls use the
// root as it stands.
TEST_F(StorageServiceTest, PlainRootLogsInOverHttps) {
  fakes::LocalStorageService svc(Options("both"));
  Use(svc);
  ASSERT_TRUE(svc.AddUser("bo", "pw"));
  Start();
  const std::string plainRoot = "http://127.0.0.1:" + std::to_string(svc.apiPort());
  ASSERT_EQ(Result(Call("login", "username=bo&password=pw&filekey=" + std::string(kFileKey) + "&url=" +
                                     "http%3A%2F%2F127.0.0.1%3A" + std::to_string(svc.apiPort()))),
            "OK");
  EXPECT_EQ(Result(Call("dir")), "OK");
  bool sawLogin = false, sawDir = false;
  for (const auto& r : svc.Requests()) {
    if (r.path == "/zh-cn/i/2.0/auth/login/") {
      sawLogin = true;
      EXPECT_TRUE(r.tls);
    }
    if (r.path == "/zh-cn/i/2.0/dir/") {
      sawDir = true;
      EXPECT_FALSE(r.tls);
    }
  }
  EXPECT_TRUE(sawLogin && sawDir);
  // The root was stored scrambled, and serves the next login without "url".
  std::string config;
  ReadFileBytes((root() / "shcfg.ini").wstring(), &config);
  EXPECT_NE(config.find("ServerRoot="), std::string::npos);
  EXPECT_EQ(config.find(plainRoot), std::string::npos);
  EXPECT_EQ(Result(Call("login", "username=bo&password=pw&filekey=" + std::string(kFileKey))), "OK");
}

// Any spelling of the http scheme is upgraded for the login: a service that
// speaks TLS only sees every login, and no request in the clear.
TEST_F(StorageServiceTest, UpperCasePlainRootsLogInOverHttpsToo) {
  fakes::LocalStorageService svc(Options());
  Use(svc);
  ASSERT_TRUE(svc.AddUser("bo", "pw"));
  Start();
  for (const std::string scheme : {"HTTP", "Http"}) {
    SCOPED_TRACE(scheme);
    ASSERT_EQ(Result(Call("login", "username=bo&password=pw&filekey=" + std::string(kFileKey) + "&url=" + scheme +
                                       "%3A%2F%2F127.0.0.1%3A" + std::to_string(svc.apiPort()))),
              "OK");
  }
  int logins = 0;
  for (const auto& r : svc.Requests()) {
    EXPECT_TRUE(r.tls) << r.path;
    logins += r.path == "/zh-cn/i/2.0/auth/login/";
  }
  EXPECT_EQ(logins, 2);
}

}  // namespace
