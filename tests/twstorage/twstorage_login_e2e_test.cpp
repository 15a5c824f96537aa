// Login, the saved session and logout, end to end: the real skyhost against
// a TLS peer whose certificate is checked.
#include <sys/stat.h>

#include "docformats/docformats_test_util.h"
#include "fakes/fake_server.h"
#include "storage_host_fixture.h"

namespace {

const char kClientKey[] = "0a7f3e51c4b896d2e07a1f5c3b9d4e86";
// 64 hex digits, the full length a login takes; a test below drops one digit to have the key
// refused.
const char kFileKey[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const char kLoginOk[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Ro2dav><Result>OK</Result><Passport>p</Passport></Ro2dav>";
const char kLoginPath[] = "/zh-cn/i/2.0/auth/login/";
const char kDirPath[] = "/zh-cn/i/2.0/dir/";

// Escapes every byte but letters and digits, so "pw&=1" becomes "pw%26%3D1". The loop variable is
// unsigned because isalnum is undefined for negative values and %02X would print a sign-extended
// byte with too many digits.
std::string FormEscape(const std::string& text) {
  std::string out;
  // Room for the percent sign, two digits and the closing NUL.
  char buf[4];
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// Without "Path=/" a cookie belongs to the directory of the path that set it, here the login path,
// and would not be sent to the dir or logout routes.
std::string LoginOkPlan(const std::string& cookie) {
  return "{\"body\": " + fakes::JsonQuote(kLoginOk) + ", \"set_cookies\": [" +
         fakes::JsonQuote(cookie + "; Path=/") + "]}";
}

// Each test builds its own server, since the TLS options differ, and hands it to UseServer()
// before Start(). The server outlives restarts of skyhost, so its list of requests spans them.
class StorageLoginTest : public StorageHostTest {
 protected:
  // Sets no server root in the environment: skyhost learns the root from the "url" field of the
  // login form.
  void UseServer(fakes::FakeHttpServer& server) {
    ASSERT_TRUE(server.ok()) << server.error();
    env_["SKYHARBOR_CLIENT_KEY"] = kClientKey;
    env_["SKYHARBOR_CA_BUNDLE"] = server.caFile();
    server_ = &server;
  }
  // The password is fixed at "pw&=1" because both & and = break a form that is not escaped
  // properly. The type and file key go in unescaped, so callers must pass form-safe text; an empty
  // type leaves the field out.
  std::string Login(const std::string& user, const std::string& type, const std::string& fileKey = kFileKey) {
    std::string form = "username=" + FormEscape(user) + "&password=" + FormEscape("pw&=1") +
                       "&filekey=" + fileKey + "&url=" + FormEscape(server_->Url());
    if (!type.empty()) form += "&type=" + type;
    return Call("login", form);
  }
  // The five strings of users.ini, read by the independent reference.
  std::vector<std::string> UsersIni() {
    // Decoding with kEmptyHwid gives the right strings only if skyhost saved the file under that
    // same machine id.
    doctest::RunResult r = doctest::RunTool({"python3",
                                             std::string(SKYHARBOR_SOURCE_DIR) + "/tests/twstorage/reference_usersini.py",
                                             "decode", kEmptyHwid, (cacheDir() / "users.ini").string()});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    fakes::JsonValue v = fakes::JsonValue::Parse(r.output);
    // Nothing may follow the last string in the file.
    EXPECT_EQ(v["trailing"].integer(), 0) << r.output;
    std::vector<std::string> strings;
    for (const auto& s : v["strings"].items()) strings.push_back(s.str());
    return strings;
  }
  // Returns copies, in the order recorded, of the requests to one path since the server was
  // created. Counts therefore add up over restarts within a test.
  std::vector<fakes::RecordedRequest> RequestsTo(const std::string& path) {
    std::vector<fakes::RecordedRequest> out;
    for (auto& r : server_->Requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }
  // Borrowed from the running test, which owns the server. Login() and RequestsTo() dereference
  // it, so UseServer() has to come first.
  fakes::FakeHttpServer* server_ = nullptr;
};

TEST_F(StorageLoginTest, TlsLoginThenDirCarriesCookieHeadersAndExactBody) {
  fakes::FakeHttpServer server(fakes::FakeServerOptions::Tls());
  UseServer(server);
  const std::string kDirBody = "<?xml version=\"1.0\"?>\n<Ro2dav><Result>OK</Result><Files n=\"\xE6\x96\x87\"/></Ro2dav>";
  server.Route(kLoginPath, LoginOkPlan("sid=s3cr3t"));
  server.Route(kDirPath, "{\"body\": " + fakes::JsonQuote(kDirBody) + "}");
  Start();

  // The space, +, &, # and @ each tell a different escaping rule apart in the query and body
  // checks below.
  const std::string user = "al ice+x&#@y";
  EXPECT_EQ(Login(user, "private"), kLoginOk);
  // The type was given in lower case and is reported in upper case, while the name comes back raw,
  // with its & unescaped.
  EXPECT_EQ(Call("get_logininfo"), "code=ok&name=" + user + "&type=PRIVATE");
  EXPECT_EQ(Call("dir", "folder=f%201&offset=0"), kDirBody);

  auto logins = RequestsTo(kLoginPath);
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_TRUE(logins[0].tls);
  EXPECT_EQ(logins[0].method, "POST");
  EXPECT_EQ(logins[0].Arg("ku"), user);
  // Form values use lower-case hex and leave # and @ alone, unlike the ku query, which escapes
  // both. Only the user, password and company are sent; the file key, type and url stay on this
  // side.
  EXPECT_EQ(logins[0].body, "username=al%20ice%2bx%26#@y&password=pw%26%3d1&company=tarnwell");
  EXPECT_TRUE(logins[0].cookies.empty());
  auto dirs = RequestsTo(kDirPath);
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_TRUE(dirs[0].tls) << "an https root must stay https";
  EXPECT_EQ(dirs[0].Arg("ku"), user);
  EXPECT_EQ(dirs[0].Cookie("sid"), "s3cr3t");
  EXPECT_EQ(dirs[0].Header("Client-Key"), std::string("pc-") + kClientKey);
  EXPECT_EQ(dirs[0].Header("User-Agent"), "NRV");
  EXPECT_EQ(dirs[0].body, "folder=f%201&offset=0&domain=NORMAL&company=tarnwell");

  // An HTTP error page is handed on byte for byte too.
  const std::string kErrorPage = "<html>busy\x01\xFF</html>";
  // The page goes into the plan as base64 because a lone 0xFF byte is not valid UTF-8 and cannot
  // stand in JSON text.
  server.Route(kDirPath, "{\"status\": 503, \"body_b64\": " + fakes::JsonQuote(fakes::Base64Encode(kErrorPage)) + "}");
  EXPECT_EQ(Call("dir"), kErrorPage);

  // The saved session: 0600, the five strings in order.
  struct stat st {};
  ASSERT_EQ(stat((cacheDir() / "users.ini").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries. Owner-only access matters because
  // a private session's file holds the password and the file key.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(UsersIni(), (std::vector<std::string>{user, "pw&=1", "PRIVATE", kFileKey, user}));
  Stop();
  // Read after Stop() so that the search covers the whole run, including the shutdown.
  const std::string log = LogText();
  EXPECT_EQ(log.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(log.find("pw&=1"), std::string::npos);
  EXPECT_EQ(log.find(kClientKey), std::string::npos);
  EXPECT_EQ(log.find("al ice"), std::string::npos);
}

TEST_F(StorageLoginTest, WrongHostCertificateFailsAndPublishesNothing) {
  fakes::FakeHttpServer server(fakes::FakeServerOptions::Tls("wrong_host"));
  UseServer(server);
  // The server would accept this login, so the failure below can only come from the certificate.
  server.Route(kLoginPath, LoginOkPlan("sid=x"));
  Start();
  EXPECT_EQ(Login("alice", "PRIVATE"), "code=error");
  EXPECT_EQ(Call("get_logininfo"), "code=ok&name=&type=PUBLIC");
  EXPECT_FALSE(std::filesystem::exists(cacheDir() / "users.ini"));
  // The connection is given up before the POST, so the password never reaches the wrong host.
  EXPECT_TRUE(RequestsTo(kLoginPath).empty());
  std::string config;
  ReadFileBytes((root() / "shcfg.ini").wstring(), &config);
  EXPECT_EQ(config.find("ServerRoot"), std::string::npos) << "a failed login stores no root";
}

TEST_F(StorageLoginTest, FailedLoginKeepsThePreviousSession) {
  fakes::FakeHttpServer server(fakes::FakeServerOptions::Tls());
  UseServer(server);
  // A list of plans is used up in order: the first login gets alice's cookie, the second bob's.
  server.Route(kLoginPath, "[" + LoginOkPlan("sid=alice") + "," + LoginOkPlan("sid=bob") + "]");
  server.Route(kDirPath, "{\"body\": \"<Ro2dav/>\"}");
  Start();
  ASSERT_EQ(Login("alice", "PRIVATE"), kLoginOk);
  // The service accepts bob, but his key text is one digit short.
  EXPECT_EQ(Login("bob", "PUBLIC", std::string(kFileKey).substr(1)), "code=error");
  // A session is replaced as a whole or not at all. The service said OK and sent bob's cookie, yet
  // the name, the type, the cookie sent with dir and users.ini must all still be alice's.
  EXPECT_EQ(Call("get_logininfo"), "code=ok&name=alice&type=PRIVATE");
  Call("dir");
  auto dirs = RequestsTo(kDirPath);
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(dirs[0].Arg("ku"), "alice");
  EXPECT_EQ(dirs[0].Cookie("sid"), "alice");
  EXPECT_EQ(UsersIni()[0], "alice");
  auto logins = RequestsTo(kLoginPath);
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_TRUE(logins[1].cookies.empty()) << "a login starts without the previous session's cookie";
}

TEST_F(StorageLoginTest, PrivateSessionLogsInAgainAfterRestartAndLogoutEndsIt) {
  fakes::FakeHttpServer server(fakes::FakeServerOptions::Tls());
  UseServer(server);
  const char kLogoutBody[] = "<Ro2dav><Result>OK</Result></Ro2dav>";
  // Two different cookies let the logout check below tell the session made after the restart from
  // the one before it.
  server.Route(kLoginPath, "[" + LoginOkPlan("sid=first") + "," + LoginOkPlan("sid=second") + "]");
  server.Route("/zh-cn/i/2.0/auth/logout/", "{\"body\": " + fakes::JsonQuote(kLogoutBody) + "}");
  server.Route(kDirPath, "{\"body\": \"<Ro2dav/>\"}");
  Start();
  ASSERT_EQ(Login("carol", "private"), kLoginOk);
  Stop();

  Start();
  // Checked straight after Start(), with no call in between: the saved session has to log in by
  // itself during the start.
  ASSERT_EQ(RequestsTo(kLoginPath).size(), 2u);
  EXPECT_EQ(RequestsTo(kLoginPath)[1].Arg("ku"), "carol");
  // The password can only have come from users.ini, since no form was sent to the new process.
  EXPECT_EQ(RequestsTo(kLoginPath)[1].Form("password"), "pw&=1");
  EXPECT_EQ(Call("get_logininfo"), "code=ok&name=carol&type=PRIVATE");

  EXPECT_EQ(Call("logout"), kLogoutBody);
  auto logouts = RequestsTo("/zh-cn/i/2.0/auth/logout/");
  ASSERT_EQ(logouts.size(), 1u);
  // Logout still carries the session cookie, which tells the service which session to end, but its
  // ku is already empty.
  EXPECT_EQ(logouts[0].Cookie("sid"), "second");
  EXPECT_EQ(logouts[0].query, "ku=");
  EXPECT_FALSE(std::filesystem::exists(cacheDir() / "users.ini"));
  // Logout clears the name but keeps the type, so PRIVATE remains here where a fresh start reports
  // PUBLIC.
  EXPECT_EQ(Call("get_logininfo"), "code=ok&name=&type=PRIVATE");
  Call("dir");
  auto dirs = RequestsTo(kDirPath);
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_TRUE(dirs[0].cookies.empty()) << "logout drops the session cookie";
  Stop();

  Start();
  EXPECT_EQ(RequestsTo(kLoginPath).size(), 2u) << "no saved session after logout";
}

// Login replies that must neither complete a login nor end skyhost: nested
// deeper than the parser's stack takes (on a worker, and on the main thread
// when a saved session logs in at start), cut short after "OK", "OK" with
// an error status.
TEST_F(StorageLoginTest, DeepCutOrFailedRepliesAreNoLogin) {
  fakes::FakeHttpServer server(fakes::FakeServerOptions::Tls());
  UseServer(server);
  // Puts the OK result ahead of the nesting and closes every element, so the text is well formed
  // and only its depth can make it fail.
  auto nested = [](int levels) {
    std::string text = "<?xml version=\"1.0\"?><Ro2dav><Result>OK</Result>";
    for (int i = 0; i < levels; ++i) text += "<e>";
    for (int i = 0; i < levels; ++i) text += "</e>";
    return text + "</Ro2dav>";
  };
  // Each reply contains "<Result>OK", so code that merely looked for that text would accept all
  // three.
  const struct {
    const char* what;
    std::string plan;
  } cases[] = {
      {"360 levels", "{\"body\": " + fakes::JsonQuote(nested(360)) + "}"},
      {"cut short", "{\"body\": " + fakes::JsonQuote("<?xml version=\"1.0\"?><Ro2dav><Result>OK") + "}"},
      {"status 500", "{\"status\": 500, \"body\": " + fakes::JsonQuote(kLoginOk) + "}"},
  };
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.Route(kLoginPath, c.plan);
    EXPECT_EQ(Login("eve", "PRIVATE"), "code=error");
    // Tested after every row, since a refused login must not leave a file that the next start
    // would use.
    EXPECT_FALSE(std::filesystem::exists(cacheDir() / "users.ini"));
  }
  // A good login is needed here to save the private session that the restart below picks up.
  server.Route(kLoginPath, LoginOkPlan("sid=eve"));
  ASSERT_EQ(Login("eve", "PRIVATE"), kLoginOk);
  Stop();

  // Switched while skyhost is stopped, so the login made during the next start is the one that
  // meets the deep reply.
  server.Route(kLoginPath, "{\"body\": " + fakes::JsonQuote(nested(100000)) + "}");
  Start();
  // Three refused logins, one accepted and one at the restart make five.
  EXPECT_EQ(RequestsTo(kLoginPath).size(), 5u);
  EXPECT_EQ(Call("get_logininfo").find("name=eve"), std::string::npos) << "the saved session did not log in";
  Stop();
}

TEST_F(StorageLoginTest, PublicSessionKeepsNoSecretsAndDoesNotLogInAgain) {
  fakes::FakeHttpServer server(fakes::FakeServerOptions::Tls());
  UseServer(server);
  server.Route(kLoginPath, LoginOkPlan("sid=pub"));
  Start();
  // Goes through Call() because the form differs from the one Login() builds: it has no type
  // field, and a login without one is PUBLIC.
  ASSERT_EQ(Call("login", "username=dave&password=pw&passport=&filekey=" + std::string(kFileKey) +
                              "&url=" + FormEscape(server.Url())),
            kLoginOk);
  EXPECT_EQ(Call("get_logininfo"), "code=ok&name=dave&type=PUBLIC");
  // The password and the file key are saved as empty strings, not left out, so the file still
  // holds five strings in the same order.
  EXPECT_EQ(UsersIni(), (std::vector<std::string>{"dave", "", "PUBLIC", "", "dave"}));
  Stop();
  Start();
  // users.ini does exist at this start, so the unchanged count shows that a public session is not
  // used to log in.
  EXPECT_EQ(RequestsTo(kLoginPath).size(), 1u);
  EXPECT_EQ(Call("get_logininfo"), "code=ok&name=&type=PUBLIC");
}

TEST_F(StorageLoginTest, StoredRootServesLaterLoginsAndDebugRootOverridesIt) {
  fakes::FakeHttpServer server(fakes::FakeServerOptions::Tls());
  UseServer(server);
  server.Route(kLoginPath, LoginOkPlan("sid=r"));
  Start();
  ASSERT_EQ(Login("erin", "PUBLIC"), kLoginOk);
  // Without "url" the stored root is used.
  EXPECT_EQ(Call("login", "username=erin&password=x&filekey=" + std::string(kFileKey)), kLoginOk);
  EXPECT_EQ(RequestsTo(kLoginPath).size(), 2u);
  // DebugServerRoot wins over the request's url (here: a root where nothing listens).
  Stop();
  // Changed between Stop() and Start() so that the new process begins with it.
  env_["SKYHARBOR_DEBUG_SERVER_ROOT"] = "https://127.0.0.1:" + std::to_string(fakes::UnusedLoopbackPort());
  Start();
  EXPECT_EQ(Login("erin", "PUBLIC"), "code=error");
  // The form still named the live server, so a count that stays at two shows that the request did
  // not go there.
  EXPECT_EQ(RequestsTo(kLoginPath).size(), 2u);
}

TEST_F(StorageLoginTest, MissingUserOrPasswordChangesNothing) {
  fakes::FakeHttpServer server(fakes::FakeServerOptions::Tls());
  UseServer(server);
  server.Route(kLoginPath, LoginOkPlan("sid=r"));
  Start();
  // Both forms carry a good key and url, so the one missing field is the only cause of the error.
  EXPECT_EQ(Call("login", "password=x&filekey=" + std::string(kFileKey) + "&url=" + FormEscape(server.Url())),
            "code=error");
  EXPECT_EQ(Call("login", "username=x&filekey=" + std::string(kFileKey) + "&url=" + FormEscape(server.Url())),
            "code=error");
  // Looks at requests to any path, not just login: the form is refused before the service is
  // contacted.
  EXPECT_TRUE(server.Requests().empty());
}

}  // namespace
