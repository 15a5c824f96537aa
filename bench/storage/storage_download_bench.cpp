// Reading and downloading documents through the storage add-in of the real
// skyhost, each figure beside a reference measured in the same run:
//  1. /twstorage/get_file of 64 and 256 MiB documents (container -> 7z ->
//     bytes, all in memory) beside `openssl enc -d` followed by `7zz e -so`
//     on the same container, as a time ratio, with skyhost's peak memory;
//  2. download_file of a real 256 MiB container (made by openssl and
//     hashlib, so the add-in checks its digest) with the file cache off and
//     no speed limit, beside curl fetching the same file from the same
//     local storage service to a file; the two take turns (at least 5, the
//     first of each pair alternating), with the min/median/max of the
//     per-turn throughput ratios and of skyhost's CPU time over curl's.
// Goal lines come last.
// Documents are compressible text; the 7z archive is made by 7zz (-mx=1:
// packing is not what is measured) and the
// container by the independent reference (openssl + hashlib).
//
// Run: <build>/bin/storage_download_bench [--mib=64,256] [--download-mib=256]
//      [--turns=5] [--ports=LOW-HIGH]
#include <sys/resource.h>

#include <sstream>

#include "storage_bench_host.h"

using namespace storage_bench;

namespace {

struct Bench : BenchHost {
  // get_file beside openssl + 7zz for one document size.
  bool GetFile(size_t mib) {
    const std::string plain = (dir / "doc.txt").string();
    const std::string archive = (dir / "doc.7z").string();
    const std::string name = "bench" + std::to_string(mib);
    const std::string container = (dir / "user" / "root" / "FileCache" / name).string();
    WriteBytes(plain, MakeText(mib << 20));
    fs::remove(archive);
    if (Shell("7zz a -bd -y -mx=1 " + Quote(archive) + " " + Quote(plain) + " >/dev/null") != 0) return false;
    if (Shell("python3 " + Quote(std::string(SKYHARBOR_SOURCE_DIR) + "/tests/docformats/reference_container.py") +
              " " + kKeyText + " -1 1 " + Quote(archive) + " " + Quote(container)) != 0) {
      return false;
    }
    const uintmax_t plainSize = fs::file_size(plain);

    // The reference: decrypt the payload with openssl (the key's digit
    // pairs swapped, as the container reference does), then unpack.
    const std::string keyHex = OpensslKeyHex();
    const std::string decrypted = (dir / "ref.7z").string();
    const auto r0 = Clock::now();
    const int refRc = Shell("tail -c +48 " + Quote(container) + " | openssl enc -d -aes-256-ecb -nopad -K " + keyHex +
                            " | head -c " + std::to_string(fs::file_size(archive)) + " > " + Quote(decrypted) +
                            " && 7zz e -so " + Quote(decrypted) + " > /dev/null 2>&1");
    const double refSeconds = Seconds(r0, Clock::now());
    if (refRc != 0) return false;

    ResetPeak(host->pid());
    const auto t0 = Clock::now();
    const std::string bytes = Call("get_file", "filepath=%5CFileCache%5C" + name);
    const double seconds = Seconds(t0, Clock::now());
    const double peak = PeakMiB(host->pid());
    std::printf("get_file %4zu MiB: %.2f s (%.0f MiB/s) | openssl enc -d + 7zz e -so: %.2f s | time ratio %.2f | "
                "skyhost peak %.0f MiB (%.1f x the document)%s\n",
                mib, seconds, mib / seconds, refSeconds, seconds / refSeconds, peak, peak / mib,
                bytes.size() == plainSize ? "" : "  WRONG LENGTH");
    fs::remove(container);
    fs::remove(decrypted);
    return bytes.size() == plainSize;
  }

  // download_file of a real container beside curl: see DownloadTurns.
  bool Download(size_t mib, int turns);
};

// Goals met or missed in this run, printed last.
std::vector<std::string> g_goals;

void AddGoal(const std::string& what, const std::string& target, double figure, bool holds) {
  char line[256];
  std::snprintf(line, sizeof line, "  %-46s goal %-8s figure %5.2f  %s", what.c_str(), target.c_str(), figure,
                holds ? "holds" : "misses");
  g_goals.push_back(line);
}

// CPU seconds (user + system) that process `pid` has used so far.
double ProcessCpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::atof(field.c_str());  // utime, stime
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds of the children this process has waited for.
double ChildrenCpuSeconds() {
  rusage ru {};
  getrusage(RUSAGE_CHILDREN, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

struct Spread {
  double min, median, max;
};

Spread SpreadOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

// A real container of `mib` MiB of random bytes, made by the independent
// reference, put in place of a stored file's bytes; answers the file's id.
std::string StoreContainer(Bench& b, size_t mib) {
  const std::string plain = (b.dir / "download.plain").string();
  const std::string container = (b.dir / "download.container").string();
  WriteBytes(plain, MakeRandom(mib << 20));
  if (Shell("python3 " + Quote(std::string(SKYHARBOR_SOURCE_DIR) + "/tests/docformats/reference_container.py") +
            " " + kKeyText + " -1 1 " + Quote(plain) + " " + Quote(container)) != 0) {
    return {};
  }
  fs::remove(plain);
  auto r = b.svc->Call("POST", "files",
                       "{\"owner\":\"" + std::string(kUser) + "\",\"name\":\"big.bin\",\"parent\":\"0\",\"size\":" +
                           std::to_string(fs::file_size(container)) + "}");
  if (r.first != 200) return {};
  const std::string id = fakes::JsonValue::Parse(r.second)["id"].str();
  // The service sends its stored blob as it is: the container takes the
  // place of the generated bytes, at the same length.
  std::error_code ec;
  fs::rename(container, b.ServiceRoot() / "blobs" / id, ec);
  return ec ? std::string() : id;
}

bool Bench::Download(size_t mib, int turns) {
  const std::string id = StoreContainer(*this, mib);
  if (id.empty()) return std::fprintf(stderr, "could not store the container\n"), false;
  const std::string url = svc->DataUrl() + "/m1/dl/" + id + "?ku=" + kUser;
  const std::string out = (dir / "curl.bin").string();
  Call("put_filecachestate", "enable=false");

  std::vector<double> throughput, cpu, oursWall, curlWall, oursCpu, curlCpu;
  std::string cacheName;
  bool ok = true;
  for (int turn = 0; turn < turns && ok; ++turn) {
    double ours = 0, ourCpu = 0, theirs = 0, theirCpu = 0;
    auto runCurl = [&] {
      const double c0 = ChildrenCpuSeconds();
      const auto t0 = Clock::now();
      ok = Shell("curl -sf -o " + Quote(out) + " " + Quote(url)) == 0 && ok;
      theirs = Seconds(t0, Clock::now());
      theirCpu = ChildrenCpuSeconds() - c0;
      fs::remove(out);
    };
    auto runOurs = [&] {
      const double c0 = ProcessCpuSeconds(host->pid());
      const auto t0 = Clock::now();
      const std::string state = WaitTask(Field(Call("download_file", "filename=big.bin&fileid=" + id), "taskid"));
      ours = Seconds(t0, Clock::now());
      ourCpu = ProcessCpuSeconds(host->pid()) - c0;
      if (state.compare(0, 25, "code=finish&subcode=valid") != 0) {
        std::fprintf(stderr, "download_file: %s\n", state.c_str());
        ok = false;
      }
      cacheName = state.substr(state.rfind('\\') + 1);
      fs::remove(dir / "user" / "root" / "FileCache" / cacheName);
    };
    if (turn % 2 == 0) {
      runOurs();
      runCurl();
    } else {
      runCurl();
      runOurs();
    }
    std::printf("  turn %d: download_file %.3f s (%.0f MiB/s, CPU %.3f s) | curl %.3f s (%.0f MiB/s, CPU %.3f s) | "
                "throughput ratio %.2f\n",
                turn + 1, ours, mib / ours, ourCpu, theirs, mib / theirs, theirCpu, theirs / ours);
    throughput.push_back(theirs / ours);
    cpu.push_back(ourCpu / std::max(theirCpu, 1e-3));
    oursWall.push_back(ours);
    curlWall.push_back(theirs);
    oursCpu.push_back(ourCpu);
    curlCpu.push_back(theirCpu);
  }
  if (!ok) return false;
  const Spread t = SpreadOf(throughput), c = SpreadOf(cpu), ow = SpreadOf(oursWall), cw = SpreadOf(curlWall),
               oc = SpreadOf(oursCpu), cc = SpreadOf(curlCpu);
  std::printf("download_file %zu MiB container beside curl, %d turns (min / median / max):\n", mib, turns);
  std::printf("  wall: download_file %.3f / %.3f / %.3f s, curl %.3f / %.3f / %.3f s\n", ow.min, ow.median, ow.max,
              cw.min, cw.median, cw.max);
  std::printf("  CPU:  skyhost %.3f / %.3f / %.3f s, curl %.3f / %.3f / %.3f s\n", oc.min, oc.median, oc.max, cc.min,
              cc.median, cc.max);
  std::printf("  throughput ratio (curl's time / ours) %.2f / %.2f / %.2f; CPU ratio (ours / curl's) %.2f / %.2f / "
              "%.2f\n",
              t.min, t.median, t.max, c.min, c.median, c.max);
  AddGoal("download_file throughput / curl's (median)", ">= 0.90", t.median, t.median >= 0.9);
  return true;
}

std::vector<size_t> Sizes(const std::string& text) {
  std::vector<size_t> sizes;
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, ',')) sizes.push_back(std::stoul(item));
  return sizes;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mibs = "64,256";
  size_t downloadMib = 256;
  int turns = 5;
  PortRange ports;
  if (!PortRangeOption(argc, argv, &ports)) return std::fprintf(stderr, "--ports takes LOW-HIGH\n"), 2;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.compare(0, 8, "--turns=") == 0) turns = std::max(5, std::atoi(a.c_str() + 8));
    if (a.compare(0, 6, "--mib=") == 0) mibs = a.substr(6);
    if (a.compare(0, 15, "--download-mib=") == 0) downloadMib = std::stoul(a.substr(15));
  }
  Bench bench;
  if (!bench.Start("storage_bench", ports)) return 1;
  bool ok = true;
  for (size_t mib : Sizes(mibs)) ok = bench.GetFile(mib) && ok;
  if (downloadMib) ok = bench.Download(downloadMib, turns) && ok;
  std::printf("goals:\n");
  for (const std::string& goal : g_goals) std::printf("%s\n", goal.c_str());
  return ok ? 0 : 1;
}
