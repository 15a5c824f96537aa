// Several report and request calls at once, as the server's worker threads
// make them: each call keeps to its own helper, encoder and reply.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <string>
#include <thread>
#include <vector>

#include "app/web/reportcodec/codec_constants.h"
#include "hostroutes.h"
#include "tests/fakes/fake_server.h"
#include "tests/support/fake_operator.h"

namespace {

TEST(HostRoutesParallel, ConcurrentCallsKeepTheirOwnReplies) {
  curl_global_init(CURL_GLOBAL_DEFAULT);  // as main does, before any thread
  setenv(c64::kKeyWordEnv, "parallel-key", 1);
  fakes::FakeHttpServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  server.Route("/echo", R"({"action": "echo"})");
  server.Route("/stat", R"({"body": "thanks"})");

  constexpr int kThreads = 8;
  std::vector<std::string> data(kThreads);
  std::vector<HRESULT> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const bool report = i % 2 == 0;
      const std::string body = report ? "simple=n%3D" + std::to_string(i) + "&url=" + server.Url("/stat?d=")
                                      : "method=POST&postfield=p" + std::to_string(i) + "&url=" + server.Url("/echo");
      FakeWebSvrOperator op(nullptr, body);
      results[i] = report ? OnReport(&op, nullptr) : OnHttpRequest(&op, nullptr);
      data[i] = op.data;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(results[i], S_OK) << i;
    EXPECT_EQ(data[i], i % 2 == 0 ? std::string("thanks") : "p" + std::to_string(i)) << i;
  }
  EXPECT_EQ(server.Requests(kThreads).size(), static_cast<size_t>(kThreads));
  curl_global_cleanup();
}

}  // namespace
