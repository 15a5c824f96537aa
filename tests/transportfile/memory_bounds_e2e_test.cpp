// The real skyhost under the loads that once took its memory: a 300 MB
// remote reply through /skyharbor/httprequest, 100 MB through
// /transportfile/httprequest followed by the next request, 40,000
// start_task calls and 40,000 notices of 1,000 bytes. The process's peak
// resident memory (VmHWM from /proc) stays under 300 MB, and every call
// past a bound gets the route's clear error.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "support/loopback_server.h"
#include "support/process.h"
#include "support/raw_http.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A figure of /proc/<pid>/status in KiB ("VmHWM", "VmRSS"); -1 when absent.
long StatusKiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

class MemoryBoundsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("sh_membounds_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "user" / "root");
    fs::create_directories(dir_ / "run");
    chmod((dir_ / "run").c_str(), 0700);
    port_ = rawhttp::FreePort();
    // Default bounds: nothing here sets a limit of its own.
    std::map<std::string, std::string> env = {{"SKYHARBOR_USER_DIR", (dir_ / "user").string()},
                                              {"SKYHARBOR_APPDATA_DIR", (dir_ / "appdata").string()},
                                              {"SKYHARBOR_RUNTIME_DIR", (dir_ / "run").string()},
                                              {"SKYHARBOR_PORT", std::to_string(port_)},
                                              {"SKYHARBOR_PORT_RETRY_MS", "100"}};
    host_ = std::make_unique<testproc::Child>(
        std::vector<std::string>{std::string(SKYHARBOR_BIN_DIR) + "/skyhost", "-alone"}, env);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (rawhttp::Get(port_, "/no-such-file").status() != 404) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "skyhost did not start";
      std::this_thread::sleep_for(50ms);
    }
  }
  void TearDown() override {
    host_.reset();
    fs::remove_all(dir_);
  }
  std::string Call(const std::string& route, const std::string& form) {
    return rawhttp::Post(port_, route, form).body();
  }
  // `total` calls of `route` with `form`, over a few client threads; the
  // number of replies of each text.
  std::map<std::string, int> Many(const std::string& route, const std::string& form, int total) {
    constexpr int kThreads = 4;
    std::vector<std::map<std::string, int>> counts(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = t; i < total; i += kThreads) {
          std::string reply = Call(route, form);
          // Ids differ from call to call; the kind of reply does not.
          ++counts[t][reply.substr(0, reply.find("&taskid="))];
        }
      });
    }
    for (auto& thread : threads) thread.join();
    std::map<std::string, int> all;
    for (auto& c : counts)
      for (auto& [reply, n] : c) all[reply] += n;
    return all;
  }
  long PeakMiB() const { return StatusKiB(host_->pid(), "VmHWM") / 1024; }
  long NowMiB() const { return StatusKiB(host_->pid(), "VmRSS") / 1024; }

  fs::path dir_;
  int port_ = 0;
  std::unique_ptr<testproc::Child> host_;
};

TEST_F(MemoryBoundsTest, FourProbesKeepTheProcessUnder300MB) {
  LoopbackServer peer;
  const long startMiB = NowMiB();

  // A reply body larger than the bound fails the request; it is never
  // held whole.
  std::string reply = Call("/skyharbor/httprequest", "timeout=60&url=" + peer.Url("/data/314572800"));
  EXPECT_EQ(reply.rfind("code=error", 0), 0u) << reply.substr(0, 200);
  EXPECT_LT(PeakMiB(), 150) << "after the 300 MB reply (started at " << startMiB << " MiB)";

  // The same through a task, then the next request on it: nothing of the
  // first reply stays.
  ASSERT_EQ(Call("/transportfile/start_task", "name=big"), "code=ok&taskid=0");
  EXPECT_EQ(Call("/transportfile/httprequest", "taskid=0&url=" + peer.Url("/data/104857600")), "code=error");
  EXPECT_EQ(Call("/transportfile/httprequest", "taskid=0&url=" + peer.Url("/data/10")), "code=ok");
  const long afterNextMiB = NowMiB();
  EXPECT_LT(afterNextMiB, startMiB + 40) << "after the next request";

  // 40,000 tasks: as many as the bound allows, then a clear refusal.
  auto tasks = Many("/transportfile/start_task", "name=t", 40000);
  EXPECT_EQ(tasks["code=ok"], 19999);
  EXPECT_EQ(tasks["code=error&data=too many tasks."], 20001);
  EXPECT_EQ(tasks.size(), 2u);

  // 40,000 notices of 1,000 bytes, nobody popping: the queue's bound.
  auto notices = Many("/netdisktray/pushmessage", "msg=" + std::string(1000, 'n'), 40000);
  EXPECT_EQ(notices["code=ok"], 1000);
  EXPECT_EQ(notices["code=error&data=queue full."], 39000);
  EXPECT_EQ(notices.size(), 2u);
  EXPECT_EQ(Call("/netdisktray/popmessage", "").substr(0, 8), "code=ok&");

  const long peak = PeakMiB();
  std::printf("skyhost resident memory: %ld MiB at start, %ld MiB after the next request, peak %ld MiB\n", startMiB,
              afterNextMiB, peak);
  EXPECT_LT(peak, 300) << "peak resident memory of skyhost";
  EXPECT_FALSE(host_->WaitExit(0ms)) << "skyhost ended";
}

}  // namespace
