// One poll round of the transfer-task collector ("get_tasks", then
// "get_taskstate" for each task) with 1,000 and 10,000 running tasks on a
// real skyhost:
//   bridge      the collector's round through the HTTP bridge
//   libcurl     the same requests with libcurl over one reused handle, the
//               reference
//   calls only  the same calls through the bridge without the collector,
//               for the reader: the bridge's own share
//   in-process  the collector over a scripted port (no network): its own
//               cost, for the reader
// Turns alternate which side goes first, so a busy machine weighs on both.
// Printed per side: wall time of a round (min/median/max), CPU time of the
// calling thread and of skyhost (medians); the per-turn ratios bridge ÷
// libcurl (min/median/max). The last lines list each goal with its figure
// and "holds" or "misses".
//
//   skytray_poll_bench [--tasks=1000,10000] [--turns=5] [--ports=LO-HI]
// --ports picks skyhost's port from that range (the first free one), so the
// benchmark can run beside other work.
#include <curl/curl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/web/skytray/http_skyport.h"
#include "bench/spread.h"
#include "tests/skytray/skyhost_child.h"
#include "tests/skytray/tray_fakes.h"
#include "tests/support/port_range.h"

using namespace trayfakes;
using Clock = std::chrono::steady_clock;

namespace {

struct Sample {
  double wallMs = 0;
  double cpuMs = 0;   // the calling thread
  double hostMs = 0;  // skyhost, user + system
};

double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double ProcessCpuMs(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::atof(field.c_str());
    if (i == 15) stime = std::atof(field.c_str());
  }
  return (utime + stime) * 1e3 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

template <class Fn>
Sample Measure(pid_t host, Fn fn) {
  double cpu0 = ThreadCpuMs(), host0 = ProcessCpuMs(host);
  auto t0 = Clock::now();
  fn();
  Sample s;
  s.wallMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  s.cpuMs = ThreadCpuMs() - cpu0;
  s.hostMs = ProcessCpuMs(host) - host0;
  return s;
}

template <class Field>
Spread SpreadOf(const std::vector<Sample>& samples, Field field) {
  std::vector<double> v;
  for (const Sample& s : samples) v.push_back(s.*field);
  return ::SpreadOf(std::move(v));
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

// The task ids of a get_tasks reply, in listing order.
std::vector<std::string> ListedIds(const std::string& listing) {
  std::vector<std::string> ids;
  std::istringstream pairs(listing);
  std::string pair;
  while (std::getline(pairs, pair, '&'))
    if (pair.rfind("taskid", 0) == 0 && pair.find('=') != std::string::npos) ids.push_back(pair.substr(pair.find('=') + 1));
  return ids;
}

std::vector<int> ParseCounts(const char* list) {
  std::vector<int> out;
  std::istringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) {
    int n = std::atoi(item.c_str());
    if (n > 0) out.push_back(n);
  }
  return out;
}

struct Goal {
  std::string what;
  std::string target;
  double figure;
  bool holds;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts = {1000, 10000};
  int turns = 5;
  PortRange ports;
  bool usage = !PortRangeOption(argc, argv, &ports);
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--tasks=", 8) == 0) counts = ParseCounts(argv[i] + 8);
    else if (std::strncmp(argv[i], "--turns=", 8) == 0) turns = std::max(1, std::atoi(argv[i] + 8));
    else if (std::strcmp(argv[i], "--ports") == 0) ++i;
    else usage = usage || std::strncmp(argv[i], "--ports=", 8) != 0;
  }
  if (usage || counts.empty()) {
    std::fprintf(stderr, "usage: %s [--tasks=1000,10000] [--turns=5] [--ports=LO-HI]\n", argv[0]);
    return 1;
  }
  std::sort(counts.begin(), counts.end());
  curl_global_init(CURL_GLOBAL_DEFAULT);
  ::setenv("SKYHARBOR_TEST", "1", 1);

  SkyhostChild host("pollbench");
  if (!(host.port = PortFrom(ports))) {
    std::fprintf(stderr, "no free port in %d-%d\n", ports.low, ports.high);
    return 1;
  }
  if (!host.Start()) {
    std::fprintf(stderr, "skyhost did not start\n");
    return 1;
  }
  const pid_t hostPid = host.child->pid();
  CURL* h = curl_easy_init();
  std::string reply;
  int made = 0;
  std::vector<Goal> goals;

  std::printf("poll round through skyhost on port %d, %d turns, sides alternating\n\n", host.port, turns);
  std::printf("%7s %-10s %30s %14s %16s\n", "tasks", "side", "wall ms min/median/max", "own CPU ms", "skyhost CPU ms");
  for (int n : counts) {
    // n running tasks, each its own taskcoreid so all are listed.
    for (; made < n; ++made) {
      if (!Post(h, host.port, "/transportfile/start_task",
                "name=doc" + std::to_string(made) + ".doc&taskcoreid=c" + std::to_string(made), &reply) ||
          reply.rfind("code=ok", 0) != 0) {
        std::fprintf(stderr, "start_task failed: %s\n", reply.c_str());
        return 1;
      }
    }
    std::string listing;
    Post(h, host.port, "/transportfile/get_tasks", "currentonly=true", &listing);
    const std::vector<std::string> ids = ListedIds(listing);
    if (static_cast<int>(ids.size()) != n) std::printf("listing names %zu tasks, not %d\n", ids.size(), n);

    Sample inProcess;
    {
      TrayHarness tray;
      tray.host.listing = listing;
      for (const std::string& id : ids)
        tray.host.states[std::wstring(id.begin(), id.end())] = {State("progress", id, "upload", 40, 40, 100)};
      tray.mgr->Start();
      tray.mgr->Timer()->Fire();  // the first round fills Previous
      std::vector<Sample> s;
      for (int t = 0; t < turns; ++t) {
        s.push_back(Measure(hostPid, [&] {
          tray.ticks.now += 1000;
          tray.mgr->Timer()->Fire();
        }));
      }
      inProcess.wallMs = SpreadOf(s, &Sample::wallMs).median;
      inProcess.cpuMs = SpreadOf(s, &Sample::cpuMs).median;
    }

    std::vector<Sample> bridge, curl, calls;
    std::vector<double> wallRatio, cpuRatio, callsRatio;
    {
      TrayHarness tray;
      TBridgeOptions o;
      o.Port = static_cast<uint16_t>(host.port);
      SetSkyPortFactoryForTest([o] { return NewHttpSkyPort(o); });
      // The bridge alone: the same calls, a caller and two sets each, as
      // the collector makes them, without the collector's work.
      CComPtr<ISkyPort> own = NewHttpSkyPort(o);
      auto call = [&](const wchar_t* action, const wchar_t* key, const std::wstring& value) {
        CComPtr<ISkyCaller> caller = SkyCreateCaller(own);
        CComPtr<ISkyParam> in = SkyCreateParam(own), out = SkyCreateParam(own);
        SkySetValue(in, key, value);
        SkyCall(caller, L"transportfile", action, in, out, 5);
      };
      auto callsRound = [&] {
        calls.push_back(Measure(hostPid, [&] {
          call(L"get_tasks", L"currentonly", L"true");
          for (const std::string& id : ids) call(L"get_taskstate", L"taskid", std::wstring(id.begin(), id.end()));
        }));
      };
      tray.mgr->Start();
      tray.mgr->Timer()->Fire();  // warm-up, and Previous filled as in the tray
      auto bridgeRound = [&] {
        bridge.push_back(Measure(hostPid, [&] { tray.mgr->Timer()->Fire(); }));
        if (tray.tasks->TaskCount() != n) std::printf("bridge round: %d records\n", tray.tasks->TaskCount());
      };
      auto curlRound = [&] {
        curl.push_back(Measure(hostPid, [&] {
          Post(h, host.port, "/transportfile/get_tasks", "currentonly=true", &reply);
          for (const std::string& id : ids) Post(h, host.port, "/transportfile/get_taskstate", "taskid=" + id, &reply);
        }));
      };
      for (int t = 0; t < turns; ++t) {
        if (t % 2 == 0) {
          bridgeRound();
          curlRound();
          callsRound();
        } else {
          callsRound();
          curlRound();
          bridgeRound();
        }
        wallRatio.push_back(bridge.back().wallMs / curl.back().wallMs);
        callsRatio.push_back(calls.back().wallMs / curl.back().wallMs);
        cpuRatio.push_back(bridge.back().cpuMs / curl.back().cpuMs);
      }
    }

    auto row = [&](const char* side, const std::vector<Sample>& s) {
      Spread w = SpreadOf(s, &Sample::wallMs);
      char wall[64];
      std::snprintf(wall, sizeof wall, "%.1f / %.1f / %.1f", w.min, w.median, w.max);
      std::printf("%7d %-10s %30s %14.1f %16.0f\n", n, side, wall, SpreadOf(s, &Sample::cpuMs).median,
                  SpreadOf(s, &Sample::hostMs).median);
    };
    row("bridge", bridge);
    row("libcurl", curl);
    row("calls only", calls);
    std::printf("%7d %-10s %30.1f %14.1f %16s\n", n, "in-process", inProcess.wallMs, inProcess.cpuMs, "-");
    Spread r = SpreadOf(wallRatio), c = SpreadOf(cpuRatio), k = SpreadOf(callsRatio);
    std::printf("%7d bridge/libcurl per turn: wall %.3f / %.3f / %.3f, own CPU %.3f / %.3f / %.3f (min/median/max)\n",
                n, r.min, r.median, r.max, c.min, c.median, c.max);
    std::printf("%7d calls only/libcurl per turn: wall %.3f / %.3f / %.3f\n\n", n, k.min, k.median, k.max);

    double limitS = n <= 1000 ? 0.1 : n <= 10000 ? 1.0 : 0;
    double medianS = SpreadOf(bridge, &Sample::wallMs).median / 1e3;
    if (limitS > 0) {
      char what[96];
      std::snprintf(what, sizeof what, "poll round, %d running tasks (median wall, s)", n);
      char target[32];
      std::snprintf(target, sizeof target, "<= %g", limitS);
      goals.push_back({what, target, medianS, medianS <= limitS});
    }
    char what[96];
    std::snprintf(what, sizeof what, "poll round, %d running tasks, bridge / libcurl (median per-turn wall ratio)", n);
    goals.push_back({what, "<= 1.1", r.median, r.median <= 1.1});
  }
  curl_easy_cleanup(h);
  curl_global_cleanup();

  bool all = true;
  for (const Goal& g : goals) {
    std::printf("goal: %s %s / figure %.3f / %s\n", g.what.c_str(), g.target.c_str(), g.figure,
                g.holds ? "holds" : "misses");
    all = all && g.holds;
  }
  return all ? 0 : 2;
}
