// The HTTP bridge against the fake server (scripted replies and failures)
// and against a real skyhost on a private port.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <thread>

#include "app/web/skytray/http_skyport.h"
#include "platform/text.h"
#include "tests/fakes/fake_server.h"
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
