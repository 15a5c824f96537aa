// Requests per second of a trivial route beside a small static file, one
// connection per request, with 1 and 10 concurrent clients, in one run.
// The route path should cost no more than the static path (ratio >= 0.9).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "support/raw_http.h"
#include "websvrfrmimpl/websvrfrm.h"

namespace fs = std::filesystem;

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
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (failed) std::fprintf(stderr, "%ld failed requests on %s\n", failed.load(), target.c_str());
  return done / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  fs::path root = fs::temp_directory_path() / ("sh_web_bench_" + std::to_string(getpid()));
  fs::create_directories(root);
  std::ofstream(root / "small.txt") << "code=ok";

  WebSvrFrmOptions options;
  options.port = rawhttp::FreePort();
  options.rootDir = root.wstring();
  CComPtr<IWebSvrFrm> frame;
  if (CreateWebSvrFrm(options, &frame) != S_OK) {
    std::fprintf(stderr, "cannot start the frame\n");
    return 1;
  }
  frame->RegisterHandler("/bench/trivial", &Trivial, nullptr);
  frame->Poll(0);

  std::printf("%-8s %14s %14s %8s\n", "clients", "route req/s", "static req/s", "ratio");
  int status = 0;
  double worst = 1e9;
  for (int clients : {1, 10}) {
    RequestsPerSecond(options.port, "/bench/trivial", clients, 0.3);  // warm-up
    double route = RequestsPerSecond(options.port, "/bench/trivial", clients, seconds);
    double file = RequestsPerSecond(options.port, "/small.txt", clients, seconds);
    double ratio = file > 0 ? route / file : 0;
    std::printf("%-8d %14.0f %14.0f %8.2f%s\n", clients, route, file, ratio, ratio < 0.9 ? "  (below 0.9)" : "");
    if (ratio < 0.9) status = 2;
    worst = std::min(worst, ratio);
  }
  frame->Uninit();
  fs::remove_all(root);
  std::printf("goal: route req/s / static req/s, 1 and 10 clients >= 0.9: figure %.2f %s\n", worst,
              worst >= 0.9 ? "holds" : "misses");
  return status;
}
