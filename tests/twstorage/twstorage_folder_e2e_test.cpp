// The folder and file proxy routes end to end, and what bad requests and
// bad services get: one table of cases each.
#include "fakes/fake_server.h"
#include "storage_host_fixture.h"

namespace {

// The value enters through the environment, must come out as publicpassword in the edit_fileinfo
// rows, and must not turn up in the log.
const char kPublicPassword[] = "BrunHelm-QZX";
// The quotes and the line break are deliberate test matter: comparing a route's reply with this
// text shows that the service's body is passed on unchanged.
const char kReply[] = "<?xml version=\"1.0\"?>\n<Ro2dav><Result>OK</Result></Ro2dav>";

class StorageFolderTest : public StorageHostTest {
 protected:
  // Fills env_ but starts nothing, so each test calls Start() itself once its routes are ready. If
  // the ASSERT fails here, gtest skips the test body.
  void SetUp() override {
    StorageHostTest::SetUp();
    ASSERT_TRUE(server_.ok()) << server_.error();
    env_["SKYHARBOR_DEBUG_SERVER_ROOT"] = server_.Url();
    env_["SKYHARBOR_PUBLIC_PASSWORD"] = kPublicPassword;
    env_["SKYHARBOR_CLIENT_KEY"] = "k";
    // Long enough for a loaded machine to move the big replies below.
    env_["SKYHARBOR_API_TIMEOUT_SECONDS"] = "3";
    // The catch-all answer lets the table in the first test vary the path without a route for each
    // row.
    server_.Route("*", "{\"body\": " + fakes::JsonQuote(kReply) + "}");
  }
  fakes::FakeHttpServer server_;
};

// A forwarded body follows the route's own field order, not the caller's:
// "maxspace=9&password=p&username=u" leaves as username, password, maxspace, then the constants.
// Values are decoded and encoded again, so %3D comes out as %3d. A field sent empty stays
// ("offset="), an absent optional one is left out, and "ID" is taken as "id".
TEST_F(StorageFolderTest, EachRouteSendsItsFieldsToItsPath) {
  struct Case {
    const char* route;
    const char* form;
    const char* path;  // null: refused locally, nothing sent
    const char* body;
  } cases[] = {
      {"register", "username=u&password=p", "/zh-cn/i/2.0/auth/register/",
       "username=u&password=p&saveoldversion=NOSAVE&company=tarnwell"},
      {"register", "maxspace=9&password=p&username=u", "/zh-cn/i/2.0/auth/register/",
       "username=u&password=p&maxspace=9&saveoldversion=NOSAVE&company=tarnwell"},
      {"register", "username=u", nullptr, nullptr},
      {"get_space", "username=u", "/zh-cn/i/2.0/auth/get_space/", "username=u&company=tarnwell"},
      {"set_maxspace", "username=u&maxspace=5", "/zh-cn/i/2.0/auth/max_space_change/",
       "username=u&maxspace=5&company=tarnwell"},
      {"set_maxspace", "username=u", nullptr, nullptr},
      {"dir", "", "/zh-cn/i/2.0/dir/", "domain=NORMAL&company=tarnwell"},
      {"dir", "length=10&folder=a%26b%3Dc&offset=", "/zh-cn/i/2.0/dir/",
       "folder=a%26b%3dc&offset=&length=10&domain=NORMAL&company=tarnwell"},
      {"new_folder", "name=n", "/zh-cn/i/2.0/folders/new/", "name=n&sharing=PRIVATE&company=tarnwell"},
      {"new_folder", "parent=1", nullptr, nullptr},
      {"move_folder", "id=1&parent=2", "/zh-cn/i/2.0/folders/move/", "id=1&parent=2&company=tarnwell"},
      {"edit_folder", "id=1&name=x%20y", "/zh-cn/i/2.0/folders/edit/",
       "id=1&name=x%20y&sharing=PRIVATE&company=tarnwell"},
      {"delete_folder", "id=1", "/zh-cn/i/2.0/folders/delete/", "id=1&company=tarnwell"},
      {"delete_folder", "", nullptr, nullptr},
      {"get_fileinfo", "id=f", "/zh-cn/i/2.0/files/get/", "id=f&company=tarnwell"},
      {"move_file", "id=f", "/zh-cn/i/2.0/files/move/", "id=f&company=tarnwell"},
      {"edit_fileinfo", "id=f", "/zh-cn/i/2.0/files/edit/",
       "id=f&protection=YES&sharing=PRIVATE&publicpassword=BrunHelm-QZX&company=tarnwell"},
      {"edit_fileinfo", "description=d&tags=t&name=n&id=f", "/zh-cn/i/2.0/files/edit/",
       "id=f&name=n&tags=t&description=d&protection=YES&sharing=PRIVATE&publicpassword=BrunHelm-QZX&company=tarnwell"},
      {"delete_file", "id=f", "/zh-cn/i/2.0/files/delete/", "id=f&company=tarnwell"},
      {"delete_file", "ID=f", "/zh-cn/i/2.0/files/delete/", "id=f&company=tarnwell"},
  };
  Start();
  // One skyhost serves the whole table, so the recorded requests are cleared before each row;
  // otherwise the counts below would include earlier rows.
  for (const Case& c : cases) {
    server_.ClearRequests();
    const std::string reply = Call(c.route, c.form);
    // The count asked for follows the row: one for a forwarded call, zero for a refused one, whose
    // list must then be empty.
    auto reqs = server_.Requests(c.path ? 1 : 0, 2000);
    if (c.path == nullptr) {
      EXPECT_EQ(reply, "code=error") << c.route << "?" << c.form;
      EXPECT_TRUE(reqs.empty()) << c.route << "?" << c.form;
      continue;
    }
    EXPECT_EQ(reply, kReply) << c.route;
    // Must be an ASSERT, because the lines below index reqs[0].
    ASSERT_EQ(reqs.size(), 1u) << c.route;
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, c.path) << c.route;
    EXPECT_EQ(reqs[0].query, "ku=") << "nobody is signed in";
    // The body is compared as one string, so field order, the case of hex digits and the appended
    // constants all count.
    EXPECT_EQ(reqs[0].body, c.body) << c.route << "?" << c.form;
    EXPECT_EQ(reqs[0].Header("Client-Key"), "pc-k");
  }
  // The log is searched after Stop(), when the run can add nothing more to it.
  Stop();
  EXPECT_EQ(LogText().find(kPublicPassword), std::string::npos);
}

// Whatever the request or the service does: a clear code within the time
// limit, and skyhost keeps serving.
TEST_F(StorageFolderTest, BadRequestsAndBadServicesGetAClearCode) {
  const std::string kHuge(20000, 'x');
  // resize_file needs an existing file, so the ofstream in the comma expression creates an empty
  // one first. 16u << 20 is 16777216 bytes, which puts the limit on a kept reply at 8388608.
  const std::filesystem::path big = dir_ / "big.bin";
  // Twice the largest API reply skyhost keeps.
  std::filesystem::resize_file((std::ofstream(big), big), 16u << 20);
  // The rows change only what the service does or what the form holds; the route is "dir"
  // throughout. An entity bomb is an ordinary reply to dir, while login, which has to read the
  // result, refuses one further down.
  struct Case {
    const char* name;
    std::string plan;  // the service's answer to /zh-cn/i/2.0/dir/
    std::string form;
    std::string expected;  // empty: the remote body as sent
  } cases[] = {
      {"stall", R"({"action": "stall"})", "", "code=timeout"},
      {"slow trickle", R"({"body_size": 100000, "rate": 2000})", "", "code=timeout"},
      {"reset", R"({"action": "reset"})", "", "code=error"},
      {"refuse", R"({"action": "refuse"})", "", "code=error"},
      {"garbage", R"({"action": "garbage", "body": "\u0001\u0002 not http"})", "", "code=error"},
      {"16 MB reply", "{\"body_file\": " + fakes::JsonQuote(big.string()) + "}", "", "code=error"},
      {"lying length", R"({"body": "abc", "content_length": 10})", "", "code=error"},
      {"xml bomb",
       R"({"body": "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]><Ro2dav><Result>&c;</Result></Ro2dav>"})",
       "", ""},
      {"huge and non-UTF-8 fields", R"({"echo": true, "action": "echo"})", "folder=" + kHuge + "%FF%FE&offset=%C3",
       ""},
  };
  Start();
  for (const Case& c : cases) {
    server_.Route("/zh-cn/i/2.0/dir/", c.plan);
    // steady_clock is used because a change of the wall clock cannot distort the measured time.
    const auto started = std::chrono::steady_clock::now();
    const std::string reply = Call("dir", c.form);
    const auto took = std::chrono::steady_clock::now() - started;
    // With no fixed text to compare, the check is that something came back and that it holds no
    // "code=" of skyhost's own.
    if (c.expected.empty()) {
      EXPECT_FALSE(reply.empty()) << c.name;
      EXPECT_EQ(reply.find("code="), std::string::npos) << c.name << ": " << reply.substr(0, 200);
    } else {
      EXPECT_EQ(reply, c.expected) << c.name;
    }
    // The API timeout is set to 3 seconds, so 8 leaves 5 for a slow machine while still catching a
    // call that hangs.
    EXPECT_LT(took, std::chrono::seconds(8)) << c.name;
    server_.Release();
    server_.Rearm();
  }
  // Login refuses a bomb, a non-XML reply and a huge body alike.
  for (const std::string& plan : std::vector<std::string>{R"({"body": "<!DOCTYPE r [<!ENTITY a \"OK\">]><Ro2dav><Result>&a;</Result></Ro2dav>"})",
                                  R"({"body": "code=ok"})", "{\"body_file\": " + fakes::JsonQuote(big.string()) + "}"}) {
    server_.Route("/zh-cn/i/2.0/auth/login/", plan);
    // The file key has the full 64 digits, so the refusal comes from the reply and not from the
    // key.
    EXPECT_EQ(Call("login", "username=u&password=p&filekey=" + std::string(64, 'a')), "code=error") << plan;
  }
  // %FF is not valid UTF-8, %00 is a NUL and %ZZ is no escape at all. The routes may answer
  // differently, so only a non-empty reply is required.
  for (const char* route : {"login", "logout", "register", "get_space", "new_folder", "put_filecachestate"}) {
    EXPECT_FALSE(Call(route, "username=" + kHuge + "%FF&password=%00&name=%ZZ&enable=" + kHuge).empty()) << route;
  }
  // None of the logins above may have left a session behind, and an answer at all shows that
  // skyhost is still running.
  EXPECT_EQ(Call("get_logininfo"), "code=ok&name=&type=PUBLIC");
}

}  // namespace
