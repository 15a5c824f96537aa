// The report senders against the fake HTTP server on loopback.
#include "app/web/reportcodec/report_sender.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/fakes/fake_server.h"

namespace {

TEST(ReportSender, GetAndPostReachThePeerAndDiscardTheReply) {
  fakes::FakeHttpServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  server.Route("/r", R"({"body": "REPLY-BODY-MUST-NOT-SHOW"})");
  server.Route("/gone", R"({"status": 404, "body": "REPLY-BODY-MUST-NOT-SHOW"})");

  testing::internal::CaptureStdout();
  EXPECT_TRUE(SendReportGet(server.WUrl("/r?d=abc").c_str(), 5));
  EXPECT_TRUE(SendReportPost(server.WUrl("/r").c_str(), 5));
  EXPECT_TRUE(SendReport(server.WUrl("/gone").c_str(), 5));  // any status: the transfer completed
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  auto reqs = server.Requests(3);
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/r?d=abc");
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].body, "");
  EXPECT_EQ(reqs[2].method, "GET");
}

TEST(ReportSender, FailuresAreFalse) {
  fakes::FakeHttpServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  server.Route("/stall", R"({"action": "stall"})");

  EXPECT_FALSE(SendReportGet(L"", 5));
  EXPECT_FALSE(SendReportGet(nullptr, 5));
  EXPECT_FALSE(SendReportPost(L"", 5));
  EXPECT_FALSE(SendReportReserved(server.WUrl("/r").c_str(), 5));
  EXPECT_FALSE(SendReportGet(L"file:///etc/hostname", 5));
  EXPECT_FALSE(SendReportGet((L"http://127.0.0.1:" + std::to_wstring(fakes::UnusedLoopbackPort()) + L"/").c_str(), 5));

  // A time-out of 0 would mean no limit to libcurl; it is raised to 1 s.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(SendReportGet(server.WUrl("/stall").c_str(), 0));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  server.Release();
  EXPECT_EQ(server.Requests().size(), 1u);  // only the stalled one; the reserved entry sent nothing
}

}  // namespace
