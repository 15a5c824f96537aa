// Logins, folder calls and login-information polls at the same time: every
// poll sees one whole session, never the name of one login with the kind of
// another, and skyhost (a TSan build in the sanitizer pass) ends cleanly.
#include <atomic>
#include <set>
#include <thread>

#include "fakes/fake_server.h"
#include "storage_host_fixture.h"

namespace {

class StorageThreadsTest : public StorageHostTest {};

TEST_F(StorageThreadsTest, LoginInfoIsAlwaysOneWholeSession) {
  fakes::FakeHttpServer server(fakes::FakeServerOptions::Tls());
  ASSERT_TRUE(server.ok()) << server.error();
  env_["SKYHARBOR_CA_BUNDLE"] = server.caFile();
  server.Route("*", R"({"body": "<Ro2dav><Result>OK</Result></Ro2dav>", "set_cookies": ["sid=1; Path=/"]})");
  env_["SKYHARBOR_DEBUG_SERVER_ROOT"] = server.Url();
  Start();
  const std::string key(64, 'b');
  std::atomic<bool> stop{false};
  std::set<std::string> seen;
  std::mutex seenLock;
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      while (!stop) {
        std::string reply = Call("get_logininfo");
        std::lock_guard<std::mutex> lock(seenLock);
        seen.insert(reply);
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop) Call("dir", "folder=1");
  });
  for (int i = 0; i < 12; ++i) {
    Call("login", "username=pri&password=p&type=PRIVATE&filekey=" + key);
    Call("login", "username=pub&password=p&filekey=" + key);
    Call("logout");
  }
  stop = true;
  for (auto& t : threads) t.join();
  const std::set<std::string> allowed = {"code=ok&name=&type=PUBLIC", "code=ok&name=&type=PRIVATE",
                                         "code=ok&name=pri&type=PRIVATE", "code=ok&name=pub&type=PUBLIC"};
  for (const std::string& reply : seen) EXPECT_TRUE(allowed.count(reply)) << reply;
  EXPECT_TRUE(seen.count("code=ok&name=pri&type=PRIVATE") || seen.count("code=ok&name=pub&type=PUBLIC"));
  Stop();
}

}  // namespace
