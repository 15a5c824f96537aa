// The local service under load, in one run:
//  - the cost of the owner check: requests per second of a trivial route
//    on a frame that checks who owns each client socket, beside a small
//    static file on a frame that does not, one connection per request,
//    with 1 and 10 concurrent clients (goal: ratio >= 0.9). The static
//    file on the checking frame is printed too, to show the check alone;
//  - the latency of a normal request while 10 stalled connections (idle,
//    trickled headers, trickled body, a body over the cap) and 5 handlers
//    of /skyharbor/httprequest blocked on a peer that never answers hold
//    their workers, beside the latency without them (goal: <= 1 s), and
//    when the stalled connections were dropped (goal: by their deadline);
//  - as root, the latency of a normal request while another user (uid
//    65534) holds 200 stalled connections (goal: <= 50 ms).
// Turns alternate between the sides so a busy machine weighs on both.
// The last lines list each goal with its figure and "holds" or "misses".
//
//   web_bench [seconds per measurement, default 0.6] [turns, default 3]
#include <curl/curl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hostroutes.h"
#include "support/foreign_user.h"
#include "support/raw_http.h"
#include "websvrfrmimpl/websvrfrm.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

HRESULT Trivial(IWebSvrOperator* op, void*) {
  op->Write(nullptr);
  op->WriteData("code=ok", -1);
  op->End();
  return S_OK;
}

double RequestsPerSecond(int port, const std::string& target, int clients, double seconds) {
  std::atomic<long> done{0}, failed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      while (!stop) {
        auto r = rawhttp::Get(port, target);
        if (r.status() == 200) ++done;
        else ++failed;
      }
    });
  }
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  if (failed) std::fprintf(stderr, "%ld failed requests on %s\n", failed.load(), target.c_str());
  return done / elapsed;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Latencies in milliseconds of `count` normal requests, one after another.
std::vector<double> Latencies(int port, int count, int* failures) {
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    auto t0 = Clock::now();
    auto r = rawhttp::Post(port, "/bench/trivial", "name=normal");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (r.status() != 200) ++*failures;
  }
  return ms;
}

// A remote peer that accepts connections, reads what comes and never
// answers, until it is stopped.
class SilentPeer {
 public:
  SilentPeer() {
    // A port of the kernel's choice on the loopback interface.
    m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(m_listener, reinterpret_cast<sockaddr*>(&addr), len);
    listen(m_listener, 16);
    getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    m_thread = std::thread([this] {
      std::vector<pollfd> fds{{m_listener, POLLIN, 0}};
      char buf[4096];
      while (!m_stop) {
        if (poll(fds.data(), fds.size(), 50) <= 0) continue;
        for (size_t i = 1; i < fds.size(); ++i) {
          if (fds[i].revents) (void)!read(fds[i].fd, buf, sizeof buf);
        }
        if (fds[0].revents & POLLIN) {
          int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
          if (fd >= 0) {
            fds.push_back({fd, POLLIN, 0});
            ++m_accepted;
          }
        }
      }
      for (size_t i = 1; i < fds.size(); ++i) close(fds[i].fd);
    });
  }
  ~SilentPeer() {
    m_stop = true;
    m_thread.join();
    close(m_listener);
  }
  int port() const { return m_port; }
  int accepted() const { return m_accepted; }

 private:
  int m_port = 0;
  int m_listener = -1;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_accepted{0};
  std::thread m_thread;
};

struct Goal {
  std::string what;
  std::string target;
  double figure;
  bool holds;
};

CComPtr<IWebSvrFrm> StartFrame(const WebSvrFrmOptions& options) {
  CComPtr<IWebSvrFrm> frame;
  if (CreateWebSvrFrm(options, &frame) != S_OK) return {};
  frame->RegisterHandler("/bench/trivial", &Trivial, nullptr);
  frame->RegisterHandler("/skyharbor/httprequest", &OnHttpRequest, nullptr);
  frame->Poll(0);
  return frame;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 0.6;
  int turns = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  std::signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  fs::path root = fs::temp_directory_path() / ("sh_web_bench_" + std::to_string(getpid()));
  fs::create_directories(root);
  std::ofstream(root / "small.txt") << "code=ok";
  std::vector<Goal> goals;

  WebSvrFrmOptions checked;
  checked.port = rawhttp::FreePort();
  checked.rootDir = root.wstring();
  checked.requestTimeoutMs = 5000;
  checked.maxBodyBytes = 1 << 20;
  WebSvrFrmOptions unchecked = checked;
  unchecked.port = rawhttp::FreePort();
  unchecked.checkPeerOwner = false;
  CComPtr<IWebSvrFrm> frame = StartFrame(checked);
  CComPtr<IWebSvrFrm> plain = StartFrame(unchecked);
  if (!frame || !plain) {
    std::fprintf(stderr, "cannot start the frames\n");
    return 1;
  }

  std::printf("owner check: requests per second, one connection each (medians of %d turns of %.1f s)\n", turns,
              seconds);
  std::printf("%-8s %16s %16s %14s %20s\n", "clients", "route, checked", "static, checked", "static", "route checked/static");
  double worst = 1e9;
  for (int clients : {1, 10}) {
    RequestsPerSecond(checked.port, "/bench/trivial", clients, 0.2);  // warm-up
    std::vector<double> route, fileChecked, file, ratio;
    for (int t = 0; t < turns; ++t) {
      route.push_back(RequestsPerSecond(checked.port, "/bench/trivial", clients, seconds));
      fileChecked.push_back(RequestsPerSecond(checked.port, "/small.txt", clients, seconds));
      file.push_back(RequestsPerSecond(unchecked.port, "/small.txt", clients, seconds));
      ratio.push_back(file.back() > 0 ? route.back() / file.back() : 0);
    }
    double r = Median(ratio);
    std::printf("%-8d %16.0f %16.0f %14.0f %20.2f\n", clients, Median(route), Median(fileChecked), Median(file), r);
    worst = std::min(worst, r);
  }
  goals.push_back({"route with the owner check / static file without it, 1 and 10 clients", ">= 0.90", worst,
                   worst >= 0.9});
  plain->Uninit();

  int failures = 0;
  Latencies(checked.port, 5, &failures);  // warm-up
  std::vector<double> idle = Latencies(checked.port, 30, &failures);

  // Handlers blocked on a peer that never answers, then the stalled clients.
  auto peer = std::make_unique<SilentPeer>();
  std::vector<std::future<rawhttp::Response>> blocked;
  const std::string form = "url=http%3A%2F%2F127.0.0.1%3A" + std::to_string(peer->port()) + "%2Fx&timeout=300";
  const std::string call = "POST /skyharbor/httprequest HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(checked.port) +
                           "\r\nContent-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form;
  for (int i = 0; i < 5; ++i) {
    blocked.push_back(std::async(std::launch::async, [&] { return rawhttp::Send(checked.port, call, 600000); }));
  }
  for (int i = 0; i < 250 && peer->accepted() < 5; ++i) std::this_thread::sleep_for(20ms);
  const std::string post = "POST /bench/trivial HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(checked.port) + "\r\n";
  std::vector<std::unique_ptr<rawhttp::Staller>> stalled;
  for (int i = 0; i < 3; ++i) {
    stalled.push_back(std::make_unique<rawhttp::Staller>(checked.port, "", "", 200));
    stalled.push_back(std::make_unique<rawhttp::Staller>(
        checked.port, "GET /bench/trivial HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(checked.port) + "\r\nX-Pad: ", "a", 200));
    stalled.push_back(std::make_unique<rawhttp::Staller>(checked.port, post + "Content-Length: 100\r\n\r\nname=", "b", 200));
  }
  stalled.push_back(std::make_unique<rawhttp::Staller>(checked.port, post + "Content-Length: 100000000\r\n\r\n", "c", 200));
  std::this_thread::sleep_for(300ms);  // every stalled client holds a worker
  std::vector<double> loaded = Latencies(checked.port, 30, &failures);
  const int blockedNow = peer->accepted();

  double lastDrop = 0;
  for (auto& s : stalled) lastDrop = std::max(lastDrop, static_cast<double>(s->Wait(60000).count()));

  std::printf("\nlatency of a normal request (30 requests, ms): %d handlers blocked on a silent peer, 10 stalled clients\n",
              blockedNow);
  std::printf("%-28s %10s %10s\n", "", "median", "max");
  std::printf("%-28s %10.2f %10.2f\n", "unloaded", Median(idle), *std::max_element(idle.begin(), idle.end()));
  double worstLoaded = *std::max_element(loaded.begin(), loaded.end());
  std::printf("%-28s %10.2f %10.2f\n", "stalled and blocked", Median(loaded), worstLoaded);
  std::printf("last stalled connection dropped after %.0f ms (deadline %d ms)\n", lastDrop, checked.requestTimeoutMs);
  if (failures) std::printf("%d normal requests failed\n", failures);
  goals.push_back({"latency of a normal request beside 10 stalled clients and 5 blocked handlers (max, ms)", "<= 1000",
                   worstLoaded, worstLoaded <= 1000 && failures == 0 && blockedNow >= 5});
  // The reaper acts at the deadline; a second of slack for a busy machine.
  goals.push_back({"last stalled connection dropped (ms after it began; deadline 5000 ms)", "<= 6000", lastDrop,
                   lastDrop <= checked.requestTimeoutMs + 1000.0});

  // Another user's stalled connections: closed when taken up, they must
  // not hold the workers a normal request needs.
  if (foreign::CanSwitchUser()) {
    FILE* theirs = foreign::StartPython(true, foreign::kStallerScript, std::to_string(checked.port) + " 200 4");
    bool ready = theirs && foreign::ReadLine(theirs) == "ready\n";
    std::this_thread::sleep_for(300ms);
    int foreignFailures = 0;
    std::vector<double> besideForeign = Latencies(checked.port, 30, &foreignFailures);
    if (theirs) pclose(theirs);
    double worstForeign = *std::max_element(besideForeign.begin(), besideForeign.end());
    std::printf("%-28s %10.2f %10.2f\n", "200 stalled of another user", Median(besideForeign), worstForeign);
    goals.push_back({"latency of a normal request beside 200 stalled connections of uid 65534 (max, ms)", "<= 50",
                     worstForeign, ready && foreignFailures == 0 && worstForeign <= 50});
  } else {
    std::printf("another user's stalled connections: not measured (switching users needs root)\n");
  }

  peer.reset();  // the blocked handlers see their peer go and end
  for (auto& b : blocked) b.get();
  frame->Uninit();
  fs::remove_all(root);
  curl_global_cleanup();

  std::printf("\n");
  bool all = true;
  for (const Goal& g : goals) {
    std::printf("goal: %s %s / figure %.2f / %s\n", g.what.c_str(), g.target.c_str(), g.figure,
                g.holds ? "holds" : "misses");
    all = all && g.holds;
  }
  return all ? 0 : 2;
}
