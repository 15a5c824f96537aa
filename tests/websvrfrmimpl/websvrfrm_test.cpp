// The frame on a real loopback socket: routing, variables, bodies, replies,
// static files, the request guard and malformed input.
#include "websvrfrmimpl/websvrfrm.h"
#include "websvrfrmimpl/websvroperator.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "platform/text.h"
#include "support/foreign_user.h"
#include "support/raw_http.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Recorded {
  std::atomic<int> calls{0};
  std::string reply = "code=ok";

  std::string LastBody() {
    std::lock_guard<std::mutex> lock(m);
    return lastBody;
  }
  void SetLastBody(std::string body) {
    std::lock_guard<std::mutex> lock(m);
    lastBody = std::move(body);
  }

 private:
  std::mutex m;
  std::string lastBody;
};

HRESULT EchoHandler(IWebSvrOperator* op, void* context) {
  auto* rec = static_cast<Recorded*>(context);
  ++rec->calls;
  char* body = nullptr;
  int length = 0;
  op->GetBody(&body, &length);
  rec->SetLastBody(std::string(body, static_cast<size_t>(length)));
  CComBSTR name, q;
  HRESULT hrForm = op->GetFormVar(L"name", &name);
  HRESULT hrQuery = op->GetQueryVar(L"q", &q);
  op->Write(nullptr);
  std::string text = rec->reply + "&form=" + std::to_string(hrForm) + ":" + WideToUtf8(name.str()) +
                     "&query=" + std::to_string(hrQuery) + ":" + WideToUtf8(q.str());
  op->WriteData(text.c_str(), -1);
  op->End();
  return S_OK;
}

HRESULT SilentHandler(IWebSvrOperator*, void* context) {
  ++static_cast<Recorded*>(context)->calls;
  return S_OK;
}

HRESULT BigHandler(IWebSvrOperator* op, void* context) {
  const std::string& payload = *static_cast<std::string*>(context);
  op->Write(nullptr);
  op->WriteData(payload.data(), static_cast<int>(payload.size()));
  op->End();
  return S_OK;
}

HRESULT SlowHandler(IWebSvrOperator* op, void* context) {
  std::this_thread::sleep_for(300ms);
  static_cast<std::atomic<bool>*>(context)->store(true);
  op->Write(nullptr);
  op->End();
  return S_OK;
}

class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("sh_frame_" + std::to_string(getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_.parent_path());
    options_.port = rawhttp::FreePort();
    options_.rootDir = (root_ / "root").wstring();
    options_.retryPeriodMs = 50;
    options_.maxRetries = 2;
    options_.requestTimeoutMs = 2000;
    fs::create_directories(root_);
  }
  void TearDown() override {
    if (frame_) frame_->Uninit();
    frame_.Release();
    fs::remove_all(root_);
  }
  void Start(bool open = true) {
    ASSERT_EQ(CreateWebSvrFrm(options_, &frame_), S_OK);
    frame_->RegisterHandler("/mod/echo", &EchoHandler, &rec_);
    frame_->RegisterHandler("/mod/*", &EchoHandler, &other_);
    frame_->RegisterHandler("/silent", &SilentHandler, &rec_);
    if (open) frame_->Poll(0);
  }
  int port() const { return options_.port; }
  void WriteRootFile(const std::string& name, const std::string& content) {
    fs::create_directories((root_ / "root" / name).parent_path());
    std::ofstream(root_ / "root" / name, std::ios::binary) << content;
  }

  fs::path root_;
  WebSvrFrmOptions options_;
  CComPtr<IWebSvrFrm> frame_;
  Recorded rec_, other_;
};

TEST_F(FrameTest, RoutesQueryAndFormVariables) {
  Start();
  auto r = rawhttp::Post(port(), "/mod/echo?q=%E4%B8%AD&x=1", "a=1&name=x%41+y");
  EXPECT_EQ(r.raw,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 31\r\nConnection: close\r\n\r\n"
            "code=ok&form=0:xA+y&query=0:\xe4\xb8\xad");
  EXPECT_EQ(rec_.calls, 1);
  EXPECT_EQ(other_.calls, 0);  // the first registered pattern wins

  auto noQuery = rawhttp::Post(port(), "/mod/other", "x=1");
  EXPECT_EQ(noQuery.body(), "code=ok&form=1:&query=1:");
  EXPECT_EQ(other_.calls, 1);

  // Matching runs on the decoded path without its query string.
  auto decoded = rawhttp::Get(port(), "/mod/%65cho?name=z");
  EXPECT_EQ(rec_.calls, 2);
  EXPECT_EQ(decoded.status(), 200);
}

TEST_F(FrameTest, BodyInSeveralPiecesReachesTheHandlerOnceAndWhole) {
  Start();
  std::string body = "name=" + std::string(100000, 'b');
  std::string head = "POST /mod/echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) +
                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  auto r = rawhttp::Exchange(port(), {head, body.substr(0, 10), body.substr(10, 50000), body.substr(50010)}, 100);
  EXPECT_EQ(r.status(), 200);
  EXPECT_EQ(rec_.calls, 1);
  EXPECT_EQ(rec_.LastBody(), body);
}

// Requests whose body no usable length marks are served at once with an
// empty body: without a length or chunking the request has none (bytes
// sent after the headers, closed or not, stay the server's), and a length
// that is no number counts as 0. The deadline is a minute here, so a frame
// that waited for more would leave the client without a reply.
TEST_F(FrameTest, RequestsWithoutAUsableLengthAreServedAtOnceWithAnEmptyBody) {
  options_.requestTimeoutMs = 60000;
  Start();
  WriteRootFile("page.txt", "hello");
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n";
  const struct {
    const char* what;
    std::string request;
    bool halfClose;
    const char* reply;  // the echo route's text after the header, or the file
  } cases[] = {
      {"HTTP/1.0", "POST /mod/echo HTTP/1.0\r\n" + host + "\r\nname=ten", false, "code=ok&form=1:&query=1:"},
      {"HTTP/1.0, half-closed", "POST /mod/echo HTTP/1.0\r\n" + host + "\r\nname=ten", true, "code=ok&form=1:&query=1:"},
      {"HTTP/1.1, half-closed", "POST /mod/echo HTTP/1.1\r\n" + host + "\r\nname=b", true, "code=ok&form=1:&query=1:"},
      {"HTTP/1.1, open", "POST /mod/echo HTTP/1.1\r\n" + host + "\r\n", false, "code=ok&form=1:&query=1:"},
      {"length abc", "POST /mod/%65cho?q=%41 HTTP/1.1\r\n" + host + "Content-Length: abc\r\n\r\nname=x", false,
       "code=ok&form=1:&query=0:A"},
      {"length -5", "POST /mod/echo HTTP/1.1\r\n" + host + "Content-Length: -5\r\n\r\nname=x", false,
       "code=ok&form=1:&query=1:"},
      {"length abc, file", "GET /page.txt HTTP/1.1\r\n" + host + "Content-Length: abc\r\n\r\n", false, "hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rec_.SetLastBody("unset");
    int fd = rawhttp::Connect(port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(rawhttp::SendAll(fd, c.request));
    if (c.halfClose) shutdown(fd, SHUT_WR);
    rawhttp::Response r{true, rawhttp::ReadUntilClose(fd, 20000)};
    close(fd);
    EXPECT_EQ(r.status(), 200) << r.raw;
    EXPECT_EQ(r.body(), c.reply);
  }
  EXPECT_EQ(rec_.calls, 6);
  // A length that is no number still leaves every guard in place.
  auto foreignOrigin = rawhttp::Send(port(), "POST /mod/echo HTTP/1.1\r\n" + host +
                                                 "Origin: http://evil.test\r\nContent-Length: x\r\n\r\n");
  EXPECT_EQ(foreignOrigin.status(), 403);
  EXPECT_EQ(rawhttp::Get(port(), "/shcfg.ini", "Content-Length: x\r\n").status(), 404);
  EXPECT_EQ(rawhttp::Get(port(), "/page.txt%00.html", "Content-Length: x\r\n").status(), 404);
}

TEST_F(FrameTest, LargeReplyArrivesWholeAndInOrder) {
  std::string payload(8 << 20, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 7919) >> 3);
  Start();
  frame_->RegisterHandler("/big", &BigHandler, &payload);
  auto r = rawhttp::Get(port(), "/big");
  EXPECT_EQ(r.status(), 200);
  EXPECT_TRUE(r.body() == payload) << "got " << r.body().size() << " bytes";
}

TEST_F(FrameTest, HandlerThatWritesNothingGivesEmptyReplyAndRunsOnce) {
  Start();
  auto r = rawhttp::Get(port(), "/silent");
  EXPECT_TRUE(r.connected);
  EXPECT_EQ(r.raw, "");
  EXPECT_EQ(rec_.calls, 1);
}

TEST_F(FrameTest, StaticFilesWithoutListingsProgramsOrPrivateFiles) {
  Start();
  WriteRootFile("page.txt", "hello");
  WriteRootFile("sub/inner.txt", "x");
  WriteRootFile("shcfg.ini", "[Skyharbor]\nClientKey=secret\n");
  WriteRootFile("FileCache/users.ini", "secret");
  WriteRootFile("FileCache/tasklist.xml", "<secret/>");
  WriteRootFile("cache.txt", "secret");
  WriteRootFile("FileCache/users.ini.tmp.a1B2c3", "secret");
  WriteRootFile("FileCache/tasklist.xml.unreadable-20260101-120000", "secret");
  fs::path marker = root_ / "ran";
  WriteRootFile("run.cgi", "#!/bin/sh\ntouch " + marker.string() + "\necho\necho ran\n");
  chmod((root_ / "root" / "run.cgi").c_str(), 0755);
  WriteRootFile("inc.shtml", "<!--#exec cmd=\"touch " + marker.string() + "\" -->");

  EXPECT_EQ(rawhttp::Get(port(), "/page.txt").body(), "hello");
  EXPECT_EQ(rawhttp::Get(port(), "/Mod/echo").status(), 404);  // case differs: looked up as a file

  auto listing = rawhttp::Get(port(), "/sub/");
  EXPECT_EQ(listing.body().find("inner.txt"), std::string::npos);

  for (const char* secret : {"/shcfg.ini", "/FileCache/users.ini", "/FileCache/tasklist.xml", "/cache.txt",
                             "/%73hcfg.ini", "/sub/../shcfg.ini", "/sub/%2e%2e/cache.txt", "/SHCFG.INI",
                             "/FileCache/users.ini.tmp.a1B2c3", "/FileCache/tasklist.xml.unreadable-20260101-120000"}) {
    auto r = rawhttp::Get(port(), secret);
    EXPECT_EQ(r.body().find("secret"), std::string::npos) << secret;
  }
  // Symlinks: inside the root to an ordinary file is fine; out of the root
  // or onto a private file under another name is not, nor is a ".gz" twin
  // that the server might send in place of a missing file.
  WriteRootFile("outside/../../secret.txt", "secret");
  fs::create_symlink(root_ / "root" / "shcfg.ini", root_ / "root" / "cfglink");
  fs::create_symlink(root_ / "secret.txt", root_ / "root" / "outlink");
  fs::create_symlink(root_, root_ / "root" / "outdir");
  fs::create_symlink(root_ / "root" / "shcfg.ini", root_ / "root" / "missing.gz");
  fs::create_symlink(root_ / "root" / "page.txt", root_ / "root" / "pagelink.txt");
  for (const char* link : {"/cfglink", "/outlink", "/outdir/secret.txt", "/missing", "/sub"}) {
    auto r = rawhttp::Get(port(), link, "Accept-Encoding: gzip\r\n");
    EXPECT_EQ(r.status(), 404) << link;
    EXPECT_EQ(r.body().find("secret"), std::string::npos) << link;
  }
  auto page = rawhttp::Get(port(), "/pagelink.txt");
  EXPECT_EQ(page.body(), "hello");
  // Served files never run as a page of the service's origin.
  EXPECT_NE(page.raw.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos) << page.raw;
  EXPECT_NE(page.raw.find("\r\nContent-Security-Policy: sandbox\r\n"), std::string::npos) << page.raw;

  rawhttp::Get(port(), "/run.cgi");
  rawhttp::Get(port(), "/inc.shtml");
  EXPECT_FALSE(fs::exists(marker)) << "a file under the root was run as a program";
}

TEST_F(FrameTest, GuardRefusesWhatAWebPageCouldSend) {
  Start();
  const std::string p = std::to_string(port());
  struct Case {
    std::string headers;
    int status;
  } cases[] = {
      {"Host: 127.0.0.1:" + p + "\r\n", 200},
      {"Host: localhost:" + p + "\r\n", 200},
      {"", 200},  // native clients that send no Host at all
      {"Host: attacker.example:" + p + "\r\n", 403},
      {"Host: 127.0.0.1\r\n", 403},
      {"Host: 127.0.0.1:" + p + "\r\nOrigin: http://attacker.example\r\n", 403},
      {"Host: 127.0.0.1:" + p + "\r\nOrigin: null\r\n", 403},
      {"Host: 127.0.0.1:" + p + "\r\nSec-Fetch-Site: cross-site\r\n", 403},
      {"Host: 127.0.0.1:" + p + "\r\nSec-Fetch-Site: same-origin\r\n", 200},
      {"Host: 127.0.0.1:" + p + "\r\nSec-Fetch-Site: none\r\n", 200},
      {"Host:  127.0.0.1:" + p + "  \r\nSec-Fetch-Site:  Same-Origin  \r\n", 200},  // blanks around values
      {"Host: 127.0.0.1:" + p + "\r\nSec-Fetch-Site: same-site\r\n", 403},  // a page on another local port
      {"Host: 127.0.0.1:" + p + "\r\nSec-Fetch-Site: Cross-Site \r\n", 403},
      {"Host: 127.0.0.1:" + p + "\r\nSec-Fetch-Site: same-origin\r\nSec-Fetch-Site: cross-site\r\n", 403},
      {"Host: 127.0.0.1:" + p + "\r\nHost: attacker.example\r\n", 403},
      {"Host: 127.0.0.1:" + p + "\r\nHost: 127.0.0.1:" + p + "\r\n", 403},  // two Host headers
  };
  for (const Case& c : cases) {
    auto r = rawhttp::Send(port(), "GET /mod/echo HTTP/1.0\r\n" + c.headers + "\r\n");
    EXPECT_EQ(r.status(), c.status) << c.headers;
    EXPECT_EQ(r.raw.find("Access-Control-Allow-Origin"), std::string::npos);
  }
  EXPECT_EQ(rec_.calls, 6);
}

TEST_F(FrameTest, OtherUsersAreRefusedBeforeAnyRouteOrFile) {
  if (!foreign::CanSwitchUser()) GTEST_SKIP() << "needs root to send requests as uid " << foreign::kUid;
  Start();
  WriteRootFile("page.txt", "hello");
  for (const char* target : {"/mod/echo?name=1", "/silent", "/page.txt", "/nothing"}) {
    auto theirs = foreign::Request(port(), target, "name=x");
    EXPECT_EQ(theirs.status, 403) << target;
    EXPECT_EQ(theirs.body, "forbidden") << target;
  }
  EXPECT_EQ(rec_.calls, 0);
  EXPECT_EQ(rawhttp::Get(port(), "/page.txt").body(), "hello");
  EXPECT_EQ(rawhttp::Post(port(), "/mod/echo", "name=mine").status(), 200);
  EXPECT_EQ(rec_.calls, 1);
}

TEST_F(FrameTest, OversizedBodiesGetAClearErrorAndTheServerGoesOn) {
  options_.maxBodyBytes = 1024;
  Start();
  auto declared = rawhttp::Post(port(), "/mod/echo", std::string(4096, 'x'));
  EXPECT_EQ(declared.status(), 413);
  auto chunked = rawhttp::Send(port(), "POST /mod/echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) +
                                           "\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" + std::string(2048, 'y') +
                                           "\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.status(), 413);
  auto huge = rawhttp::Send(port(), "POST /mod/echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) +
                                        "\r\nContent-Length: 99999999999999999999\r\n\r\nname=1");
  EXPECT_NE(huge.status(), 200);
  EXPECT_EQ(rec_.LastBody(), "");  // a handler never sees part of a body
  EXPECT_EQ(rawhttp::Post(port(), "/mod/echo", "name=ok").status(), 200);
}

TEST_F(FrameTest, MalformedRequestsNeverStopTheServer) {
  Start();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n";
  const std::string requests[] = {
      "GET /mod/echo?name=%zz%&q=%4 HTTP/1.1\r\n" + host + "\r\n",
      "GET /mod/%00echo HTTP/1.1\r\n" + host + "\r\n",
      "GET /../../../../etc/passwd HTTP/1.1\r\n" + host + "\r\n",
      "GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\n" + host + "\r\n",
      "GET /" + std::string(200000, 'a') + " HTTP/1.1\r\n" + host + "\r\n",
      "GARBAGE\r\n\r\n",
      std::string("\0\0\0\r\n\r\n", 7),
      "POST /mod/echo HTTP/1.1\r\n" + host + "Content-Length: 12abc\r\n\r\nname=1",
      "POST /mod/echo HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nzz\r\n",
  };
  for (const std::string& req : requests) {
    auto r = rawhttp::Send(port(), req, 5000);
    EXPECT_EQ(r.raw.find("root:"), std::string::npos);
    auto ok = rawhttp::Post(port(), "/mod/echo", "name=next");
    ASSERT_EQ(ok.status(), 200) << "server stopped serving after: " << req.substr(0, 60);
  }
  // A client that declares more than it sends and goes quiet is dropped
  // after the request time limit; the handler never sees half a body.
  rec_.SetLastBody("unset");
  auto lying = rawhttp::Send(port(), "POST /mod/echo HTTP/1.1\r\n" + host + "Content-Length: 1000\r\n\r\nname=1", 8000);
  EXPECT_NE(lying.status(), 200);
  for (int i = 0; i < 100 && rec_.LastBody() == "unset"; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(rec_.LastBody(), "");
}

// A handler blocked on a peer that does not answer, until released.
struct Latch {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> waiting{0};
  void Release() {
    std::lock_guard<std::mutex> lock(m);
    open = true;
    cv.notify_all();
  }
};

// Opens the latch when a test leaves early, so blocked handlers end.
struct ReleaseOnExit {
  Latch& latch;
  ~ReleaseOnExit() { latch.Release(); }
};

HRESULT BlockedHandler(IWebSvrOperator* op, void* context) {
  auto* latch = static_cast<Latch*>(context);
  ++latch->waiting;
  std::unique_lock<std::mutex> lock(latch->m);
  latch->cv.wait(lock, [latch] { return latch->open; });
  op->Write(nullptr);
  op->End();
  return S_OK;
}

TEST_F(FrameTest, StalledClientsAndBlockedHandlersLeaveRoomForOthers) {
  options_.requestTimeoutMs = 4000;
  options_.maxBodyBytes = 64 << 10;
  Start();
  Latch latch;
  frame_->RegisterHandler("/block", &BlockedHandler, &latch);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n";
  const std::string post = "POST /mod/echo HTTP/1.1\r\n" + host;
  // Handlers blocked on a silent peer first, so they hold their workers.
  std::vector<std::future<rawhttp::Response>> blocked;
  for (int i = 0; i < 5; ++i) blocked.push_back(std::async(std::launch::async, [&] { return rawhttp::Get(port(), "/block"); }));
  for (int i = 0; i < 100 && latch.waiting < 5; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(latch.waiting, 5);
  std::vector<std::unique_ptr<rawhttp::Staller>> stalled;
  for (int i = 0; i < 3; ++i) {
    stalled.push_back(std::make_unique<rawhttp::Staller>(port(), "", "", 200));  // idle
    stalled.push_back(std::make_unique<rawhttp::Staller>(port(), "GET /mod/echo HTTP/1.1\r\n" + host + "X-Pad: ",
                                                         "a", 200));  // trickled headers
    stalled.push_back(std::make_unique<rawhttp::Staller>(port(), post + "Content-Length: 100\r\n\r\nname=", "b",
                                                         200));  // trickled body
  }
  stalled.push_back(std::make_unique<rawhttp::Staller>(port(), post + "Content-Length: 1000000\r\n\r\n", "c",
                                                       200));  // over the cap, still sending
  std::this_thread::sleep_for(300ms);  // every stalled client has a worker now

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(rawhttp::Post(port(), "/mod/echo", "name=normal").status(), 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms) << "a normal request waited for stalled ones";

  // Every stalled connection is dropped by its deadline (plus slack for a
  // loaded machine); the over-cap one got its clear error first.
  for (auto& s : stalled) EXPECT_LT(s->Wait(15000), 6500ms);
  EXPECT_EQ(stalled.back()->reply().find("HTTP/1.1 413"), 0u) << stalled.back()->reply();
  latch.Release();
  for (auto& b : blocked) EXPECT_EQ(b.get().status(), 200);
}

// A client that sends a whole request and resets its socket while every
// worker is busy, after which a second socket takes the same address pair:
// the request of the first must never run, though the pair now names a
// socket of ours. Run with the first client as ourselves and, as root, as
// another user (the way another account would make our user's request
// slot carry its own request).
TEST_F(FrameTest, ARequestWhoseClientSocketWasReplacedNeverRuns) {
  options_.workerThreads = 2;
  Start();
  Latch latch;
  frame_->RegisterHandler("/block", &BlockedHandler, &latch);
  const char* kResetClient =
      "import socket, struct, sys, time\n"
      "s = socket.socket()\n"
      "s.connect((\"127.0.0.1\", int(sys.argv[1])))\n"
      "s.sendall((\"POST /mod/echo HTTP/1.1\\r\\nHost: 127.0.0.1:\" + sys.argv[1] +\n"
      "           \"\\r\\nContent-Length: 11\\r\\n\\r\\nname=theirs\").encode())\n"
      "time.sleep(0.2)\n"
      "print(s.getsockname()[1], flush=True)\n"
      "s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack(\"ii\", 1, 0))\n"
      "s.close()\n";
  for (bool asOther : {false, true}) {
    SCOPED_TRACE(asOther ? "first client of another user" : "first client of ours");
    if (asOther && !foreign::CanSwitchUser()) continue;
    latch.open = false;
    latch.waiting = 0;
    std::vector<std::future<rawhttp::Response>> blocked;
    for (int i = 0; i < 2; ++i) blocked.push_back(std::async(std::launch::async, [&] { return rawhttp::Get(port(), "/block"); }));
    ReleaseOnExit release{latch};
    for (int i = 0; i < 100 && latch.waiting < 2; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(latch.waiting, 2);
    int before = rec_.calls;

    // Ours, from the same address pair, queued behind the first. Tests
    // running beside this one may take the freed port first: another reset
    // client then gives another pair (its request must not run either).
    int fd = -1;
    sockaddr_in local{};
    for (int attempt = 0; attempt < 5 && fd < 0; ++attempt) {
      FILE* first = foreign::StartPython(asOther, kResetClient, std::to_string(port()));
      ASSERT_NE(first, nullptr);
      int pair = std::atoi(foreign::ReadLine(first).c_str());
      pclose(first);
      ASSERT_GT(pair, 0);
      fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      local.sin_family = AF_INET;
      local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      local.sin_port = htons(static_cast<uint16_t>(pair));
      if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ASSERT_EQ(errno, EADDRINUSE) << strerror(errno);
        close(fd);
        fd = -1;
      }
    }
    ASSERT_GE(fd, 0) << "every freed port was taken again";
    sockaddr_in server = local;
    server.sin_port = htons(static_cast<uint16_t>(port()));
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server), 0) << strerror(errno);
    ASSERT_TRUE(rawhttp::SendAll(fd, "POST /mod/echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) +
                                         "\r\nContent-Length: 9\r\nConnection: close\r\n\r\nname=mine"));
    latch.Release();
    std::string mine = rawhttp::ReadUntilClose(fd, 5000);
    close(fd);
    for (auto& b : blocked) EXPECT_EQ(b.get().status(), 200);

    EXPECT_EQ(mine.find("HTTP/1.1 200"), 0u) << mine;
    EXPECT_NE(mine.find("form=0:mine"), std::string::npos) << mine;
    EXPECT_EQ(rec_.calls, before + 1) << "the request of the replaced socket ran";
    EXPECT_EQ(rec_.LastBody(), "name=mine");
  }
}

// Another user's connections that send nothing (or half a header) are
// closed when taken up, so 200 of them hold no worker while ours waits.
TEST_F(FrameTest, StalledConnectionsOfAnotherUserDoNotDelayOurs) {
  if (!foreign::CanSwitchUser()) GTEST_SKIP() << "needs root to connect as uid " << foreign::kUid;
  options_.requestTimeoutMs = 10000;  // the server alone would hold each for 5 s
  Start();
  FILE* theirs = foreign::StartPython(true, foreign::kStallerScript, std::to_string(port()) + " 200 3");
  ASSERT_NE(theirs, nullptr);
  EXPECT_EQ(foreign::ReadLine(theirs), "ready\n");
  std::this_thread::sleep_for(200ms);  // the server has taken them all up
  auto t0 = std::chrono::steady_clock::now();
  auto mine = rawhttp::Post(port(), "/mod/echo", "name=mine");
  auto waited = std::chrono::steady_clock::now() - t0;
  pclose(theirs);
  EXPECT_EQ(mine.status(), 200);
  EXPECT_LT(waited, 2s) << "our request waited behind another user's stalled connections";
  EXPECT_EQ(rec_.calls, 1);
}

// Reads one reply from a kept connection: the header block, then as many
// bytes as its Content-Length says (all until close without one).
std::string ReadOneReply(int fd, int timeoutMs = 5000) {
  std::string got;
  char c;
  while (got.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0 || recv(fd, &c, 1, 0) != 1) return got;
    got += c;
  }
  size_t at = got.find("Content-Length: ");
  if (at == std::string::npos) return got + rawhttp::ReadUntilClose(fd, timeoutMs);
  size_t want = std::strtoul(got.c_str() + at + 16, nullptr, 10);
  std::string body(want, '\0');
  size_t have = 0;
  while (have < want) {
    pollfd p{fd, POLLIN, 0};
    ssize_t n = poll(&p, 1, timeoutMs) > 0 ? recv(fd, body.data() + have, want - have, 0) : -1;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  return got + body.substr(0, have);
}

// Whether the server has closed the connection (within `ms`).
bool ClosedWithin(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  char c;
  return poll(&p, 1, ms) > 0 && recv(fd, &c, 1, MSG_PEEK) == 0;
}

// HTTP/1.1 clients keep the connection and get replies with a length;
// "Connection: close", HTTP/1.0 without keep-alive and replies too large to
// hold end it; an idle kept connection is closed after its idle time.
TEST_F(FrameTest, KeptConnectionsServeSeveralRequestsByTheRules) {
  options_.keepAliveIdleMs = 400;
  Start();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n";
  auto post = [&](const std::string& version, const std::string& extra, const std::string& name) {
    std::string body = "name=" + name;
    return "POST /mod/echo " + version + "\r\n" + host + extra + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };
  const struct {
    const char* what;
    std::string version, extra;
    bool kept;
  } cases[] = {
      {"HTTP/1.1", "HTTP/1.1", "", true},
      {"HTTP/1.1, close", "HTTP/1.1", "Connection: close\r\n", false},
      {"HTTP/1.0", "HTTP/1.0", "", false},
      {"HTTP/1.0, keep-alive", "HTTP/1.0", "Connection: Keep-Alive\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int fd = rawhttp::Connect(port());
    ASSERT_GE(fd, 0);
    int calls = rec_.calls;
    for (int i = 0; i < (c.kept ? 3 : 1); ++i) {
      ASSERT_TRUE(rawhttp::SendAll(fd, post(c.version, c.extra, "n" + std::to_string(i))));
      std::string reply = ReadOneReply(fd);
      EXPECT_EQ(reply.find("HTTP/1.1 200 OK\r\n"), 0u) << reply;
      EXPECT_NE(reply.find(c.kept ? "Connection: keep-alive\r\n" : "Connection: close\r\n"), std::string::npos);
      EXPECT_NE(reply.find("\r\n\r\ncode=ok&form=0:n" + std::to_string(i) + "&"), std::string::npos) << reply;
    }
    EXPECT_EQ(rec_.calls, calls + (c.kept ? 3 : 1));
    // A kept connection ends after its idle time, a closing one at once.
    EXPECT_TRUE(ClosedWithin(fd, 3000));
    close(fd);
  }

  // Too large to hold: sent as written, whole, and the connection ends.
  std::string payload(kHeldReplyBytes + 1000, 'p');
  frame_->RegisterHandler("/big", &BigHandler, &payload);
  int fd = rawhttp::Connect(port());
  ASSERT_TRUE(rawhttp::SendAll(fd, "GET /big HTTP/1.1\r\n" + host + "\r\n"));
  std::string big = rawhttp::ReadUntilClose(fd, 5000);
  close(fd);
  EXPECT_NE(big.find("Connection: close\r\n"), std::string::npos);
  EXPECT_EQ(big.find("Content-Length"), std::string::npos);
  rawhttp::Response whole{true, big};
  EXPECT_TRUE(whole.body() == payload);
  frame_->Uninit();  // the handler is done with the payload before it goes
}

// Each request on a kept connection has the request time of its own, also
// after a file: three files over more than one request time all arrive.
TEST_F(FrameTest, KeptConnectionsGiveEachRequestItsOwnTime) {
  options_.requestTimeoutMs = 1000;
  options_.keepAliveIdleMs = 3000;
  Start();
  WriteRootFile("page.txt", "hello");
  int fd = rawhttp::Connect(port());
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    if (i > 0) std::this_thread::sleep_for(600ms);
    ASSERT_TRUE(rawhttp::SendAll(fd, "GET /page.txt HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) + "\r\n\r\n"));
    std::string reply = ReadOneReply(fd);
    EXPECT_EQ(reply.find("HTTP/1.1 200 OK\r\n"), 0u) << reply;
    EXPECT_NE(reply.find("\r\n\r\nhello"), std::string::npos) << reply;
  }
  close(fd);
}

// A kept connection waiting for its next request does not hold the stop.
TEST_F(FrameTest, UninitEndsIdleKeptConnections) {
  options_.keepAliveIdleMs = 30000;
  Start();
  int fd = rawhttp::Connect(port());
  ASSERT_TRUE(rawhttp::SendAll(fd, "GET /mod/echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) + "\r\n\r\n"));
  EXPECT_NE(ReadOneReply(fd).find("Connection: keep-alive"), std::string::npos);
  auto t0 = std::chrono::steady_clock::now();
  frame_->Uninit();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);  // the server alone takes 2 s
  EXPECT_TRUE(ClosedWithin(fd, 1000));
  close(fd);
}

HRESULT HoldingHandler(IWebSvrOperator* op, void* context) {
  char* body = nullptr;
  int length = 0;
  op->GetBody(&body, &length);
  auto* latch = static_cast<Latch*>(context);
  ++latch->waiting;
  std::unique_lock<std::mutex> lock(latch->m);
  latch->cv.wait(lock, [latch] { return latch->open; });  // holds the body until released
  op->Write(nullptr);
  op->WriteData(std::to_string(length).c_str(), -1);
  op->End();
  return S_OK;
}

// Bodies held at once across connections have a bound of their own: past
// it a body gets 503 (declared or chunked), within it bodies go on, and
// the bytes come back when the requests holding them end.
TEST_F(FrameTest, BodiesHeldAtOnceHaveATotalBound) {
  options_.maxBodyBytes = 1 << 20;
  options_.maxBodiesBytes = 1 << 20;
  Start();
  Latch latch;
  frame_->RegisterHandler("/hold", &HoldingHandler, &latch);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n";
  auto held = std::async(std::launch::async, [&] { return rawhttp::Post(port(), "/hold", std::string(700 << 10, 'a')); });
  ReleaseOnExit release{latch};
  for (int i = 0; i < 100 && latch.waiting < 1; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(latch.waiting, 1);

  auto declared = rawhttp::Post(port(), "/mod/echo", std::string(400 << 10, 'b'));
  EXPECT_EQ(declared.status(), 503) << declared.raw.substr(0, 200);
  EXPECT_EQ(declared.body(), "code=error&data=too many request bodies at once");
  std::string chunks;
  for (int i = 0; i < 8; ++i) chunks += "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
  auto chunked = rawhttp::Send(port(), "POST /mod/echo HTTP/1.1\r\n" + host +
                                           "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + chunks + "0\r\n\r\n");
  EXPECT_EQ(chunked.status(), 503);
  EXPECT_EQ(rec_.LastBody(), "");
  auto small = rawhttp::Post(port(), "/mod/echo", "name=" + std::string(200 << 10, 'd'));
  EXPECT_EQ(small.status(), 200);  // fits beside the held one

  latch.Release();
  EXPECT_EQ(held.get().body(), std::to_string(700 << 10));
  auto after = rawhttp::Post(port(), "/mod/echo", std::string(900 << 10, 'e'));
  EXPECT_EQ(after.status(), 200) << "the budget did not come back";
}

long PeakRssKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

TEST_F(FrameTest, ABodyNobodyAsksForIsNeverHeld) {
  Start();
  const size_t total = 96u << 20;
  const std::string chunk(1 << 20, 'z');
  long before = PeakRssKb();
  int fd = rawhttp::Connect(port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(rawhttp::SendAll(fd, "POST /silent HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) +
                                       "\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n"));
  for (size_t sent = 0; sent < total; sent += chunk.size()) ASSERT_TRUE(rawhttp::SendAll(fd, chunk));
  rawhttp::ReadUntilClose(fd, 10000);
  close(fd);
  EXPECT_EQ(rec_.calls, 1);
  EXPECT_LT(PeakRssKb() - before, 32 * 1024) << "the frame held a body its route never read";
}

TEST_F(FrameTest, RequestsWaitUntilStartUpHasRegisteredEveryRoute) {
  Start(/*open=*/false);
  auto pending = std::async(std::launch::async, [&] { return rawhttp::Get(port(), "/late"); });
  EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);
  Recorded late;
  frame_->RegisterHandler("/late", &SilentHandler, &late);
  frame_->Poll(0);
  pending.get();
  EXPECT_EQ(late.calls, 1);  // served by the route registered after it arrived
}

TEST_F(FrameTest, UninitWaitsForRunningHandlers) {
  Start();
  std::atomic<bool> finished{false};
  frame_->RegisterHandler("/slow", &SlowHandler, &finished);
  auto pending = std::async(std::launch::async, [&] { return rawhttp::Get(port(), "/slow"); });
  std::this_thread::sleep_for(100ms);
  frame_->Uninit();
  EXPECT_TRUE(finished);
  EXPECT_EQ(pending.get().status(), 200);
}

TEST_F(FrameTest, BusyPortRetriesThenGivesUpOrStopsAtTheExitFlag) {
  Start();
  CComPtr<IWebSvrFrm> second;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(CreateWebSvrFrm(options_, &second), E_FAIL);
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 100ms);  // two retries, 50 ms apart

  volatile LONG exitFlag = 1;
  WebSvrFrmOptions quitting = options_;
  quitting.exitFlag = &exitFlag;
  quitting.retryPeriodMs = 5000;
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(CreateWebSvrFrm(quitting, &second), E_FAIL);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_FALSE(second);

  // The first frame still serves.
  EXPECT_EQ(rawhttp::Post(port(), "/mod/echo", "name=1").status(), 200);
}

TEST_F(FrameTest, RootPathIsTheDocumentRoot) {
  Start();
  CComBSTR root;
  ASSERT_EQ(frame_->GetRootPath(&root), S_OK);
  EXPECT_EQ(root.str(), options_.rootDir);
  EXPECT_TRUE(fs::is_directory(root_ / "root"));
}

}  // namespace
