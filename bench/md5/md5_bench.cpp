// MD5 throughput of CMD5 beside OpenSSL's MD5 (EVP) on the same buffers, in
// one run. Prints Google Benchmark's table, then one line per buffer size:
//   md5 <size>: ours <MB/s> openssl <MB/s> ratio <ours/openssl>
// and, last, the goal: a ratio of at least 0.9 on large buffers (1 MiB and
// up), with "holds" or "misses".
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "skyhaven/md5.h"

namespace {

const std::vector<uint8_t>& Buffer(size_t size) {
  static std::map<size_t, std::vector<uint8_t>> buffers;
  auto& b = buffers[size];
  if (b.size() != size) {
    b.resize(size);
    uint32_t x = 12345;
    for (auto& byte : b) {
      x = x * 1664525u + 1013904223u;
      byte = static_cast<uint8_t>(x >> 24);
    }
  }
  return b;
}

void BM_Ours(benchmark::State& state) {
  const auto& buf = Buffer(static_cast<size_t>(state.range(0)));
  uint8_t digest[16];
  for (auto _ : state) {
    MD5Raw(buf.data(), buf.size(), digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_OpenSSL(benchmark::State& state) {
  const auto& buf = Buffer(static_cast<size_t>(state.range(0)));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const EVP_MD* md = EVP_md5();
  for (auto _ : state) {
    EVP_Digest(buf.data(), buf.size(), digest, &length, md, nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_Ours)->Arg(64)->Arg(4096)->Arg(1 << 20)->Arg(16 << 20);
BENCHMARK(BM_OpenSSL)->Arg(64)->Arg(4096)->Arg(1 << 20)->Arg(16 << 20);

// Collects bytes per second per benchmark name for the ratio lines.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    for (const auto& [name, rate] : rates_) {
      if (name.rfind("BM_Ours/", 0) != 0) continue;
      std::string arg = name.substr(8);
      auto ref = rates_.find("BM_OpenSSL/" + arg);
      if (ref == rates_.end() || ref->second <= 0) continue;
      std::printf("md5 %s bytes: ours %.1f MB/s openssl %.1f MB/s ratio %.2f\n", arg.c_str(), rate / 1e6,
                  ref->second / 1e6, rate / ref->second);
    }
  }
  // The goal on buffers of 1 MiB and more, judged by the weakest of them.
  void PrintGoal() const {
    constexpr double kGoal = 0.9;
    double worst = 0;
    bool any = false;
    for (const auto& [name, rate] : rates_) {
      if (name.rfind("BM_Ours/", 0) != 0 || std::stoll(name.substr(8)) < (1 << 20)) continue;
      auto ref = rates_.find("BM_OpenSSL/" + name.substr(8));
      if (ref == rates_.end() || ref->second <= 0) continue;
      double ratio = rate / ref->second;
      worst = any ? std::min(worst, ratio) : ratio;
      any = true;
    }
    if (!any) return;
    std::printf("goal: md5 throughput / OpenSSL's on buffers of 1 MiB and more >= %.1f: figure %.2f %s\n", kGoal,
                worst, worst >= kGoal ? "holds" : "misses");
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  reporter.PrintGoal();
  benchmark::Shutdown();
  return 0;
}
