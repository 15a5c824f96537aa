// Document formats beside their reference tools, measured in one run and
// printed as ratios:
//  1. container encode/decode throughput beside `openssl enc -aes-256-ecb`,
//     once with AES-NI and SSSE3 masked (OpenSSL's table-driven AES, the
//     fair reference: target ratio >= 0.8) and once unmasked (the limit);
//  2. packing a 20 MB text and a 10 MB binary document beside `7zz a` at the
//     same LZMA settings, single-threaded (time ratio <= 1.0, size within
//     0.5 %);
//  3. peak memory of packing and encrypting a 50 MB document, beside the
//     peak of `7zz a` packing the same file.
//
// usage: docformats_bench [work folder] [repeats] [sections]
// The work folder defaults to /dev/shm (else the temporary folder) so that
// disk speed does not blur the CPU figures; EncodeFile's fsync is then free.
// Sections: any of "aes", "pack", "mem" joined by commas (default: all).
// Each figure is the best of `repeats` runs (default 5). On a busy machine
// wall time wanders; the packing table therefore also gives CPU time (user
// + system) of the packing process, ours and the tool's alike.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "app/web/skyharbor/addin/twstorage/filekey.h"
#include "app/web/skyharbor/addin/twstorage/sevenzwriter.h"

namespace fs = std::filesystem;

namespace {

const wchar_t kKeyText[] = L"0f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddeeff0";
// The same key in openssl's digit order (pairs swapped).
const char kOpensslKey[] = "f0e1d2c3b4a5968778695a4b3c2d1e0f00112233445566778899aabbccddeeff";
// Mask AES-NI (bit 57) and SSSE3 (bit 41, used by the vector-permute AES).
const char kMaskAesNi[] = "~0x200000200000000";
// The writer's LZMA settings, spelled for the 7z tool.
const char kSevenZipMethod[] = "-m0=LZMA:d=24:lc=3:lp=0:pb=2:fb=32:mf=bt4:mc=32:a=1";

std::string WorkDir(int argc, char** argv) {
  std::string base = argc > 1 ? argv[1] : (fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string());
  std::string pattern = base + "/sh_docformats_bench_XXXXXX";
  if (!mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return pattern;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

// Synthetic text for machines without a text corpus: made-up words with a
// skewed vocabulary, sentences and lines.
std::string SyntheticText(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> vocabulary;
  for (int i = 0; i < 20000; ++i) {
    std::string w;
    int len = 2 + static_cast<int>(rng() % 9);
    for (int j = 0; j < len; ++j) w += static_cast<char>('a' + rng() % 26);
    vocabulary.push_back(w);
  }
  std::string s;
  s.reserve(n + 64);
  int inSentence = 0;
  while (s.size() < n) {
    double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
    size_t index = static_cast<size_t>(std::pow(vocabulary.size(), u)) - 1;
    std::string word = vocabulary[std::min(index, vocabulary.size() - 1)];
    if (inSentence == 0) word[0] = static_cast<char>(word[0] - 32);
    s += word;
    if (++inSentence > 6 + static_cast<int>(rng() % 12)) {
      s += rng() % 5 ? ". " : ".\n";
      inSentence = 0;
    } else {
      s += rng() % 10 ? " " : ", ";
    }
  }
  s.resize(n);
  return s;
}

// Concatenates the files under `folder` whose names end in `suffix`, in
// sorted order, up to n bytes; empty when there are not enough.
std::string Corpus(const std::string& folder, const std::string& suffix, size_t n) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (it->is_regular_file(ec) && name.find(suffix) != std::string::npos) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  std::string s;
  for (const auto& p : files) {
    if (s.size() >= n) break;
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    s += ss.str();
  }
  if (s.size() < n) return {};
  s.resize(n);
  return s;
}

// Text: the machine's C headers, else synthetic text.
std::string TextDocument(size_t n, std::string* source) {
  std::string s = Corpus("/usr/include", ".h", n);
  if (!s.empty()) {
    *source = "C headers of /usr/include";
    return s;
  }
  *source = "synthetic text";
  return SyntheticText(n, 2);
}

// Binary: the machine's shared libraries, else synthetic records.
std::string BinaryDocument(size_t n, std::string* source) {
  std::string s = Corpus("/usr/lib/x86_64-linux-gnu", ".so", n);
  if (!s.empty()) {
    *source = "shared libraries of /usr/lib/x86_64-linux-gnu";
    return s;
  }
  *source = "synthetic records";
  std::mt19937 rng(7);
  while (s.size() < n) {
    uint32_t record[8] = {static_cast<uint32_t>(s.size()), static_cast<uint32_t>(rng() % 1000), 0,
                          static_cast<uint32_t>(rng()), 1, 2, static_cast<uint32_t>(rng() % 7), 0xFFFFFFFF};
    s.append(reinterpret_cast<char*>(record), sizeof(record));
  }
  s.resize(n);
  return s;
}

double Seconds(const std::function<void()>& work) {
  auto t0 = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double Best(int repeats, const std::function<void()>& work) {
  double best = 1e100;
  for (int i = 0; i < repeats; ++i) best = std::min(best, Seconds(work));
  return best;
}

struct ChildResult {
  int exitCode = -1;
  long maxRssKiB = 0;
  double wallSeconds = 0;
  double cpuSeconds = 0;  // user + system
};

ChildResult WaitChild(pid_t pid, std::chrono::steady_clock::time_point started) {
  ChildResult r;
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  r.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.maxRssKiB = usage.ru_maxrss;
  r.cpuSeconds = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                 usage.ru_stime.tv_usec / 1e6;
  return r;
}

// Runs argv (from PATH) with `env` added; stdout and stderr to /dev/null.
ChildResult Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  auto started = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    for (const auto& kv : env) putenv(const_cast<char*>(kv.c_str()));
    FILE* devnull = std::fopen("/dev/null", "w");
    if (devnull) {
      dup2(fileno(devnull), 1);
      dup2(fileno(devnull), 2);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return WaitChild(pid, started);
}

// Runs `work` in a child process (which shares the parent's memory as it
// was at the fork) and measures it.
ChildResult InChild(const std::function<bool()>& work) {
  auto started = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) _exit(work() ? 0 : 1);
  return WaitChild(pid, started);
}

long ChildPeakKiB(const std::function<bool()>& work) {
  ChildResult r = InChild(work);
  if (r.exitCode != 0) std::fprintf(stderr, "measured child failed\n");
  return r.maxRssKiB;
}

// The best wall and CPU times of `repeats` runs.
ChildResult BestChild(int repeats, const std::function<ChildResult()>& run) {
  ChildResult best;
  best.wallSeconds = best.cpuSeconds = 1e100;
  for (int i = 0; i < repeats; ++i) {
    ChildResult r = run();
    if (r.exitCode != 0) {
      std::fprintf(stderr, "FAILED: measured process\n");
      std::exit(1);
    }
    best.exitCode = 0;
    best.wallSeconds = std::min(best.wallSeconds, r.wallSeconds);
    best.cpuSeconds = std::min(best.cpuSeconds, r.cpuSeconds);
    best.maxRssKiB = std::max(best.maxRssKiB, r.maxRssKiB);
  }
  return best;
}

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "FAILED: %s\n", what);
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = WorkDir(argc, argv);
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const std::string sections = argc > 3 ? argv[3] : "aes,pack,mem";
  auto wanted = [&](const char* name) { return sections.find(name) != std::string::npos; };
  std::printf("work folder %s, best of %d\n\n", dir.c_str(), repeats);

  CAesFile aes;
  Check(SetFileKey(aes, kKeyText) == S_OK, "key");

  // 1. Container throughput.
  if (wanted("aes")) {
    const size_t size = 64u << 20;
    const std::string doc = RandomBytes(size, 1);
    const std::string plain = dir + "/plain", work = dir + "/work", container = dir + "/container",
                      decoded = dir + "/decoded", padded = dir + "/padded", ossl = dir + "/ossl";
    WriteFile(plain, doc);
    WriteFile(padded, doc);  // 64 MiB is a multiple of 16: openssl -nopad takes it as it is
    // Only EncodeFile is timed; the copy before it restores the plain file.
    double encode = 1e100;
    for (int i = 0; i < repeats; ++i) {
      fs::copy_file(plain, work, fs::copy_options::overwrite_existing);
      encode = std::min(encode, Seconds([&] { Check(aes.EncodeFile(W(work).c_str()) == 0, "EncodeFile"); }));
    }
    fs::rename(work, container);
    double decode = Best(repeats, [&] {
      Check(aes.DecodeFile(W(container).c_str(), W(decoded).c_str()) == 0, "DecodeFile");
    });
    auto opensslTime = [&](bool decrypt, bool masked) {
      std::vector<std::string> args = {"openssl", "enc", "-aes-256-ecb", "-nopad", "-K", kOpensslKey,
                                       "-in", decrypt ? container + ".payload" : padded, "-out", ossl};
      if (decrypt) args.insert(args.begin() + 2, "-d");
      std::vector<std::string> env;
      if (masked) env.push_back(std::string("OPENSSL_ia32cap=") + kMaskAesNi);
      return Best(repeats, [&] { Check(Spawn(args, env).exitCode == 0, "openssl enc"); });
    };
    {
      std::ifstream in(container, std::ios::binary);
      in.seekg(47);
      std::stringstream ss;
      ss << in.rdbuf();
      WriteFile(container + ".payload", ss.str());
    }
    double encMasked = opensslTime(false, true), encFull = opensslTime(false, false);
    double decMasked = opensslTime(true, true), decFull = opensslTime(true, false);
    auto mbps = [&](double s) { return size / s / 1e6; };
    std::printf("Container, 64 MiB document (file to file)\n");
    std::printf("  %-10s %9s %22s %22s\n", "", "ours MB/s", "openssl masked MB/s", "openssl AES-NI MB/s");
    std::printf("  %-10s %9.1f %14.1f (%.2fx) %14.1f (%.2fx)\n", "encode", mbps(encode), mbps(encMasked),
                encMasked / encode, mbps(encFull), encFull / encode);
    std::printf("  %-10s %9.1f %14.1f (%.2fx) %14.1f (%.2fx)\n", "decode", mbps(decode), mbps(decMasked),
                decMasked / decode, mbps(decFull), decFull / decode);
    std::printf("  ratio = ours throughput / openssl throughput; target >= 0.80 against masked\n\n");
    for (const auto& p : {plain, container, decoded, padded, ossl, container + ".payload"}) fs::remove(p);
  }

  // 2. Packing beside the 7z tool.
  if (wanted("pack")) {
    std::string textSource, binarySource;
    struct Doc {
      const char* name;
      std::string bytes;
    };
    std::vector<Doc> docs = {{"20 MB text", TextDocument(20000000, &textSource)},
                             {"10 MB binary", BinaryDocument(10000000, &binarySource)}};
    std::printf("Packing, LZMA level 5 (d=16M lc3 lp0 pb2 fb32 bt4), one thread\n");
    std::printf("  text from %s, binary from %s\n", textSource.c_str(), binarySource.c_str());
    std::printf("  %-13s %14s %14s %14s %11s %11s %9s\n", "", "wall s ours/7zz", "cpu s ours/7zz", "ratio wall/cpu",
                "ours bytes", "7zz bytes", "size diff");
    for (const Doc& d : docs) {
      const std::string source = dir + "/source.bin", ours = dir + "/ours.7z", theirs = dir + "/theirs.7z";
      WriteFile(source, d.bytes);
      ChildResult o = BestChild(repeats, [&] {
        return InChild([&] {
          return CompressBufferTo7z(W(ours).c_str(), L"source.bin", d.bytes.data(), d.bytes.size()) == 1;
        });
      });
      ChildResult t = BestChild(repeats, [&] {
        fs::remove(theirs);
        return Spawn({"7zz", "a", "-t7z", kSevenZipMethod, "-mmt=1", "-mhc=off", theirs, source});
      });
      double oursSize = static_cast<double>(fs::file_size(ours));
      double theirsSize = static_cast<double>(fs::file_size(theirs));
      std::printf("  %-13s %6.2f / %5.2f %6.2f / %5.2f %6.2f / %5.2f %11.0f %11.0f %+8.2f%%\n", d.name, o.wallSeconds,
                  t.wallSeconds, o.cpuSeconds, t.cpuSeconds, o.wallSeconds / t.wallSeconds, o.cpuSeconds / t.cpuSeconds,
                  oursSize, theirsSize, 100.0 * (oursSize - theirsSize) / theirsSize);
      for (const auto& p : {source, ours, theirs}) fs::remove(p);
    }
    std::printf("  ratio = our time / 7zz time; target <= 1.00, size within 0.5 %%\n\n");
  }

  // 3. Peak memory of packing and encrypting a 50 MB document.
  if (wanted("mem")) {
    std::string source50;
    const std::string doc = TextDocument(50000000, &source50);
    const std::string source = dir + "/doc50.txt", cache = dir + "/cache", theirs = dir + "/theirs50.7z";
    WriteFile(source, doc);
    long idle = ChildPeakKiB([] { return true; });
    long onDisk = ChildPeakKiB([&] {
      return CompressBufferTo7z(W(cache).c_str(), L"doc50.txt", doc.data(), doc.size()) == 1 &&
             aes.EncodeFile(W(cache).c_str()) == 0;
    });
    long inMemory = ChildPeakKiB([&] {
      AesFileBuffer archive;
      size_t length = 0;
      return CompressBufferTo7zInMemory(L"doc50.txt", doc.data(), doc.size(), &archive, &length) == 1 &&
             aes.EncodeBufferToFile(archive.get(), length, W(cache).c_str()) == 0;
    });
    ChildResult tool = Spawn({"7zz", "a", "-t7z", kSevenZipMethod, "-mmt=1", "-mhc=off", theirs, source});
    Check(tool.exitCode == 0, "7zz a 50 MB");
    std::printf("Peak memory, 50 MB document from %s (resident set of a child that holds it)\n",
                source50.c_str());
    std::printf("  child before work (document in memory)    %7.1f MB\n", idle / 1024.0);
    std::printf("  pack to cache file, then EncodeFile       %7.1f MB  (+%.1f MB)\n", onDisk / 1024.0,
                (onDisk - idle) / 1024.0);
    std::printf("  pack in memory, then EncodeBufferToFile   %7.1f MB  (+%.1f MB)\n", inMemory / 1024.0,
                (inMemory - idle) / 1024.0);
    std::printf("  7zz a (same settings, one thread)         %7.1f MB\n", tool.maxRssKiB / 1024.0);
    std::printf("  ratio of added memory to 7zz's peak: %.2f (file) %.2f (memory)\n",
                (onDisk - idle) / static_cast<double>(tool.maxRssKiB),
                (inMemory - idle) / static_cast<double>(tool.maxRssKiB));
  }
  fs::remove_all(dir);
  return 0;
}
