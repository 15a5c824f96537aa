// The real skyhost program with private folders, runtime folder and port.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "platform/files.h"
#include "platform/text.h"
#include "fakes/fake_server.h"
#include "support/foreign_user.h"
#include "support/process.h"
#include "support/raw_http.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A route's plain reply as the frame sends it to a client that closes after it.
std::string PlainReply(const std::string& body = "") {
  // Tests compare this with the whole raw reply, so header order and spelling count too. The
  // length is in bytes: "thanks" gives Content-Length: 6.
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}
// Env gives this word to the host and DecodeReportWithReference gives it to Python; the two must
// agree or a report can't be read back.
const char kReportKeyWord[] = "host-e2e-key";

// A form value with every byte but letters and digits as %XX.
std::string FormValue(std::string_view text) {
  std::string out;
  // The byte must be unsigned: isalnum is undefined for negative values other than EOF, and a
  // signed 0xE4 would print as FFFFFFE4 and be cut to "%FF" by the four-byte buffer.
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// The pairs of a report text as "k=v&..." in key order, decoded by the
// independent Python reference of the report codec.
std::string DecodeReportWithReference(const std::string& text) {
  // The script, the text and the key word each stand in single shell quotes, so none of them may
  // contain one; the Python code keeps to double quotes for that reason.
  const std::string cmd = std::string("python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import reference_encoder as r; "
                                      "p = r.decode_report(sys.argv[2], sys.argv[3].encode()); "
                                      "print(\"undecodable\" if p is None else \"&\".join(k + \"=\" + p[k] for k in sorted(p)))' '") +
                          SKYHARBOR_SOURCE_DIR + "/tests/reportcodec' '" + text + "' '" + kReportKeyWord + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "<no python>";
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The exit status is not looked at: a script that fails before its print leaves an empty result,
  // which then fails the caller's comparison.
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Every test gets its own folder tree and port, handed to the host through the environment, so
// that hosts of different tests don't meet in one runtime folder or log.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("sh_host_" + std::to_string(getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A killed earlier run may have left a folder of the same process id and test name; its old
    // log lines would otherwise be found by LogText.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "user" / "root");
    fs::create_directories(dir_ / "run");
    // The host refuses a runtime folder that other users can write, so the mode is set outright
    // instead of being left to the umask.
    chmod((dir_ / "run").c_str(), 0700);
    port_ = rawhttp::FreePort();
    std::ofstream(dir_ / "user" / "root" / "shcfg.ini") << "[Skyharbor]\nLogLevel=4\n";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The short watch and retry periods let the tests see several rounds within a few seconds. The
  // map is returned by value, so a test can change entries for one child without touching the
  // others.
  std::map<std::string, std::string> Env() const {
    return {{"SKYHARBOR_USER_DIR", (dir_ / "user").string()},
            {"SKYHARBOR_APPDATA_DIR", (dir_ / "appdata").string()},
            {"SKYHARBOR_RUNTIME_DIR", (dir_ / "run").string()},
            {"SKYHARBOR_PORT", std::to_string(port_)},
            {"SKYHARBOR_WATCH_PERIOD_MS", "300"},
            {"SKYHARBOR_PORT_RETRY_MS", "100"},
            {"SKYHARBOR_REPORT_KEY_WORD", kReportKeyWord}};
  }
  // Without "-alone" the host ends by itself once its watcher finds no reference mutex, so tests
  // that need it to stay up must pass the option or hold that mutex.
  std::unique_ptr<testproc::Child> Start(const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {std::string(SKYHARBOR_BIN_DIR) + "/skyhost"};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<testproc::Child>(argv, Env());
  }
  // Ready once an unknown path gets the server's own "not found".
  bool WaitServing(std::chrono::milliseconds timeout = 10s) {
    // Probes go out every 50 ms until the deadline. Success shows that some host answers on port_,
    // not which one, which matters where a test starts two.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (rawhttp::Get(port_, "/no-such-file").status() == 404) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::string LogText() const {
    std::string all;
    // Files come in no fixed order and hosts of one test share the folder, so callers search for
    // single entries. The bytes are UTF-16LE and are turned into UTF-8 for that search. A missing
    // log folder makes the iterator throw, which fails the test.
    for (const auto& e : fs::directory_iterator(dir_ / "user" / "log")) {
      std::string bytes;
      ReadFileBytes(e.path().wstring(), &bytes);
      all += WideToUtf8(Utf16LEToWide(bytes));
    }
    return all;
  }
  fs::path dir_;
  int port_ = 0;
};

TEST_F(HostTest, AloneRunsUntilTheExitRoute) {
  auto host = Start({"-ALONE"});
  ASSERT_TRUE(WaitServing());
  // 1500 ms is five watch periods of 300 ms, so a watcher still at work would have ended the host
  // by now. The capitals in "-ALONE" show that the option's case doesn't matter.
  EXPECT_FALSE(host->WaitExit(1500ms)) << "ended without being asked";
  auto reply = rawhttp::Get(port_, "/skyharbor/exit");
  EXPECT_EQ(reply.raw, PlainReply());
  int code = -1;
  ASSERT_TRUE(host->WaitExit(3s, &code));
  EXPECT_EQ(code, 0);
  std::string log = LogText();
  EXPECT_NE(log.find("\tI \tSkyharbor \tSkyharbor Init. Code=0, ModuleFileName="), std::string::npos) << log;
  EXPECT_NE(log.find("\tI \tSkyharbor \tSkyharbor UnInit. Code=0\r\n"), std::string::npos) << log;
}

// The host's routes that use the network for local clients, through the
// real program: what the peer received and what the client got back.
TEST_F(HostTest, HttpRequestAndReportReachThePeerAndForwardItsReply) {
  fakes::FakeHttpServer peer;
  ASSERT_TRUE(peer.ok()) << peer.error();
  peer.Route("/api", R"({"status": 404, "body": "not here", "headers": {"X-Peer": "yes"}})");
  peer.Route("/stat", R"({"body": "thanks"})");
  auto host = Start({"-alone"});
  ASSERT_TRUE(WaitServing());

  // Each value is encoded as a whole: the "&" between the two headers and the one inside postfield
  // would otherwise split the form into extra fields.
  auto forwarded = rawhttp::Post(port_, "/skyharbor/httprequest",
                                 "url=" + FormValue(peer.Url("/api?x=1")) + "&method=POST&postfield=" +
                                     FormValue("a=1&b=\xe4\xb8\xad") + "&header=" + FormValue("X-One:1&X-Two:two words"));
  EXPECT_EQ(forwarded.status(), 404) << forwarded.raw;  // the peer's own status line
  EXPECT_NE(forwarded.raw.find("\r\nX-Peer: yes\r\n"), std::string::npos) << forwarded.raw;
  EXPECT_EQ(forwarded.body(), "not here");
  auto reqs = peer.Requests(1);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api?x=1");
  EXPECT_EQ(reqs[0].body, "a=1&b=\xe4\xb8\xad");
  EXPECT_EQ(reqs[0].Header("X-One"), "1");
  EXPECT_EQ(reqs[0].Header("X-Two"), "two words");

  // The url ends in "d=" and the host appends the encoded report to it, so the peer sees the text
  // as the value of that query parameter.
  auto report = rawhttp::Post(port_, "/skyharbor/report",
                              "simple=" + FormValue("ver=1.0&act=login&type=PRIVATE") + "&url=" + FormValue(peer.Url("/stat?d=")));
  EXPECT_EQ(report.raw, PlainReply("thanks"));
  reqs = peer.Requests(2);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "GET");
  ASSERT_EQ(reqs[1].target.rfind("/stat?d=", 0), 0u) << reqs[1].target;
  // "/stat?d=" is 8 characters long, so substr(8) leaves just the report text. The helper sorts by
  // key, hence act, type, ver although ver was sent first.
  EXPECT_EQ(DecodeReportWithReference(reqs[1].target.substr(8)), "act=login&type=PRIVATE&ver=1.0");

  EXPECT_EQ(rawhttp::Get(port_, "/skyharbor/exit").status(), 200);
  EXPECT_TRUE(host->WaitExit(3s));
}

// A chunked body over the cap is only found out while it is read, which many
// routes do after they began their reply: the client still gets one status
// line, the refusal's.
TEST_F(HostTest, AChunkedBodyOverTheCapGetsOneStatusLineFromEveryRoute) {
  auto env = Env();
  env["SKYHARBOR_MAX_BODY_MB"] = "1";
  testproc::Child host({std::string(SKYHARBOR_BIN_DIR) + "/skyhost", "-alone"}, env);
  ASSERT_TRUE(WaitServing());
  // The filler alone is 1048577 bytes, one more than 1 MiB, so the body is over the cap whatever
  // the fields before it add. Those fields come first so that a route can find its parameters
  // before the cap is reached.
  const std::string body = "taskid=0&msg=x&name=n&username=u&password=p&url=u&fileid=f&filename=n&a=" +
                           std::string((1 << 20) + 1, 'x');
  for (const char* route : {"/netdisktray/pushmessage", "/transportfile/start_task", "/transportfile/download",
                            "/transportfile/httprequest", "/transportfile/get_taskstate", "/twstorage/login",
                            "/twstorage/register", "/twstorage/dir",
                            "/twstorage/get_taskstate", "/twstorage/upload_file", "/skyharbor/httprequest",
                            "/skyharbor/report"}) {
    const auto reply = rawhttp::PostChunked(port_, route, body);
    EXPECT_EQ(reply.status(), 413) << route << ": " << reply.raw.substr(0, 300);
    size_t lines = 0;
    // A route that had already sent its own status line before the refusal would make this count
    // 2. The filler holds no "HTTP/1.", so an echoed body can't add to it.
    for (size_t at = reply.raw.find("HTTP/1."); at != std::string::npos; at = reply.raw.find("HTTP/1.", at + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << route << ": " << reply.raw.substr(0, 300);
  }
  rawhttp::Get(port_, "/skyharbor/exit");
  EXPECT_TRUE(host.WaitExit(10s));
}

TEST_F(HostTest, OnlyTheUserWhoRunsItGetsIn) {
  if (!foreign::CanSwitchUser()) GTEST_SKIP() << "needs root to send requests as uid " << foreign::kUid;
  std::ofstream(dir_ / "user" / "root" / "page.txt") << "hello";
  auto host = Start({"-alone"});
  ASSERT_TRUE(WaitServing());
  // Every route the host and its add-ins register, a static file and a
  // path nobody serves; the exit route last, since the owner's call ends it.
  const std::vector<std::string> targets = {
      "/netdisktray/pushmessage?message=x", "/netdisktray/popmessage", "/transportfile/start_task",
      "/transportfile/cancel_task?taskid=0", "/transportfile/finish_task?taskid=0", "/transportfile/httprequest",
      "/transportfile/download", "/transportfile/upload", "/transportfile/get_tasks",
      "/transportfile/get_taskstate?taskid=0", "/transportfile/other", "/filecache/_get_filecachelist",
      "/filecache/_clear", "/twstorage/get_logininfo", "/skyharbor/httprequest", "/skyharbor/report",
      "/page.txt", "/no-such-file", "/skyharbor/exit"};
  for (const std::string& target : targets) {
    auto theirs = foreign::Request(port_, target, "url=http%3A%2F%2F127.0.0.1%3A1%2F&taskid=0");
    EXPECT_EQ(theirs.status, 403) << target;
    EXPECT_EQ(theirs.body, "forbidden") << target;
  }
  // The exit route was among the refused requests, so a host that still runs shows the refusal
  // came before the route took effect.
  EXPECT_FALSE(host->WaitExit(100ms)) << "another user stopped the service";
  for (const std::string& target : targets) {
    auto mine = rawhttp::Get(port_, target);
    // An error is fine for the owner, such as 404 for /no-such-file; what counts is that an answer
    // came and that it wasn't the 403.
    EXPECT_TRUE(mine.status() != 0 && mine.status() != 403) << target << "\n" << mine.raw;
  }
  ASSERT_TRUE(host->WaitExit(3s));
  EXPECT_NE(LogText().find("belongs to uid 65534, not to this user"), std::string::npos);
}

TEST_F(HostTest, ARuntimeFolderOfAnotherUserIsNamedOnStandardErrorAndInTheLog) {
  std::string expected = "can be written by other users";
  // Giving a folder to another user takes root. Otherwise the test opens its own folder to
  // everybody with 0777, which the host refuses with the other message.
  if (foreign::CanSwitchUser()) {
    ASSERT_EQ(chown((dir_ / "run").c_str(), foreign::kUid, foreign::kUid), 0);
    expected = "belongs to uid 65534, not to this user (uid 0)";
  } else {
    chmod((dir_ / "run").c_str(), 0777);
  }
  std::string cmd;
  for (const auto& [k, v] : Env()) cmd += k + "='" + v + "' ";
  // The order of the redirections matters: standard error goes to the pipe first, then standard
  // output to /dev/null. The other way round both would be thrown away.
  cmd += std::string(SKYHARBOR_BIN_DIR) + "/skyhost -alone 2>&1 >/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string err;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) err.append(buf, n);
  int status = pclose(p);
  // The refused start still ends with exit code 0, so the messages are what tells it from a normal
  // run.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(err.find("skyhost: the runtime folder " + (dir_ / "run").string() + " " + expected), std::string::npos)
      << err;
  EXPECT_NE(LogText().find("Skyharbor cannot start: the runtime folder"), std::string::npos);
}

TEST_F(HostTest, WithoutClientsTheWatcherEndsTheProgram) {
  auto host = Start();
  int code = -1;
  // 6 s is twenty watch periods of 300 ms, which leaves ample time for the start-up as well.
  ASSERT_TRUE(host->WaitExit(6s, &code));
  EXPECT_EQ(code, 0);
}

TEST_F(HostTest, ReferenceMutexHeldByAShellKeepsItRunning) {
  std::string lock = (dir_ / "run" / "Tarnwell_Skyharbor_SkyLink_RefMutex_ThisShouldBeUnique.lock").string();
  // flock takes a shared lock on the file and keeps it while sleep runs, standing in for a client
  // that holds the reference mutex.
  testproc::Child holder({"/usr/bin/flock", "-s", lock, "/bin/sleep", "600"}, {});
  // The lock has to be there before the host's watcher first looks, or the host could end before
  // WaitServing sees it.
  std::this_thread::sleep_for(200ms);
  auto host = Start();
  ASSERT_TRUE(WaitServing());
  EXPECT_FALSE(host->WaitExit(2s)) << "ended while its reference mutex existed";
  // The whole group must die: sleep inherits the locked descriptor from flock, so killing flock
  // alone would leave the lock in place.
  holder.SignalGroup(SIGKILL);
  holder.WaitExit(2s);
  int code = -1;
  ASSERT_TRUE(host->WaitExit(4s, &code));
  EXPECT_EQ(code, 0);
}

TEST_F(HostTest, SecondInstanceEndsAtOnceAndLeavesTheFirstAlone) {
  auto first = Start({"-alone"});
  ASSERT_TRUE(WaitServing());
  // Both hosts use the same runtime folder, which is what makes this one a second instance;
  // compare the busy-port test, which gives its second host another folder.
  auto second = Start({"-alone"});
  int code = -1;
  ASSERT_TRUE(second->WaitExit(5s, &code));
  // The exit code doesn't show the failed start, so the log has to: 80004005 below is E_FAIL in
  // hex.
  EXPECT_EQ(code, 0);
  std::string log = LogText();
  EXPECT_NE(log.find("ERROR_CHECK_BOOLEX:ERROR_ALREADY_EXISTS != GetLastError()--MSG:Skyharbor Instance Has Exists."),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Skyharbor Init. Code=80004005, ModuleFileName="), std::string::npos);
  EXPECT_NE(log.find("ERROR_CHECK_COM:hr--MSG:Skyharbor Init Failded!"), std::string::npos);
  EXPECT_EQ(rawhttp::Get(port_, "/skyharbor/exit").raw, PlainReply());
  ASSERT_TRUE(first->WaitExit(3s));
}

TEST_F(HostTest, StartEventIsSetOnlyOnceEveryRouteIsThere) {
  fs::path fifo = dir_ / "run" / "Tarnwell_Skyharbor_SkyLink_Event_ItShouldBeUnique.event";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Hold the reading end open so the setter finds a reader.
  int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // There is no WaitServing here on purpose: the event itself must be enough of a sign that the
  // routes answer.
  auto host = Start({"-alone"});
  char byte = 0;
  bool got = false;
  for (int i = 0; i < 200 && !got; ++i) {
    // On this non-blocking descriptor read gives 0 while no writer has the fifo open and -1 while
    // one has it open but has written nothing; both mean try again. 200 tries of 25 ms make about
    // 5 s.
    got = read(fd, &byte, 1) == 1;
    if (!got) std::this_thread::sleep_for(25ms);
  }
  close(fd);
  ASSERT_TRUE(got) << "the start event was never set";
  // The host routes come last; once the event is set they answer.
  EXPECT_EQ(rawhttp::Get(port_, "/skyharbor/exit").raw, PlainReply());
  ASSERT_TRUE(host->WaitExit(3s));
}

TEST_F(HostTest, ConsoleControlSignalsStopIt) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    // Each round reuses the same port and folders, so a host must also have let go of them when it
    // ended, or the next one could not serve.
    auto host = Start({"-alone"});
    ASSERT_TRUE(WaitServing());
    host->Signal(sig);
    int code = -1;
    ASSERT_TRUE(host->WaitExit(3s, &code)) << "signal " << sig;
    EXPECT_EQ(code, 0);
  }
}

TEST_F(HostTest, BusyPortWaitIsAbandonedOnASignal) {
  // Something else holds the port: the host keeps retrying until told to stop.
  auto blocker = Start({"-alone"});
  // The port must be taken before the second host starts, or that one might win it.
  ASSERT_TRUE(WaitServing());
  auto env = Env();
  env["SKYHARBOR_RUNTIME_DIR"] = (dir_ / "run2").string();  // not a second instance: only the port is taken
  fs::create_directories(dir_ / "run2");
  chmod((dir_ / "run2").c_str(), 0700);
  // The new level is for the second host, which starts after this; the blocker was started with
  // the fixture's level 4.
  std::ofstream(dir_ / "user" / "root" / "shcfg.ini") << "[Skyharbor]\nLogLevel=5\n";
  testproc::Child waiting({std::string(SKYHARBOR_BIN_DIR) + "/skyhost", "-alone"}, env);
  // At a retry every 100 ms, one second covers about ten failed attempts.
  EXPECT_FALSE(waiting.WaitExit(1s)) << "gave up the port too early";
  waiting.Signal(SIGTERM);
  int code = -1;
  ASSERT_TRUE(waiting.WaitExit(3s, &code));
  EXPECT_EQ(code, 0);
  // The frame that could not start says so itself, as its creator's check.
  std::istringstream log(LogText());
  bool logged = false;
  for (std::string line; std::getline(log, line);) {
    // Both parts must stand in the same line, since a failed check from another source file would
    // also carry the first one.
    logged = logged || (line.find("\tERROR_CHECK_COM:hr \t") != std::string::npos &&
                        line.find("/websvrfrm.cpp(") != std::string::npos);
  }
  EXPECT_TRUE(logged) << LogText();
  // The waiting host never got the port, so this request reaches the blocker.
  rawhttp::Get(port_, "/skyharbor/exit");
  ASSERT_TRUE(blocker->WaitExit(3s));
}

}  // namespace
