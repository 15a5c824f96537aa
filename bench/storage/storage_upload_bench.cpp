// Saving documents through the storage add-in of the real skyhost, beside
// the same work done by the reference tools in the same run:
//  - /twstorage/upload_file latency, from the request's first byte to the
//    reply (the body read, the document packed into a single-entry 7z
//    archive and encrypted in memory, the container written, the task
//    listed, the version check, files/init and the transfer task started);
//  - the reference: `7zz a` with the same LZMA settings on one thread,
//    then `openssl enc -aes-256-ecb` on the archive it made;
// for 8 and 64 MiB documents of compressible text and of random bytes, as
// time and size ratios (our container against 7zz's archive), with the
// peak memory of skyhost (VmHWM) while the route ran. The transfer to the
// local storage service runs after the reply; the time until it finished is
// shown beside, and the next document waits for it. Turns interleave (which
// side goes first alternates); figures are min/median/max of the per-turn
// ratios. Goal, last: upload_file of text at most the tools' time (median).
//
// Run: <build>/bin/storage_upload_bench [--mib=8,64] [--kinds=text,random] [--turns=5]
//      [--ports=LOW-HIGH]
#include <sstream>

#include "storage_bench_host.h"

using namespace storage_bench;

namespace {

// The LZMA settings skyhost packs with, as 7zz takes them.
constexpr const char* kSevenZipMethod = "-m0=LZMA:d=24:lc=3:lp=0:pb=2:fb=32:mf=bt4:mc=32 -mmt=1";

struct Figure {
  std::string what;
  bool text = false;
  std::vector<double> timeRatios, cpuRatios, sizeRatios, peaksPerDocument;
};



struct Bench : BenchHost {
  std::vector<Figure> figures;

  // One turn of one document: the tools and upload_file, which goes first
  // alternating with the turn (the second meets the page cache the first
  // warmed).
  bool Upload(size_t mib, const std::string& kind, int turn) {
    const std::string document = kind == "text" ? MakeText(mib << 20) : MakeRandom(mib << 20);
    const std::string name = "doc" + std::to_string(mib) + kind + "-" + std::to_string(turn) + ".bin";
    const std::string plain = (dir / name).string();
    const std::string archive = (dir / "ref.7z").string();
    const std::string encrypted = (dir / "ref.enc").string();
    WriteBytes(plain, document);
    fs::remove(archive);

    double sevenZipSeconds = 0, opensslSeconds = 0, refSeconds = 0, refCpu = 0;
    auto reference = [&] {
      const double c0 = ChildrenCpuSeconds();
      const auto r0 = Clock::now();
      if (Shell("7zz a -bd -y " + std::string(kSevenZipMethod) + " " + Quote(archive) + " " + Quote(plain) +
                " >/dev/null") != 0) {
        return false;
      }
      const auto r1 = Clock::now();
      if (Shell("openssl enc -aes-256-ecb -K " + OpensslKeyHex() + " -in " + Quote(archive) + " -out " +
                Quote(encrypted)) != 0) {
        return false;
      }
      const auto r2 = Clock::now();
      sevenZipSeconds = Seconds(r0, r1);
      opensslSeconds = Seconds(r1, r2);
      refSeconds = Seconds(r0, r2);
      refCpu = ChildrenCpuSeconds() - c0;
      return true;
    };
    if (turn % 2 && !reference()) return false;
    std::string body = "fileid=bench-" + name + "&filename=" + name + "&username=" + kUser;
    body += '\0';
    body += document;
    const std::string request = "POST /twstorage/upload_file HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    body.clear();
    body.shrink_to_fit();

    ResetPeak(host->pid());
    const double c0 = ProcessCpuSeconds(host->pid());
    const auto t0 = Clock::now();
    const std::string reply = rawhttp::Send(port, request, 600000).body();
    const auto t1 = Clock::now();
    const double ourCpu = ProcessCpuSeconds(host->pid()) - c0;
    const double peak = PeakMiB(host->pid());
    const std::string task = Field(reply, "taskid");
    if (task.empty()) return std::fprintf(stderr, "%s: %s\n", name.c_str(), reply.c_str()), false;
    const std::string state = WaitTask(task);
    const double finished = Seconds(t0, Clock::now());
    const double seconds = Seconds(t0, t1);
    if (turn % 2 == 0 && !reference()) return false;
    const double archiveMiB = static_cast<double>(fs::file_size(archive)) / (1 << 20);
    fs::remove(plain);
    fs::remove(encrypted);

    double containerMiB = 0;
    const fakes::JsonValue files = svc->Files();
    for (const auto& f : files["files"].items()) {
      if (f["name"].str() == name) containerMiB = f["size"].number() / (1 << 20);
    }
    std::printf("turn %d: upload_file %3zu MiB %-6s: %6.2f s (%5.1f MiB/s) | 7zz a %6.2f s + openssl enc %5.2f s = "
                "%6.2f s | time ratio %.2f, CPU %.2f s / %.2f s = %.2f | container %7.2f MiB, 7z %7.2f MiB, size "
                "ratio %.4f | skyhost peak %4.0f MiB (%.1f x the document) | stored after %.2f s: %s\n",
                turn, mib, kind.c_str(), seconds, mib / seconds, sevenZipSeconds, opensslSeconds, refSeconds,
                seconds / refSeconds, ourCpu, refCpu, ourCpu / std::max(refCpu, 1e-3), containerMiB, archiveMiB,
                containerMiB / archiveMiB, peak, peak / mib, finished, state.substr(0, state.find("&data=")).c_str());
    std::fflush(stdout);
    const std::string what = "upload_file " + std::to_string(mib) + " MiB " + kind;
    auto figure = std::find_if(figures.begin(), figures.end(), [&](const Figure& f) { return f.what == what; });
    if (figure == figures.end()) figure = figures.insert(figures.end(), Figure{what, kind == "text", {}, {}, {}, {}});
    figure->timeRatios.push_back(seconds / refSeconds);
    figure->cpuRatios.push_back(ourCpu / std::max(refCpu, 1e-3));
    figure->sizeRatios.push_back(containerMiB / archiveMiB);
    figure->peaksPerDocument.push_back(peak / mib);
    return state.compare(0, 11, "code=finish") == 0 && containerMiB > 0;
  }
};

std::vector<std::string> List(const std::string& text) {
  std::vector<std::string> items;
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, ',')) items.push_back(item);
  return items;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mibs = "8,64", kinds = "text,random";
  int turns = 5;  // a median of three swung by a tenth between runs
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.compare(0, 6, "--mib=") == 0) mibs = a.substr(6);
    if (a.compare(0, 8, "--kinds=") == 0) kinds = a.substr(8);
    if (a.compare(0, 8, "--turns=") == 0) turns = std::max(1, std::atoi(a.c_str() + 8));
  }
  Bench bench;
  PortRange ports;
  if (!PortRangeOption(argc, argv, &ports)) return std::fprintf(stderr, "--ports takes LOW-HIGH\n"), 2;
  if (!bench.Start("storage_upload_bench", ports)) return 1;
  bool ok = true;
  for (int turn = 1; turn <= turns && ok; ++turn) {
    for (const std::string& kind : List(kinds)) {
      for (const std::string& mib : List(mibs)) ok = bench.Upload(std::stoul(mib), kind, turn) && ok;
    }
  }
  std::printf("upload_file beside 7zz a + openssl enc, %d turns (min / median / max):\n", turns);
  for (const Figure& f : bench.figures) {
    const Spread t = SpreadOf(f.timeRatios), c = SpreadOf(f.cpuRatios), z = SpreadOf(f.sizeRatios),
                 m = SpreadOf(f.peaksPerDocument);
    std::printf("  %-28s time ratio %.3f / %.3f / %.3f | CPU ratio %.3f / %.3f / %.3f | size ratio %.4f / %.4f / "
                "%.4f | skyhost peak %.1f / %.1f / %.1f x the document\n",
                f.what.c_str(), t.min, t.median, t.max, c.min, c.median, c.max, z.min, z.median, z.max, m.min,
                m.median, m.max);
  }
  // Text documents carry a goal (the time of the tools doing the same
  // work); random bytes are shown for reading.
  std::printf("goals:\n");
  for (const Figure& f : bench.figures) {
    if (!f.text) continue;
    const double median = SpreadOf(f.timeRatios).median;
    std::printf("  %-28s time / 7zz a + openssl enc (median)  goal <= 1.00  figure %5.3f  %s\n", f.what.c_str(),
                median, median <= 1.0 ? "holds" : "misses");
  }
  return ok ? 0 : 1;
}
