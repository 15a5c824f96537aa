// The HTTP bridge against the fake server (scripted replies and failures)
// and against a real skyhost on a private port.
#include <gtest/gtest.h>

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "app/web/skytray/http_skyport.h"
#include "platform/text.h"
#include "tests/fakes/fake_server.h"
#include "tests/support/foreign_user.h"
#include "tests/support/loopback_server.h"
#include "tests/support/raw_http.h"
#include "tests/skytray/skyhost_child.h"

namespace {

using Pairs = std::vector<std::pair<std::wstring, std::wstring>>;

struct Result {
  HRESULT hr = S_OK;
  CComPtr<ISkyParam> out;
};

Result CallPort(int port, const std::wstring& module, const std::wstring& action, const Pairs& in,
                int totalMs = 5000) {
  TBridgeOptions o;
  o.Port = static_cast<uint16_t>(port);
  o.TotalTimeoutMs = totalMs;
  CComPtr<ISkyPort> root = NewHttpSkyPort(o);
  CComPtr<ISkyCaller> caller;
  EXPECT_EQ(root->CreateCaller(&caller), S_OK);
  CComPtr<ISkyParam> pin, pout;
  root->CreateParam(&pin);
  root->CreateParam(&pout);
  for (const auto& [k, v] : in) pin->SetValue(k, v);
  Result r;
  r.hr = caller->Call(module, action, pin, pout, 5);
  r.out = pout;
  return r;
}

std::wstring Get(ISkyParam* p, const std::wstring& key) {
  std::wstring v = L"?";
  EXPECT_EQ(p->GetValue(key, &v), S_OK);
  return v;
}

// How the scripted peer meets one request.
enum class Answer {
  Keep,              // 200 with a Content-Length; the connection stays
  NoLength,          // 200 without a length, the body ended by closing
  CloseUnanswered,   // reads the request, closes without a reply
  ResetUnanswered,   // reads the request, resets the connection
  Raw,               // the peer's raw reply, in its pieces; the connection stays
  RawThenReset,      // the same, then a reset once the client had a moment to read it
};

// An HTTP peer on loopback whose connections follow plans: each accepted
// connection takes the next plan (the last one repeats), meets its requests
// with the plan's answers in order and closes once they are used up.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::deque<std::vector<Answer>> plans, int port = 0, std::vector<std::string> raw = {})
      : m_plans(std::move(plans)), m_raw(std::move(raw)) {
    m_listen = ListenOnLoopback(port, &m_port);
    EXPECT_GE(m_listen, 0);
    m_accept = std::thread([this] { AcceptLoop(); });
  }
  ~ScriptedPeer() { Stop(); }
  // Closes the listener and waits for every connection to end.
  void Stop() {
    if (m_listen < 0) return;
    ::shutdown(m_listen, SHUT_RDWR);
    m_accept.join();
    {
      std::lock_guard<std::mutex> lock(m_lock);
      for (int fd : m_live) ::shutdown(fd, SHUT_RDWR);
    }
    ::close(m_listen);
    m_listen = -1;
    for (auto& t : m_workers) t.join();
    m_workers.clear();
  }
  int port() const { return m_port; }
  int Connections() const { return m_connections; }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_requests;
  }
  // Waits until `n` connections have been closed by the peer.
  bool WaitClosed(int n) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::seconds(5), [&] { return m_closed >= n; });
  }

 private:
  void AcceptLoop() {
    for (;;) {
      int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::vector<Answer> plan;
      {
        std::lock_guard<std::mutex> lock(m_lock);
        plan = m_plans.front();
        if (m_plans.size() > 1) m_plans.pop_front();
        m_live.insert(fd);
      }
      ++m_connections;
      m_workers.emplace_back([this, fd, plan] { Serve(fd, plan); });
    }
  }
  // One request's path and body; false when the connection ended first.
  static bool ReadRequest(int fd, std::string& pending, std::string* request) {
    char buf[4096];
    size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      pending.append(buf, static_cast<size_t>(n));
    }
    size_t cl = pending.find("Content-Length: ");
    size_t length = cl < end ? std::strtoul(pending.c_str() + cl + 16, nullptr, 10) : 0;
    while (pending.size() < end + 4 + length) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      pending.append(buf, static_cast<size_t>(n));
    }
    size_t sp = pending.find(' ');
    *request = pending.substr(sp + 1, pending.find(' ', sp + 1) - sp - 1) + " " + pending.substr(end + 4, length);
    pending.erase(0, end + 4 + length);
    return true;
  }
  void Serve(int fd, const std::vector<Answer>& plan) {
    std::string pending, request;
    for (Answer a : plan) {
      if (!ReadRequest(fd, pending, &request)) break;
      int index;
      {
        std::lock_guard<std::mutex> lock(m_lock);
        index = static_cast<int>(m_requests.size());
        m_requests.push_back(request);
      }
      std::string body = "code=ok&index=" + std::to_string(index);
      if (a == Answer::Keep) {
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      } else if (a == Answer::Raw || a == Answer::RawThenReset) {
        for (size_t i = 0; i < m_raw.size(); ++i) {
          if (i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          ::send(fd, m_raw[i].data(), m_raw[i].size(), MSG_NOSIGNAL);
        }
        if (a == Answer::RawThenReset) {
          std::this_thread::sleep_for(std::chrono::milliseconds(30));
          linger hard{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
          break;
        }
      } else if (a == Answer::NoLength) {
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the body comes in two pieces
        ::send(fd, body.data(), body.size(), MSG_NOSIGNAL);
        break;
      } else {
        if (a == Answer::ResetUnanswered) {
          linger hard{1, 0};
          ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
        break;
      }
    }
    std::lock_guard<std::mutex> lock(m_lock);
    m_live.erase(fd);
    ::close(fd);
    ++m_closed;
    m_changed.notify_all();
  }

  std::mutex m_lock;
  std::condition_variable m_changed;
  std::deque<std::vector<Answer>> m_plans;
  const std::vector<std::string> m_raw;
  std::vector<std::string> m_requests;
  std::set<int> m_live;
  int m_closed = 0;
  std::atomic<int> m_connections{0};
  int m_listen = -1;
  int m_port = 0;
  std::thread m_accept;
  std::vector<std::thread> m_workers;
};

// One port and its calls, the way the tray makes them: a new caller and
// new sets for every call.
struct Bridge {
  explicit Bridge(int port) {
    TBridgeOptions o;
    o.Port = static_cast<uint16_t>(port);
    o.TotalTimeoutMs = 3000;
    root = NewHttpSkyPort(o);
  }
  Result Call(const std::wstring& action) {
    CComPtr<ISkyCaller> caller;
    EXPECT_EQ(root->CreateCaller(&caller), S_OK);
    CComPtr<ISkyParam> pin, pout;
    root->CreateParam(&pin);
    root->CreateParam(&pout);
    pin->SetValue(L"taskid", L"7");
    Result r;
    r.hr = caller->Call(L"m", action, pin, pout, 5);
    r.out = pout;
    return r;
  }
  CComPtr<ISkyPort> root;
};

// Counts the owner checks (every one passes) while it lives.
struct CountedChecks {
  CountedChecks() {
    SetSocketOwnerCheckForTest([this](const sockaddr_in&, const sockaddr_in&) {
      ++count;
      return true;
    });
  }
  ~CountedChecks() { SetSocketOwnerCheckForTest(nullptr); }
  std::atomic<int> count{0};
};

TEST(BridgeTest, EncoderTable) {
  struct Case {
    Pairs in;
    std::string body;
  } cases[] = {
      {{{L"currentonly", L"true"}}, "currentonly=true"},
      {{{L"taskid", L"a b+c"}}, "taskid=a%20b%2Bc"},
      {{{L"k", L"&=%/?#"}}, "k=%26%3D%25%2F%3F%23"},
      {{{L"k", L"-._~AZaz09"}}, "k=-._~AZaz09"},
      {{{L"n", L"文"}}, "n=%E6%96%87"},
      {{{L"a", L""}, {L"b", L"1"}}, "a=&b=1"},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeSkyForm(c.in), c.body);
}

// Small sets are searched in place, larger ones through an index: both
// keep the first of duplicate keys, count them and keep the order.
TEST(BridgeTest, ReplySetsOfEverySize) {
  for (int size : {1, 15, 16, 17, 18, 40}) {
    SCOPED_TRACE(size);
    std::string reply;
    for (int i = 0; i < size; ++i) reply += "k" + std::to_string(i) + "=v" + std::to_string(i) + "&";
    reply += "k0=again&k" + std::to_string(size - 1) + "=again&novalue";
    CComPtr<ISkyParam> p = NewSkyParam();
    ParseSkyReply(reply, p);
    auto pairs = p->Pairs();
    ASSERT_EQ(pairs.size(), static_cast<size_t>(size));
    for (int i = 0; i < size; ++i) {
      EXPECT_EQ(pairs[i].first, L"k" + std::to_wstring(i));
      EXPECT_EQ(Get(p, L"k" + std::to_wstring(i)), L"v" + std::to_wstring(i));
    }
    EXPECT_EQ(SkyValueCount(p, L"k0"), size == 1 ? 3 : 2);
    EXPECT_EQ(SkyValueCount(p, L"k" + std::to_wstring(size - 1)), size == 1 ? 3 : 2);
    EXPECT_EQ(SkyValueCount(p, L"novalue"), 0);
    EXPECT_EQ(p->SetValue(L"k0", L"set"), S_OK);
    EXPECT_EQ(p->SetValue(L"new", L"n"), S_OK);
    EXPECT_EQ(Get(p, L"k0"), L"set");
    EXPECT_EQ(Get(p, L"new"), L"n");
    EXPECT_EQ(p->Pairs().front().first, L"k0");
    EXPECT_EQ(p->Pairs().back().first, L"new");
  }
  // A set grown one value at a time moves its pairs, short keys (held
  // inside their strings) included, while its index looks keys up.
  CComPtr<ISkyParam> grown = NewSkyParam();
  for (int i = 0; i < 300; ++i) ASSERT_EQ(grown->SetValue(std::to_wstring(i), L"v" + std::to_wstring(i)), S_OK);
  for (int i = 0; i < 300; i += 7) ASSERT_EQ(grown->SetValue(std::to_wstring(i), L"again"), S_OK);
  ASSERT_EQ(grown->Pairs().size(), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(Get(grown, std::to_wstring(i)), i % 7 ? L"v" + std::to_wstring(i) : L"again");

  // Text beyond ASCII is decoded as UTF-8; a broken sequence stands as U+FFFD.
  CComPtr<ISkyParam> p = NewSkyParam();
  ParseSkyReply("name=\xE6\x96\x87.doc&\xC3\xA9=1&bad=a\xFFz", p);
  EXPECT_EQ(Get(p, L"name"), L"\u6587.doc");
  EXPECT_EQ(Get(p, L"\u00E9"), L"1");
  EXPECT_EQ(Get(p, L"bad"), L"a\uFFFDz");
}

// Pairs moved out of a set leave it empty, index included, and setting
// pairs in bulk is SetValue one by one: a key set twice keeps the later
// value at its first place.
TEST(BridgeTest, PairsTakenAndSetInBulk) {
  for (int size : {3, 17, 40}) {
    SCOPED_TRACE(size);
    std::string reply;
    for (int i = 0; i < size; ++i) reply += "k" + std::to_string(i) + "=v" + std::to_string(i) + "&";
    CComPtr<ISkyParam> p = NewSkyParam();
    ParseSkyReply(reply, p);
    auto taken = TakeSkyPairs(p);
    ASSERT_EQ(taken.size(), static_cast<size_t>(size));
    EXPECT_EQ(taken.back().second, L"v" + std::to_wstring(size - 1));
    ASSERT_NE(SkyPairsOf(p), nullptr);
    EXPECT_TRUE(SkyPairsOf(p)->empty());
    EXPECT_EQ(Get(p, L"k0"), L"");
    EXPECT_EQ(SkyValueCount(p, L"k1"), 0);
    // Refilled in the reverse order: every key found where it is now.
    std::reverse(taken.begin(), taken.end());
    taken.emplace_back(L"k" + std::to_wstring(size - 1), L"later");
    SetSkyPairs(p, taken);
    ASSERT_EQ(p->Pairs().size(), static_cast<size_t>(size));
    EXPECT_EQ(p->Pairs().front(), std::make_pair(L"k" + std::to_wstring(size - 1), std::wstring(L"later")));
    for (int i = 0; i + 1 < size; ++i) EXPECT_EQ(Get(p, L"k" + std::to_wstring(i)), L"v" + std::to_wstring(i));
  }
}

// A reply of tiny pairs up to the reply cap must not hold millions of
// values: the set keeps the first ones, in order, and drops the rest.
TEST(BridgeTest, AReplyOfTooManyPairsIsCut) {
  std::string reply;
  for (size_t i = 0; i < kMaxReplyPairs + 5000; ++i) reply += "k" + std::to_string(i) + "=&";
  reply += "last=1";
  CComPtr<ISkyParam> p = NewSkyParam();
  ParseSkyReply(reply, p);
  auto pairs = p->Pairs();
  ASSERT_EQ(pairs.size(), kMaxReplyPairs);
  EXPECT_EQ(pairs.front().first, L"k0");
  EXPECT_EQ(pairs.back().first, L"k" + std::to_wstring(kMaxReplyPairs - 1));
  EXPECT_EQ(SkyValueCount(p, L"last"), 0);
}

TEST(BridgeTest, RepliesAndFailuresFromTheFakeServer) {
  fakes::FakeHttpServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  server.Route("/m/ok", R"({"body": "code=ok&count=2&taskid0=a%20b&name=%E6%96%87"})");
  server.Route("/m/dup", R"({"body": "code=ok&x=1&x=2&=y&novalue&eq=a=b"})");
  server.Route("/m/404", R"({"status": 404, "body": "code=ok"})");
  server.Route("/m/403", R"({"status": 403, "body": "code=ok"})");
  server.Route("/m/stall", R"({"action": "stall"})");
  server.Route("/m/reset", R"({"action": "reset"})");
  server.Route("/m/garbage", R"({"action": "garbage", "body": "\u0000\u0001 not http at all"})");
  server.Route("/m/cut", R"({"body": "code=ok&a=1", "content_length": 500})");

  struct Case {
    const char* action;
    HRESULT hr;
  } cases[] = {{"ok", S_OK},           {"dup", S_OK},        {"404", SKY_E_STATUS}, {"403", SKY_E_STATUS},
               {"stall", SKY_E_TIMEOUT}, {"reset", SKY_E_CUT}, {"garbage", SKY_E_CUT}, {"cut", SKY_E_CUT}};
  for (const Case& c : cases) {
    auto t0 = std::chrono::steady_clock::now();
    Result r = CallPort(server.port(), L"m", Utf8ToWide(c.action), {{L"taskid", L"a b+c"}}, 600);
    EXPECT_EQ(r.hr, c.hr) << c.action;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3)) << c.action;
    if (std::string(c.action) == "ok") {
      EXPECT_EQ(Get(r.out, L"code"), L"ok");
      EXPECT_EQ(Get(r.out, L"taskid0"), L"a%20b");  // raw: the tray decodes
      EXPECT_EQ(Get(r.out, L"name"), L"%E6%96%87");
      EXPECT_EQ(Get(r.out, L"missing"), L"");
    }
    if (std::string(c.action) == "dup") {
      EXPECT_EQ(Get(r.out, L"x"), L"1");
      EXPECT_EQ(Get(r.out, L""), L"y");
      EXPECT_EQ(Get(r.out, L"eq"), L"a=b");
      EXPECT_EQ(Get(r.out, L"novalue"), L"");
    }
  }
  auto reqs = server.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/m/ok");
  EXPECT_EQ(reqs[0].Header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(reqs[0].body, "taskid=a%20b%2Bc");
  EXPECT_EQ(reqs[0].Form("taskid"), "a b+c");
  server.Release();

  // A proxy in the environment is not used.
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  Result viaEnv = CallPort(server.port(), L"m", L"ok", {});
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  EXPECT_EQ(viaEnv.hr, S_OK);

  // Nothing listens: refused at once.
  EXPECT_EQ(CallPort(fakes::UnusedLoopbackPort(), L"m", L"ok", {}).hr, SKY_E_REFUSED);
}

TEST(BridgeTest, APortHeldByAnotherUserGetsNothing) {
  fakes::FakeHttpServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  server.Route("/m/ok", R"({"body": "code=ok"})");
  int checks = 0;
  SetSocketOwnerCheckForTest([&](const sockaddr_in& s, const sockaddr_in&) {
    ++checks;
    EXPECT_EQ(ntohs(s.sin_port), server.port());
    return false;
  });
  EXPECT_EQ(CallPort(server.port(), L"m", L"ok", {{L"secret", L"x"}}).hr, SKY_E_FOREIGN);
  SetSocketOwnerCheckForTest(nullptr);
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(CallPort(server.port(), L"m", L"ok", {}).hr, S_OK);  // the real check: our own user
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, "");
}

TEST(BridgeTest, APollRoundKeepsOneConnectionPerThreadCheckedOnce) {
  ScriptedPeer peer({std::vector<Answer>(10, Answer::Keep)});
  CountedChecks checks;
  Bridge bridge(peer.port());
  int i = 0;
  for (const wchar_t* action : {L"get_tasks", L"get_taskstate", L"popmessage", L"get_taskstate"}) {
    Result r = bridge.Call(action);
    ASSERT_EQ(r.hr, S_OK) << i;
    EXPECT_EQ(Get(r.out, L"index"), std::to_wstring(i++));
  }
  EXPECT_EQ(peer.Connections(), 1);
  EXPECT_EQ(checks.count, 1);
  EXPECT_EQ(peer.Requests()[1], "/m/get_taskstate taskid=7");

  // Another thread has a connection of its own, checked on its own.
  std::thread([&] { EXPECT_EQ(bridge.Call(L"get_tasks").hr, S_OK); }).join();
  EXPECT_EQ(bridge.Call(L"get_tasks").hr, S_OK);
  EXPECT_EQ(peer.Connections(), 2);
  EXPECT_EQ(checks.count, 2);
}

// One caller serves a whole poll: each call goes to its own route, whether
// the route changes from one call to the next or not.
TEST(BridgeTest, OneCallerCallsEachRouteItIsGiven) {
  ScriptedPeer peer({std::vector<Answer>(10, Answer::Keep)});
  CountedChecks checks;
  Bridge bridge(peer.port());
  CComPtr<ISkyCaller> caller;
  ASSERT_EQ(bridge.root->CreateCaller(&caller), S_OK);
  auto* text = dynamic_cast<ISkyTextCaller*>(caller.get());
  ASSERT_NE(text, nullptr);
  const std::pair<const wchar_t*, const wchar_t*> routes[] = {
      {L"m", L"get_tasks"}, {L"m", L"get_taskstate"}, {L"m", L"get_taskstate"}, {L"n", L"get_taskstate"},
      {L"m", L"get_tasks"}, {L"m x", L"get_tasks"}};
  std::vector<std::string> expected;
  for (const auto& [module, action] : routes) {
    std::string reply;
    ASSERT_EQ(text->CallText(module, action, {{L"k", L"v"}}, &reply), S_OK);
    EXPECT_EQ(reply, "code=ok&index=" + std::to_string(expected.size()));
    expected.push_back("/" + WideToUtf8(module) + "/" + WideToUtf8(action) + " k=v");
  }
  expected.back() = "/m%20x/get_tasks k=v";
  EXPECT_EQ(peer.Requests(), expected);
}

TEST(BridgeTest, AKeptConnectionThatTheServerEnds) {
  struct Case {
    const char* name;
    std::vector<Answer> first;  // the kept connection
    bool idle;                  // it ends before the next call begins
    const wchar_t* action;
    HRESULT hr;
    size_t requests;            // what the peer saw of the two calls
    int connections;
    std::vector<Answer> second = std::vector<Answer>(10, Answer::Keep);  // the next connection
  } cases[] = {
      {"closed while idle, read", {Answer::Keep}, true, L"get_taskstate", S_OK, 2, 2},
      {"closed while idle, popmessage", {Answer::Keep}, true, L"popmessage", S_OK, 2, 2},
      {"closed unanswered, read", {Answer::Keep, Answer::CloseUnanswered}, false, L"get_taskstate", S_OK, 3, 2},
      {"closed unanswered, popmessage", {Answer::Keep, Answer::CloseUnanswered}, false, L"popmessage", SKY_E_CUT, 2, 1},
      {"reset unanswered, read", {Answer::Keep, Answer::ResetUnanswered}, false, L"get_tasks", S_OK, 3, 2},
      {"reset unanswered, popmessage", {Answer::Keep, Answer::ResetUnanswered}, false, L"popmessage", SKY_E_CUT, 2, 1},
      // A read goes again once, not twice.
      {"closed unanswered twice, read", {Answer::Keep, Answer::CloseUnanswered}, false, L"get_taskstate", SKY_E_CUT, 3, 2,
       {Answer::CloseUnanswered}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer({c.first, c.second, std::vector<Answer>(10, Answer::Keep)});
    CountedChecks checks;
    Bridge bridge(peer.port());
    ASSERT_EQ(bridge.Call(L"get_tasks").hr, S_OK);
    if (c.idle) {
      ASSERT_TRUE(peer.WaitClosed(1));
    }
    Result r = bridge.Call(c.action);
    EXPECT_EQ(r.hr, c.hr);
    if (c.hr == S_OK) {
      EXPECT_EQ(Get(r.out, L"index"), std::to_wstring(c.requests - 1));
    }
    EXPECT_EQ(peer.Requests().size(), c.requests);
    EXPECT_EQ(peer.Connections(), c.connections);
    EXPECT_EQ(checks.count, c.connections);
    // The next call connects and checks afresh.
    EXPECT_EQ(bridge.Call(L"get_tasks").hr, S_OK);
    EXPECT_EQ(checks.count, peer.Connections());
  }
}

// Bytes that come on a kept connection after its reply answer no request:
// the connection is not used again.
TEST(BridgeTest, BytesUnaskedOnAKeptConnectionRetireIt) {
  ScriptedPeer peer({{Answer::Raw, Answer::Keep}, std::vector<Answer>(10, Answer::Keep)}, 0,
                    {"HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\ncode=ok", "X"});
  CountedChecks checks;
  Bridge bridge(peer.port());
  ASSERT_EQ(bridge.Call(L"popmessage").hr, S_OK);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the stray byte is in
  Result r = bridge.Call(L"popmessage");
  ASSERT_EQ(r.hr, S_OK);
  EXPECT_EQ(Get(r.out, L"index"), L"1");
  EXPECT_EQ(peer.Connections(), 2);
  EXPECT_EQ(checks.count, 2);
}

TEST(BridgeTest, RepliesWithoutALengthAreReadToTheEnd) {
  ScriptedPeer peer({{Answer::NoLength}});
  CountedChecks checks;
  Bridge bridge(peer.port());
  for (int i = 0; i < 3; ++i) {
    Result r = bridge.Call(i == 1 ? L"popmessage" : L"get_tasks");
    ASSERT_EQ(r.hr, S_OK) << i;
    EXPECT_EQ(Get(r.out, L"code"), L"ok");
    EXPECT_EQ(Get(r.out, L"index"), std::to_wstring(i));
  }
  EXPECT_EQ(peer.Connections(), 3);
  EXPECT_EQ(checks.count, 3);
}

// Replies in every form HTTP/1.x allows, each sent in pieces a moment
// apart and met twice: a connection is kept only where the reply's own
// framing ended it and the peer asked for no close.
TEST(BridgeTest, RepliesInEveryFramingAndWhenAConnectionIsKept) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    HRESULT hr;
    const wchar_t* code;  // of a reply taken
    int connections;      // for the two calls
    Answer answer = Answer::Raw;
  } cases[] = {
      {"length", {ok + "Content-Le", "ngth: 7\r\n\r", "\ncode", "=ok"}, S_OK, L"ok", 1},
      {"chunked", {ok + "Transfer-Encoding: chunked\r\n\r\n5;x=1\r\ncod", "e=\r\n2\r", "\nok\r\n0\r\nT: 1\r\n", "\r\n"},
       S_OK, L"ok", 1},
      {"names in any case", {ok + "content-length:7 \r\n\r\ncode=ok"}, S_OK, L"ok", 1},
      {"an interim reply first", {"HTTP/1.1 100 Continue\r\n\r\n", ok + "Content-Length: 7\r\n\r\ncode=ok"}, S_OK, L"ok", 1},
      {"not 200: kept", {"HTTP/1.1 500 Oops\r\nContent-Length: 7\r\n\r\ncode=ok"}, SKY_E_STATUS, nullptr, 1},
      {"asks to close", {ok + "Connection: close\r\nContent-Length: 7\r\n\r\ncode=ok"}, S_OK, L"ok", 2},
      {"HTTP/1.0", {"HTTP/1.0 200 OK\r\nContent-Length: 7\r\n\r\ncode=ok"}, S_OK, L"ok", 2},
      {"HTTP/1.0 keep-alive", {"HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 7\r\n\r\ncode=ok"}, S_OK,
       L"ok", 1},
      {"bytes after the reply", {ok + "Content-Length: 7\r\n\r\ncode=okEXTRA"}, S_OK, L"ok", 2},
      {"two lengths", {ok + "Content-Length: 7\r\nContent-Length: 8\r\n\r\ncode=ok"}, SKY_E_CUT, nullptr, 2},
      {"bad chunk size", {ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\ncode=ok\r\n0\r\n\r\n"}, SKY_E_CUT, nullptr, 2},
      {"chunk without its end", {ok + "Transfer-Encoding: chunked\r\n\r\n2\r\nokXX0\r\n\r\n"}, SKY_E_CUT, nullptr, 2},
      {"too long", {ok + "Content-Length: " + std::to_string(kMaxReplyBytes + 1) + "\r\n\r\ncode=ok"}, E_FAIL, nullptr, 2},
      {"chunks too long", {ok + "Transfer-Encoding: chunked\r\n\r\n1000001\r\n"}, E_FAIL, nullptr, 2},
      {"no status code", {"HTTP/1.1 2x0 OK\r\nContent-Length: 7\r\n\r\ncode=ok"}, SKY_E_CUT, nullptr, 2},
      {"no body after 204", {"HTTP/1.1 204 No Content\r\n\r\n"}, SKY_E_STATUS, nullptr, 1},
      {"no body after 304", {"HTTP/1.1 304 Not Modified\r\nContent-Length: 7\r\n\r\n"}, SKY_E_STATUS, nullptr, 1},
      {"bytes after the chunks", {ok + "Transfer-Encoding: chunked\r\n\r\n7\r\ncode=ok\r\n0\r\n\r\nEXTRA"}, S_OK, L"ok", 2},
      {"status 000", {"HTTP/1.1 000 X\r\n\r\n", ok + "Content-Length: 7\r\n\r\ncode=ok"}, SKY_E_CUT, nullptr, 2},
      {"no version digit", {"HTTP/1.x 200 OK\r\nContent-Length: 7\r\n\r\ncode=ok"}, SKY_E_CUT, nullptr, 2},
      // A body without a length ends with the connection, but not with a reset.
      {"no length, then a reset", {ok + "\r\ncode=ok"}, SKY_E_CUT, nullptr, 2, Answer::RawThenReset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer({std::vector<Answer>(2, c.answer)}, 0, c.pieces);
    CountedChecks checks;
    Bridge bridge(peer.port());
    for (int call = 0; call < 2; ++call) {
      auto t0 = std::chrono::steady_clock::now();
      Result r = bridge.Call(L"get_taskstate");
      EXPECT_EQ(r.hr, c.hr) << call;
      EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2)) << call;
      if (c.code) {
        EXPECT_EQ(Get(r.out, L"code"), c.code) << call;
      }
    }
    EXPECT_EQ(peer.Connections(), c.connections);
    EXPECT_EQ(checks.count, c.connections);
  }
}

// The real owner check: once our own server's port is taken by a listener
// of another account, the next connection is refused before a byte goes.
TEST(BridgeTest, AStrangersListenerOnTheKeptPortGetsNothing) {
  if (!foreign::CanSwitchUser()) GTEST_SKIP() << "only root can listen as another user";
  // A port below the ephemeral range, so no client takes it between the two listeners.
  const int port = rawhttp::FreePort();
  ScriptedPeer peer({std::vector<Answer>(10, Answer::Keep)}, port);
  Bridge bridge(port);
  ASSERT_EQ(bridge.Call(L"get_tasks").hr, S_OK);
  peer.Stop();

  std::string cmd = "setpriv --reuid=" + std::to_string(foreign::kUid) + " --regid=" + std::to_string(foreign::kUid) +
                    " --clear-groups /usr/bin/python3 -c '\n"
                    "import socket\n"
                    "s = socket.socket()\n"
                    "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                    "s.bind((\"127.0.0.1\", " + std::to_string(port) + "))\n"
                    "s.listen()\n"
                    "print(\"ready\", flush=True)\n"
                    "c, _ = s.accept()\n"
                    "c.settimeout(5)\n"
                    "print(\"got\", len(c.recv(100)), flush=True)\n"
                    "' 2>&1";
  FILE* stranger = popen(cmd.c_str(), "r");
  ASSERT_NE(stranger, nullptr);
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof line, stranger), nullptr);
  ASSERT_STREQ(line, "ready\n");
  EXPECT_EQ(bridge.Call(L"get_tasks").hr, SKY_E_FOREIGN);
  ASSERT_NE(std::fgets(line, sizeof line, stranger), nullptr);
  EXPECT_STREQ(line, "got 0\n");
  pclose(stranger);
}

TEST(BridgeTest, RealSkyhost) {
  trayfakes::SkyhostChild host("bridge");
  ASSERT_TRUE(host.Start());
  Result r = CallPort(host.port, L"transportfile", L"get_tasks", {{L"currentonly", L"true"}});
  ASSERT_EQ(r.hr, S_OK);
  EXPECT_EQ(Get(r.out, L"code"), L"ok");
  EXPECT_EQ(Get(r.out, L"count"), L"0");
  r = CallPort(host.port, L"transportfile", L"get_taskstate", {{L"taskid", L"no such"}});
  ASSERT_EQ(r.hr, S_OK);
  EXPECT_EQ(Get(r.out, L"code"), L"error");
  r = CallPort(host.port, L"netdisktray", L"popmessage", {});
  ASSERT_EQ(r.hr, S_OK);
  EXPECT_EQ(Get(r.out, L"code"), L"error");  // empty queue
  host.Kill();
  EXPECT_EQ(CallPort(host.port, L"transportfile", L"get_tasks", {}).hr, SKY_E_REFUSED);
}

}  // namespace
