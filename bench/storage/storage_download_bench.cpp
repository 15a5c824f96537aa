// Reading and downloading documents through the storage add-in of the real
// skyhost, each figure beside a reference measured in the same run:
//  1. /twstorage/get_file of containers that /twstorage/upload_file wrote
//     (skyhost's own single-entry LZMA archives: 8, 48 and 128 MiB of text,
//     32 MiB of random bytes) beside `openssl enc -d` followed by
//     `7zz e -so` on the same container; turns interleaved (which side goes
//     first alternates), min/median/max of the per-turn ratios of wall time
//     and of CPU time (skyhost's own against the tools'), and the route's
//     peak memory (skyhost's VmHWM over its resident size before the call)
//     as a multiple of the document;
//  2. download_file of a real 256 MiB container (made by openssl and
//     hashlib, so the add-in checks its digest) with the file cache off and
//     no speed limit, beside curl fetching the same file from the same
//     local storage service to a file; the two take turns (at least 5, the
//     first of each pair alternating), with the min/median/max of the
//     per-turn throughput ratios and of skyhost's CPU time over curl's;
//     each side starts after a sync, and the line after them shows how
//     long the container's MD5 alone takes (the add-in checks it), which
//     bounds any download that checks it.
// Goal lines come last.
//
// Run: <build>/bin/storage_download_bench [--mib=8,48,128] [--random-mib=32]
//      [--download-mib=256] [--turns=7] [--ports=LOW-HIGH]
#include <cstring>
#include <iterator>
#include <sstream>
#include <string_view>

#include "storage_bench_host.h"

using namespace storage_bench;

namespace {

struct Bench : BenchHost {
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

// --- get_file beside openssl enc -d + 7zz e -so ---

double ResidentMiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 6, "VmRSS:") == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

// get_file as a client that checks the reply as it comes: the body is
// received into one small reused block and compared with the document
// piece by piece, as the tools' side writes its output to /dev/null (no
// memory of the document's size to fault in, nothing kept). Answers whether
// the reply was a 200 whose body is exactly `expected`.
bool ReceiveGetFile(int port, const std::string& cacheName, const std::string& expected) {
  const std::string form = "filepath=%5CFileCache%5C" + cacheName;
  const std::string request = "POST /twstorage/get_file HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                              std::to_string(form.size()) + "\r\nConnection: close\r\n\r\n" + form;
  const int fd = rawhttp::Connect(port);
  if (fd < 0 || !rawhttp::SendAll(fd, request)) {
    if (fd >= 0) close(fd);
    return false;
  }
  static char block[1 << 20];
  std::string head;  // the status line and header fields
  size_t matched = 0;
  bool same = true, inBody = false;
  for (;;) {
    const ssize_t n = recv(fd, block, sizeof block, 0);
    if (n <= 0) break;
    std::string_view piece(block, static_cast<size_t>(n));
    if (!inBody) {
      head.append(piece);
      const size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      inBody = true;
      piece = std::string_view(head).substr(end + 4);
      same = head.compare(0, 12, "HTTP/1.1 200") == 0;
    }
    same = same && piece.size() <= expected.size() - matched &&
           std::memcmp(piece.data(), expected.data() + matched, piece.size()) == 0;
    matched += piece.size();
  }
  close(fd);
  return inBody && same && matched == expected.size();
}

// One get_file case: a document uploaded once, read back each turn.
struct GetFileCase {
  std::string what;
  double mib = 0;
  std::string document;
  std::string cacheName;  // the container's name in the cache folder
  uintmax_t archiveLength = 0;
  std::vector<double> wallRatios, cpuRatios, peaks, ourWall, refWall, ourCpu, refCpu;
};

struct GetFileBench {
  Bench& b;
  std::vector<GetFileCase> cases;

  fs::path CacheDir() const { return b.dir / "user" / "root" / "FileCache"; }

  std::vector<std::string> CacheFiles() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(CacheDir())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Stores the document through upload_file and notes the container it wrote.
  bool Prepare(const std::string& kind, size_t mib) {
    GetFileCase c;
    c.what = std::to_string(mib) + " MiB " + kind;
    c.mib = static_cast<double>(mib);
    c.document = kind == "text" ? MakeText(mib << 20) : MakeRandom(mib << 20);
    const std::string name = "get" + std::to_string(mib) + kind + ".bin";
    const std::vector<std::string> before = CacheFiles();
    std::string body = "fileid=bench-" + name + "&filename=" + name + "&username=" + kUser;
    body += '\0';
    body += c.document;
    const std::string reply = b.Call("upload_file", body);
    const std::string task = Field(reply, "taskid");
    if (task.empty()) return std::fprintf(stderr, "%s: %s\n", name.c_str(), reply.c_str()), false;
    b.WaitTask(task);
    const std::vector<std::string> after = CacheFiles();
    std::vector<std::string> added;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
    for (const std::string& n : added) {
      // The container: its header states the archive's length.
      std::ifstream in(CacheDir() / n, std::ios::binary);
      char header[47] = {};
      if (!in.read(header, sizeof header) || std::string(header, 19) != "Tarnwell_FileHeader") continue;
      c.cacheName = n;
      for (int i = 3; i >= 0; --i) c.archiveLength = c.archiveLength << 8 | static_cast<unsigned char>(header[39 + i]);
    }
    if (c.cacheName.empty()) return std::fprintf(stderr, "%s: no container written\n", name.c_str()), false;
    cases.push_back(std::move(c));
    return true;
  }

  // The tools on the same container: decrypt the payload with openssl
  // (the key's digit pairs swapped, as the container reference does),
  // keep the archive's length, unpack to nowhere.
  bool Reference(const GetFileCase& c, double* wall, double* cpu) {
    const std::string container = (CacheDir() / c.cacheName).string();
    const std::string decrypted = "/dev/shm/sh_download_bench_" + std::to_string(getpid()) + ".7z";
    const double cpu0 = ChildrenCpuSeconds();
    const auto t0 = Clock::now();
    const int rc = Shell("tail -c +48 " + Quote(container) + " | openssl enc -d -aes-256-ecb -nopad -K " +
                         OpensslKeyHex() + " | head -c " + std::to_string(c.archiveLength) + " > " + Quote(decrypted) +
                         " && 7zz e -so " + Quote(decrypted) + " > /dev/null 2>&1");
    *wall = Seconds(t0, Clock::now());
    *cpu = ChildrenCpuSeconds() - cpu0;
    fs::remove(decrypted);
    return rc == 0;
  }

  bool Ours(const GetFileCase& c, double* wall, double* cpu, double* peak) {
    const int pid = b.host->pid();
    ResetPeak(pid);
    const double resident = ResidentMiB(pid);
    const double cpu0 = ProcessCpuSeconds(pid);
    const auto t0 = Clock::now();
    const bool same = ReceiveGetFile(b.port, c.cacheName, c.document);
    *wall = Seconds(t0, Clock::now());
    *cpu = ProcessCpuSeconds(pid) - cpu0;
    *peak = (PeakMiB(pid) - resident) / c.mib;
    if (!same) return std::fprintf(stderr, "get_file %s: WRONG BYTES\n", c.what.c_str()), false;
    return true;
  }

  bool Turn(int turn) {
    bool ok = true;
    for (GetFileCase& c : cases) {
      double ourWall = 0, ourCpu = 0, peak = 0, refWall = 0, refCpu = 0;
      // Which side goes first alternates, so neither always meets a warm cache.
      if (turn % 2) ok = Reference(c, &refWall, &refCpu) && ok;
      ok = Ours(c, &ourWall, &ourCpu, &peak) && ok;
      if (turn % 2 == 0) ok = Reference(c, &refWall, &refCpu) && ok;
      c.wallRatios.push_back(ourWall / refWall);
      c.cpuRatios.push_back(ourCpu / std::max(refCpu, 1e-3));
      c.peaks.push_back(peak);
      c.ourWall.push_back(ourWall);
      c.refWall.push_back(refWall);
      c.ourCpu.push_back(ourCpu);
      c.refCpu.push_back(refCpu);
      std::printf("  turn %d: get_file %-14s %6.3f s, CPU %6.3f s | openssl enc -d + 7zz e -so %6.3f s, CPU %6.3f s "
                  "| wall ratio %.3f, CPU ratio %.3f | route peak %.2f x the document\n",
                  turn, c.what.c_str(), ourWall, ourCpu, refWall, refCpu, ourWall / refWall, c.cpuRatios.back(), peak);
      std::fflush(stdout);
    }
    return ok;
  }

  // Figures, then goals: wall time (median of the turns) at most the
  // tools', the route's peak memory (the largest turn) at most 2.2 times
  // the document.
  void Summary() {
    std::printf("get_file beside openssl enc -d + 7zz e -so, %zu turns (min / median / max):\n",
                cases.empty() ? size_t{0} : cases[0].wallRatios.size());
    for (const GetFileCase& c : cases) {
      const Spread w = SpreadOf(c.wallRatios), u = SpreadOf(c.cpuRatios), m = SpreadOf(c.peaks);
      const Spread ow = SpreadOf(c.ourWall), rw = SpreadOf(c.refWall), oc = SpreadOf(c.ourCpu), rc = SpreadOf(c.refCpu);
      std::printf("  %-14s wall: get_file %.3f / %.3f / %.3f s, tools %.3f / %.3f / %.3f s; CPU: skyhost %.3f / %.3f / "
                  "%.3f s, tools %.3f / %.3f / %.3f s\n",
                  c.what.c_str(), ow.min, ow.median, ow.max, rw.min, rw.median, rw.max, oc.min, oc.median, oc.max,
                  rc.min, rc.median, rc.max);
      std::printf("  %-14s ratios: wall %.3f / %.3f / %.3f, CPU %.3f / %.3f / %.3f; route peak %.2f / %.2f / %.2f x "
                  "the document\n",
                  c.what.c_str(), w.min, w.median, w.max, u.min, u.median, u.max, m.min, m.median, m.max);
      AddGoal("get_file " + c.what + " time / tools' (median)", "<= 1.00", w.median, w.median <= 1.0);
      AddGoal("get_file " + c.what + " peak / document (max)", "<= 2.20", m.max, m.max <= 2.2);
    }
  }
};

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

// Seconds that OpenSSL's MD5 (through Python's hashlib) takes over the
// file's bytes already in memory, on one thread: the best of three, or a
// negative figure when it cannot be measured.
double Md5AloneSeconds(const fs::path& file) {
  const std::string out = (file.parent_path() / "md5_seconds.txt").string();
  const std::string script =
      "import hashlib, sys, time\n"
      "data = open(sys.argv[1], \"rb\").read()\n"
      "best = None\n"
      "for _ in range(3):\n"
      "    t = time.perf_counter(); hashlib.md5(data).digest(); t = time.perf_counter() - t\n"
      "    best = t if best is None else min(best, t)\n"
      "print(best)\n";
  if (Shell("python3 -c " + Quote(script) + " " + Quote(file.string()) + " > " + Quote(out)) != 0) return -1;
  std::ifstream in(out);
  double seconds = -1;
  in >> seconds;
  fs::remove(out);
  return seconds;
}

bool Bench::Download(size_t mib, int turns) {
  const std::string id = StoreContainer(*this, mib);
  if (id.empty()) return std::fprintf(stderr, "could not store the container\n"), false;
  // The add-in checks the container's MD5 as it arrives: a download can
  // go no faster than that digest, whatever else it does.
  const double md5Seconds = Md5AloneSeconds(ServiceRoot() / "blobs" / id);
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
    // Each side starts with the file system quiet: the 256 MiB that the
    // step before wrote (the container itself, before the first turn) would
    // otherwise be written back while the next side runs.
    if (turn % 2 == 0) {
      sync();
      runOurs();
      sync();
      runCurl();
    } else {
      sync();
      runCurl();
      sync();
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
  if (md5Seconds > 0) {
    std::printf("  the container's MD5 alone (OpenSSL via hashlib, in memory, one thread): %.3f s (%.0f MiB/s); a "
                "download that checks it reaches at most curl's median time / this = %.2f\n",
                md5Seconds, mib / md5Seconds, cw.median / md5Seconds);
  }
  AddGoal("download_file throughput / curl's (median)", ">= 0.90", t.median, t.median >= 0.9);
  return true;
}

std::vector<size_t> Sizes(const std::string& text) {
  std::vector<size_t> sizes;
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, ',')) {
    if (!item.empty()) sizes.push_back(std::stoul(item));
  }
  return sizes;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mibs = "8,48,128", randomMibs = "32";
  size_t downloadMib = 256;
  int turns = 7;
  PortRange ports;
  if (!PortRangeOption(argc, argv, &ports)) return std::fprintf(stderr, "--ports takes LOW-HIGH\n"), 2;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.compare(0, 8, "--turns=") == 0) turns = std::max(5, std::atoi(a.c_str() + 8));
    if (a.compare(0, 6, "--mib=") == 0) mibs = a.substr(6);
    if (a.compare(0, 13, "--random-mib=") == 0) randomMibs = a.substr(13);
    if (a.compare(0, 15, "--download-mib=") == 0) downloadMib = std::stoul(a.substr(15));
  }
  Bench bench;
  if (!bench.Start("storage_bench", ports)) return 1;
  bool ok = true;
  GetFileBench getFile{bench, {}};
  for (size_t mib : Sizes(mibs)) ok = getFile.Prepare("text", mib) && ok;
  for (size_t mib : Sizes(randomMibs)) ok = getFile.Prepare("random", mib) && ok;
  for (int turn = 1; turn <= turns && ok && !getFile.cases.empty(); ++turn) ok = getFile.Turn(turn) && ok;
  if (ok && !getFile.cases.empty()) getFile.Summary();
  if (downloadMib) ok = bench.Download(downloadMib, turns) && ok;
  std::printf("goals:\n");
  for (const std::string& goal : g_goals) std::printf("%s\n", goal.c_str());
  return ok ? 0 : 1;
}
