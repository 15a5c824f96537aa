// One poll round of the transfer-task collector ("get_tasks", then
// "get_taskstate" for each task) with 100, 1,000 and 10,000 running tasks:
//   in-process  the collector over a scripted port (no network): its own cost
//   skyhost     the same round through the HTTP bridge to a real skyhost
//   curl        the same N+1 POSTs to the same skyhost with libcurl, one
//               reused handle, the reference
// Printed: milliseconds per round and the ratios to curl (lower is better).
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/web/skytray/http_skyport.h"
#include "tests/skytray/skyhost_child.h"
#include "tests/skytray/tray_fakes.h"

using namespace trayfakes;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Median of `turns` runs of fn.
template <class Fn>
double Median(int turns, Fn fn) {
  std::vector<double> t;
  for (int i = 0; i < turns; ++i) {
    auto t0 = Clock::now();
    fn();
    t.push_back(Ms(Clock::now() - t0));
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

bool Post(CURL* h, int port, const std::string& path, const std::string& body, std::string* reply) {
  std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  reply->clear();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* o) {
    static_cast<std::string*>(o)->append(d, s * n);
    return s * n;
  });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, reply);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  return curl_easy_perform(h) == CURLE_OK;
}

}  // namespace

int main(int argc, char** argv) {
  int max = 10000;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--max=", 6) == 0) max = std::atoi(argv[i] + 6);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  ::setenv("SKYHARBOR_TEST", "1", 1);

  SkyhostChild host("pollbench");
  if (!host.Start()) {
    std::printf("skyhost did not start\n");
    return 1;
  }
  CURL* h = curl_easy_init();
  std::string reply;
  int made = 0;

  std::printf("%8s %14s %14s %12s %18s %18s\n", "tasks", "in-process ms", "skyhost ms", "curl ms",
              "in-process/curl", "skyhost/curl");
  for (int n : {100, 1000, 10000}) {
    if (n > max) break;
    // skyhost: n running tasks, each its own taskcoreid so all are listed.
    for (; made < n; ++made) {
      if (!Post(h, host.port, "/transportfile/start_task",
                "name=doc" + std::to_string(made) + ".doc&taskcoreid=c" + std::to_string(made), &reply)) {
        std::printf("start_task failed\n");
        return 1;
      }
    }
    std::string listing;
    Post(h, host.port, "/transportfile/get_tasks", "currentonly=true", &listing);
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) ids.push_back(std::to_string(i));

    // In process: the listing and one state reply per task from memory.
    double inProcess;
    {
      TrayHarness tray;
      tray.host.listing = listing;
      for (int i = 0; i < made; ++i)
        tray.host.states[std::to_wstring(i)] = {State("progress", std::to_string(i), "upload", 40, 40, 100)};
      tray.mgr->Start();
      tray.mgr->Timer()->Fire();  // first round fills Previous
      inProcess = Median(5, [&] {
        tray.ticks.now += 1000;
        tray.mgr->Timer()->Fire();
      });
      if (tray.tasks->TaskCount() != made) std::printf("in-process: %d records\n", tray.tasks->TaskCount());
    }

    // Through the bridge to skyhost.
    double bridge;
    {
      TrayHarness tray;
      TBridgeOptions o;
      o.Port = static_cast<uint16_t>(host.port);
      SetSkyPortFactoryForTest([o] { return NewHttpSkyPort(o); });
      tray.mgr->Start();
      tray.mgr->Timer()->Fire();
      bridge = Median(3, [&] { tray.mgr->Timer()->Fire(); });
      if (tray.tasks->TaskCount() != made) std::printf("bridge: %d records\n", tray.tasks->TaskCount());
    }

    // The reference: the same calls with libcurl.
    double ref = Median(3, [&] {
      Post(h, host.port, "/transportfile/get_tasks", "currentonly=true", &reply);
      for (int i = 0; i < made; ++i) Post(h, host.port, "/transportfile/get_taskstate", "taskid=" + std::to_string(i), &reply);
    });
    std::printf("%8d %14.2f %14.2f %12.2f %18.3f %18.3f\n", made, inProcess, bridge, ref, inProcess / ref,
                bridge / ref);
  }
  curl_easy_cleanup(h);
  curl_global_cleanup();
  return 0;
}
