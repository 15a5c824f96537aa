// Document formats beside references doing the same work, measured in one
// run, our step and the reference's taking turns (A B, B A, A B, ...) so
// that a busy machine slows both alike and neither always goes first; each figure is the median of the per-turn
// ratios, of wall time and of CPU time (goals are judged on CPU time, which
// a shared machine disturbs less; on an idle one the two agree):
//  1. the container, 64 MiB file to file, beside OpenSSL in this process
//     doing the same work (EVP AES-256-ECB and EVP MD5 over the same bytes,
//     the same key, the same chunks, a temporary file renamed over the
//     target); the outputs must be identical. Once with the CPU's AES
//     instructions on both sides (goal >= 0.8 of OpenSSL's throughput) and
//     then in children with them masked on both sides (goal >= 0.9): our
//     engine without AES-NI (SKYHARBOR_NO_AESNI=1: AVX2 where the CPU has
//     it) beside OpenSSL's own choice without AES-NI (its vector-permute
//     code, OPENSSL_ia32cap masking AES-NI) and beside OpenSSL's table code
//     (masking SSSE3 too); and, for information, our table code beside
//     OpenSSL's table code;
//  2. packing a 20 MB text and a 10 MB binary document beside `7zz a` with
//     the same LZMA settings and one thread (goal: time <= 1.05x, archive
//     size within 0.5 %), with the two LZMA encoders there are to choose
//     from (LZMA SDK 9.22 and liblzma's raw LZMA1, the same settings, no end
//     marker) timed in the same turns;
//  3. peak memory of packing and encrypting a 50 MB document, beside the
//     peak of `7zz a` packing the same file.
// The last lines list every goal with its figure and "holds" or "misses".
//
// usage: docformats_bench [work folder] [repeats] [sections]
// The work folder defaults to /dev/shm (else the temporary folder) so that
// disk speed does not blur the CPU figures. Sections: any of "aes",
// "aes-masked", "pack", "mem" joined by commas (default: all). Repeats
// (turns per figure) default to 5.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "app/web/skyharbor/docformats/filekey.h"
#include "app/web/skyharbor/docformats/sevenzreader.h"
#include "app/web/skyharbor/docformats/sevenzwriter.h"
#include "app/web/skyharbor/docformats/aescipher.h"

extern "C" {
#include <lzma/LzmaEnc.h>
}

namespace fs = std::filesystem;

namespace {

const wchar_t kKeyText[] = L"0f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddeeff0";
// OPENSSL_ia32cap bits (CPUID leaf 1: EDX in bits 0-31, ECX in 32-63):
// AES-NI is ECX bit 25, SSSE3 (which OpenSSL's vector-permute AES needs)
// ECX bit 9. Masking AES-NI leaves OpenSSL its vector-permute code; masking
// both leaves its table code.
constexpr uint64_t kCapAesNi = uint64_t{1} << (32 + 25);
constexpr uint64_t kCapSsse3 = uint64_t{1} << (32 + 9);
// What the child's OpenSSL runs, for its lines and goals.
const char kReferenceEnv[] = "SH_DOCFORMATS_BENCH_REFERENCE";
// The writer's LZMA settings, spelled for the 7z tool.
const char kSevenZipMethod[] = "-m0=LZMA:d=24:lc=3:lp=0:pb=2:fb=32:mf=bt4:mc=32:a=1";
// Lines a child bench hands its goals up with.
const char kGoalTag[] = "goal-data\t";
constexpr size_t kChunk = size_t{1} << 18;  // the container's own chunk size

struct Goal {
  std::string what;
  double figure;
  double target;
  bool atLeast;  // the figure must reach the target (else stay at or below it)
  bool Holds() const { return atLeast ? figure >= target : figure <= target; }
};

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "FAILED: %s\n", what);
    std::exit(1);
  }
}

std::string WorkDir(const std::string& base) {
  std::string pattern = base + "/sh_docformats_bench_XXXXXX";
  Check(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  return pattern;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  Check(out.good(), "write a work file");
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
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

// Concatenates the files under `folder` whose names contain `suffix`, in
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
    s += ReadFile(p.string());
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

// Wall time and this thread's CPU time of one run of `work`.
struct Times {
  double wall = 0;
  double cpu = 0;
};

double ThreadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

Times Timed(const std::function<void()>& work) {
  double cpu0 = ThreadCpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  work();
  Times t;
  t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  t.cpu = ThreadCpuSeconds() - cpu0;
  return t;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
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

// Runs argv (from PATH) with `env` added. stdout goes to `stdoutFd` when it
// is not -1, else with stderr to /dev/null.
ChildResult Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}, int stdoutFd = -1) {
  auto started = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    for (const auto& kv : env) putenv(const_cast<char*>(kv.c_str()));
    int devnull = open("/dev/null", O_WRONLY);
    dup2(stdoutFd >= 0 ? stdoutFd : devnull, 1);
    if (stdoutFd < 0) dup2(devnull, 2);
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

ChildResult Measured(const ChildResult& r, const char* what) {
  Check(r.exitCode == 0, what);
  return r;
}

// ---------------------------------------------------------------------------
// 1. Container beside OpenSSL in this process

// A file written beside its target and renamed over it, as the container's
// own writes are.
class ReplaceFile {
 public:
  explicit ReplaceFile(const std::string& target) : m_target(target), m_temp(target + ".ref-tmp") {
    m_fd = open(m_temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Check(m_fd >= 0, "create a reference file");
  }
  void WriteAt(uint64_t offset, const void* data, size_t n) {
    Check(pwrite(m_fd, data, n, static_cast<off_t>(offset)) == static_cast<ssize_t>(n), "reference write");
  }
  void Commit() {
    Check(fsync(m_fd) == 0 && close(m_fd) == 0, "reference fsync");
    Check(rename(m_temp.c_str(), m_target.c_str()) == 0, "reference rename");
  }

 private:
  std::string m_target, m_temp;
  int m_fd;
};

void PutLe32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint32_t GetLe32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// OpenSSL's AES-256-ECB (no padding) in one direction and MD5, ready.
struct OpensslPipeline {
  OpensslPipeline(const unsigned char key[32], bool encrypt)
      : cipher(EVP_CIPHER_CTX_new()), md(EVP_MD_CTX_new()) {
    Check(EVP_CipherInit_ex(cipher, EVP_aes_256_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(cipher, 0) == 1 && EVP_DigestInit_ex(md, EVP_md5(), nullptr) == 1,
          "OpenSSL set-up");
  }
  ~OpensslPipeline() {
    EVP_MD_CTX_free(md);
    EVP_CIPHER_CTX_free(cipher);
  }
  EVP_CIPHER_CTX* cipher;
  EVP_MD_CTX* md;
};

// The working chunk, taken from the heap per call as the container takes
// its own: a buffer kept across calls measured up to a third faster or
// slower in the kernel's copies, which would favour one side.
struct ChunkBuffer {
  ChunkBuffer() : bytes(static_cast<unsigned char*>(std::malloc(kChunk))) { Check(bytes != nullptr, "malloc"); }
  ~ChunkBuffer() { std::free(bytes); }
  unsigned char* bytes;
};

// The container's encoding with OpenSSL: the file at path becomes a
// container, read, encrypted, hashed and written chunk by chunk.
void OpensslEncodeFile(const std::string& path, const unsigned char key[32]) {
  ChunkBuffer buffer;
  unsigned char* chunk = buffer.bytes;
  int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  Check(in >= 0 && fstat(in, &st) == 0, "open the reference's plain file");
  const uint32_t n = static_cast<uint32_t>(st.st_size), m = (n + 15) & ~15u;
  ReplaceFile out(path);
  OpensslPipeline ossl(key, true);
  EVP_CIPHER_CTX* cipher = ossl.cipher;
  EVP_MD_CTX* md = ossl.md;
  for (uint32_t done = 0; done < m;) {
    size_t length = std::min<size_t>(kChunk, m - done);
    size_t plain = std::min<size_t>(length, n - done);
    Check(read(in, chunk, plain) == static_cast<ssize_t>(plain), "reference read");
    std::memset(chunk + plain, 0, length - plain);
    int outLength = 0;
    EVP_EncryptUpdate(cipher, chunk, &outLength, chunk, static_cast<int>(length));
    EVP_DigestUpdate(md, chunk, length);
    out.WriteAt(47 + uint64_t{done}, chunk, length);
    done += static_cast<uint32_t>(length);
  }
  unsigned char header[47];
  std::memcpy(header, "Tarnwell_FileHeader", 19);
  PutLe32(header + 19, 1);
  unsigned int digestLength = 0;
  EVP_DigestFinal_ex(md, header + 23, &digestLength);
  PutLe32(header + 39, n);
  PutLe32(header + 43, m);
  out.WriteAt(0, header, sizeof(header));
  out.Commit();
  close(in);
}

// The container's decoding with OpenSSL: sizes checked, the payload hashed
// and decrypted chunk by chunk, the document written to dst once the digest
// has held.
void OpensslDecodeFile(const std::string& src, const std::string& dst, const unsigned char key[32]) {
  ChunkBuffer buffer;
  unsigned char* chunk = buffer.bytes;
  int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  unsigned char header[47];
  Check(in >= 0 && fstat(in, &st) == 0 && read(in, header, 47) == 47, "open the reference's container");
  const uint32_t n = GetLe32(header + 39), m = GetLe32(header + 43);
  Check(std::memcmp(header, "Tarnwell_FileHeader", 19) == 0 && GetLe32(header + 19) <= 1 &&
            uint64_t{m} + 47 == static_cast<uint64_t>(st.st_size) && m >= n && m % 16 == 0,
        "reference container header");
  ReplaceFile out(dst);
  OpensslPipeline ossl(key, false);
  EVP_CIPHER_CTX* cipher = ossl.cipher;
  EVP_MD_CTX* md = ossl.md;
  for (uint32_t done = 0; done < m;) {
    size_t length = std::min<size_t>(kChunk, m - done);
    Check(read(in, chunk, length) == static_cast<ssize_t>(length), "reference read");
    EVP_DigestUpdate(md, chunk, length);
    int outLength = 0;
    EVP_DecryptUpdate(cipher, chunk, &outLength, chunk, static_cast<int>(length));
    size_t plain = done < n ? std::min<size_t>(length, n - done) : 0;
    if (plain) out.WriteAt(done, chunk, plain);
    done += static_cast<uint32_t>(length);
  }
  unsigned char digest[16];
  unsigned int digestLength = 0;
  EVP_DigestFinal_ex(md, digest, &digestLength);
  Check(std::memcmp(digest, header + 23, 16) == 0, "reference digest");
  out.Commit();
  close(in);
}

std::vector<Goal> RunContainer(const std::string& dir, int repeats) {
  const bool masked = std::getenv("OPENSSL_ia32cap") != nullptr;
  const char* reference = std::getenv(kReferenceEnv);
  const std::string side = masked ? std::string("AES-NI masked, ") + (reference ? reference : "") : "AES-NI";
  const char* engine = aescipher::ActiveAesEngine().name;
  CAesFile aes;
  Check(SetFileKey(aes, kKeyText) == S_OK, "key");
  // The same key for OpenSSL: the login's text names the low digit of each
  // byte first.
  unsigned char key[32];
  for (int i = 0; i < 32; ++i) {
    auto digit = [](wchar_t c) { return std::stoi(std::string(1, static_cast<char>(c)), nullptr, 16); };
    key[i] = static_cast<unsigned char>(digit(kKeyText[2 * i]) | digit(kKeyText[2 * i + 1]) << 4);
  }

  const size_t size = 64u << 20;
  const std::string doc = RandomBytes(size, 1);
  const std::string plain = dir + "/plain", ours = dir + "/ours", theirs = dir + "/theirs",
                    oursOut = dir + "/ours.out", theirsOut = dir + "/theirs.out";
  WriteFile(plain, doc);
  // Each turn encodes and decodes once on each side; who goes first
  // alternates (A B B A ...), since the second runs on the page cache and
  // allocator state the first leaves behind.
  std::vector<Times> oursEnc, theirsEnc, oursDec, theirsDec;
  for (int i = 0; i < repeats; ++i) {
    // The copies restore the plain files; only the encodings are timed.
    fs::copy_file(plain, ours, fs::copy_options::overwrite_existing);
    fs::copy_file(plain, theirs, fs::copy_options::overwrite_existing);
    auto oursEncode = [&] {
      oursEnc.push_back(Timed([&] { Check(aes.EncodeFile(W(ours).c_str()) == AESFILE_S_OK, "EncodeFile"); }));
    };
    auto theirsEncode = [&] { theirsEnc.push_back(Timed([&] { OpensslEncodeFile(theirs, key); })); };
    auto oursDecode = [&] {
      oursDec.push_back(Timed([&] {
        Check(aes.DecodeFile(W(ours).c_str(), W(oursOut).c_str()) == AESFILE_S_OK, "DecodeFile");
      }));
    };
    auto theirsDecode = [&] {
      theirsDec.push_back(Timed([&] { OpensslDecodeFile(theirs, theirsOut, key); }));
    };
    if (i % 2 == 0) {
      oursEncode();
      theirsEncode();
      oursDecode();
      theirsDecode();
    } else {
      theirsEncode();
      oursEncode();
      theirsDecode();
      oursDecode();
    }
  }
  Check(ReadFile(ours) == ReadFile(theirs), "our container and OpenSSL's are identical");
  Check(ReadFile(oursOut) == doc && ReadFile(theirsOut) == doc, "both decodings give the document");

  // Throughput ratios (OpenSSL's time / ours), median over the turns.
  auto ratio = [](const std::vector<Times>& o, const std::vector<Times>& t, double Times::*what) {
    std::vector<double> r;
    for (size_t i = 0; i < o.size(); ++i) r.push_back(t[i].*what / o[i].*what);
    return Median(r);
  };
  auto mbps = [&](const std::vector<Times>& v) {
    double best = 1e100;
    for (const Times& t : v) best = std::min(best, t.wall);
    return size / best / 1e6;
  };
  std::printf("Container, 64 MiB file to file: ours (%s engine) beside OpenSSL EVP AES-256-ECB + MD5 (%s) in this "
              "process, %d turns each\n",
              engine, side.c_str(), repeats);
  std::printf("  %-8s %12s %14s %12s %12s\n", "", "ours MB/s", "OpenSSL MB/s", "ratio wall", "ratio cpu");
  const double encodeCpu = ratio(oursEnc, theirsEnc, &Times::cpu), decodeCpu = ratio(oursDec, theirsDec, &Times::cpu);
  std::printf("  %-8s %12.1f %14.1f %12.2f %12.2f\n", "encode", mbps(oursEnc), mbps(theirsEnc),
              ratio(oursEnc, theirsEnc, &Times::wall), encodeCpu);
  std::printf("  %-8s %12.1f %14.1f %12.2f %12.2f\n", "decode", mbps(oursDec), mbps(theirsDec),
              ratio(oursDec, theirsDec, &Times::wall), decodeCpu);
  std::printf("  outputs identical; MB/s from the best turn; ratios = OpenSSL time / our time, median of the\n"
              "  per-turn ratios of wall and of CPU time (the goal is judged on CPU time, which a busy machine\n"
              "  disturbs less)\n\n");
  for (const auto& p : {plain, ours, theirs, oursOut, theirsOut}) fs::remove(p);

  const double target = masked ? 0.9 : 0.8;
  return {{"container encode / OpenSSL, " + side + ", cpu", encodeCpu, target, true},
          {"container decode / OpenSSL, " + side + ", cpu", decodeCpu, target, true}};
}

// The container section again in a child with the AES instructions masked
// on both sides: `ours` is added to the child's environment, `mask` is
// OpenSSL's, `reference` names what OpenSSL then runs. Its goals come back
// tagged on its output and are kept when `keepGoals` is set.
std::vector<Goal> RunContainerMasked(const std::string& base, int repeats, const char* ours, uint64_t mask,
                                     const char* reference, bool keepGoals) {
  char maskText[32];
  std::snprintf(maskText, sizeof(maskText), "~0x%llx", static_cast<unsigned long long>(mask));
  int pipefd[2];
  Check(pipe2(pipefd, O_CLOEXEC) == 0, "pipe");
  pid_t pid = fork();
  if (pid == 0) {
    setenv("OPENSSL_ia32cap", maskText, 1);
    unsetenv("SKYHARBOR_AES_ENGINE");
    unsetenv("SKYHARBOR_NO_AESNI");
    putenv(const_cast<char*>(ours));
    setenv(kReferenceEnv, reference, 1);
    setenv("SH_DOCFORMATS_BENCH_CHILD", "1", 1);
    dup2(pipefd[1], 1);
    std::string r = std::to_string(repeats);
    execl("/proc/self/exe", "docformats_bench", base.c_str(), r.c_str(), "aes", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipefd[1]);
  std::string output;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof(buf))) > 0) output.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  Check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "masked container run");
  std::vector<Goal> goals;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(kGoalTag, 0) != 0) {
      std::printf("%s\n", line.c_str());
      continue;
    }
    std::istringstream fields(line.substr(sizeof(kGoalTag) - 1));
    Goal g;
    std::string figure, target, atLeast;
    std::getline(fields, g.what, '\t');
    std::getline(fields, figure, '\t');
    std::getline(fields, target, '\t');
    std::getline(fields, atLeast, '\t');
    g.figure = std::atof(figure.c_str());
    g.target = std::atof(target.c_str());
    g.atLeast = atLeast == "1";
    if (keepGoals) goals.push_back(g);
  }
  std::fflush(stdout);
  return goals;
}

// ---------------------------------------------------------------------------
// 2. Packing beside the 7z tool, with both LZMA encoders

// Both encoders take their memory from the writer's allocator (large
// tables on huge pages), so that they differ in their code only.
void* LiblzmaAlloc(void* opaque, size_t nmemb, size_t size) {
  return size && nmemb > SIZE_MAX / size ? nullptr : EncoderAlloc(opaque, nmemb * size);
}
void LiblzmaFree(void* opaque, void* address) { EncoderFree(opaque, address); }

struct StringOut {
  ISeqOutStream vt;
  std::string* bytes;
};
size_t StringOutWrite(void* p, const void* buf, size_t size) {
  static_cast<StringOut*>(p)->bytes->append(static_cast<const char*>(buf), size);
  return size;
}

// The raw LZMA stream of the LZMA SDK 9.22 encoder at its level-5 defaults.
bool SdkEncode(const std::string& doc, const std::string& outPath) {
  ISzAlloc alloc = {EncoderAlloc, EncoderFree};
  CLzmaEncHandle encoder = LzmaEnc_Create(&alloc);
  CLzmaEncProps props;
  LzmaEncProps_Init(&props);
  if (!encoder || LzmaEnc_SetProps(encoder, &props) != SZ_OK) return false;
  CMemoryInStream in;
  MemoryInStream_Init(&in, doc.data(), doc.size());
  std::string packed;
  StringOut out = {{StringOutWrite}, &packed};
  SRes res = LzmaEnc_Encode(encoder, &out.vt, &in.vt, nullptr, &alloc, &alloc);
  LzmaEnc_Destroy(encoder, &alloc, &alloc);
  WriteFile(outPath, packed);
  return res == SZ_OK;
}

// The raw LZMA1 stream of liblzma with the same settings and no end marker.
bool LiblzmaEncode(const std::string& doc, const std::string& outPath) {
  lzma_options_lzma opt = Lzma7zEncoderOptions();
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream s = LZMA_STREAM_INIT;
  const lzma_allocator allocator = {LiblzmaAlloc, LiblzmaFree, nullptr};
  s.allocator = &allocator;
  if (lzma_raw_encoder(&s, filters) != LZMA_OK) return false;
  // Drained in the steps the SDK's encoder writes in, appended as it does.
  std::string packed;
  std::vector<uint8_t> step(1 << 16);
  s.next_in = reinterpret_cast<const uint8_t*>(doc.data());
  s.avail_in = doc.size();
  lzma_ret r = LZMA_OK;
  while (r == LZMA_OK) {
    s.next_out = step.data();
    s.avail_out = step.size();
    r = lzma_code(&s, LZMA_FINISH);
    packed.append(reinterpret_cast<const char*>(step.data()), step.size() - s.avail_out);
  }
  lzma_end(&s);
  WriteFile(outPath, packed);
  return r == LZMA_STREAM_END;
}

std::vector<Goal> RunPacking(const std::string& dir, int repeats) {
  std::string textSource, binarySource;
  struct Doc {
    const char* name;
    std::string bytes;
  };
  std::vector<Doc> docs = {{"20 MB text", TextDocument(20000000, &textSource)},
                           {"10 MB binary", BinaryDocument(10000000, &binarySource)}};
  std::printf("Packing, LZMA d=16M lc3 lp0 pb2 fb32 bt4 mc32, one thread, %d turns each\n", repeats);
  std::printf("  text from %s, binary from %s\n", textSource.c_str(), binarySource.c_str());
  std::printf("  times are medians of the per-turn ratios to 7zz (wall / cpu; the goal is judged on cpu);\n"
              "  sizes in bytes\n");
  std::printf("  %-13s %-24s %9s %9s %9s %12s %10s\n", "", "", "best s", "wall/7zz", "cpu/7zz", "bytes", "vs 7zz");
  std::vector<Goal> goals;
  for (const Doc& d : docs) {
    const std::string source = dir + "/source.bin", ours = dir + "/ours.7z", theirs = dir + "/theirs.7z",
                      sdk = dir + "/sdk.lzma", xz = dir + "/liblzma.lzma";
    WriteFile(source, d.bytes);
    struct Row {
      const char* name;
      std::function<ChildResult()> run;
      std::string output;
      std::vector<ChildResult> turns = {};
    };
    std::vector<Row> rows = {
        {"7zz a -mmt=1 (reference)",
         [&] {
           fs::remove(theirs);
           return Spawn({"7zz", "a", "-t7z", kSevenZipMethod, "-mmt=1", "-mhc=off", theirs, source});
         },
         theirs},
        {"CompressBufferTo7z",
         [&] {
           return InChild([&] {
             return CompressBufferTo7z(W(ours).c_str(), L"source.bin", d.bytes.data(), d.bytes.size()) == 1;
           });
         },
         ours},
        {"  LZMA SDK 9.22 raw", [&] { return InChild([&] { return SdkEncode(d.bytes, sdk); }); }, sdk},
        {"  liblzma LZMA1 raw", [&] { return InChild([&] { return LiblzmaEncode(d.bytes, xz); }); }, xz},
    };
    // Every row once per turn, in reversed order every other turn.
    for (int i = 0; i < repeats; ++i) {
      for (size_t k = 0; k < rows.size(); ++k) {
        Row& row = rows[i % 2 == 0 ? k : rows.size() - 1 - k];
        row.turns.push_back(Measured(row.run(), row.name));
      }
    }
    Check(Spawn({"7zz", "t", ours}).exitCode == 0, "7zz t accepts our archive");
    {
      uint64_t length = ~uint64_t{0};
      Check(Extract7zToBuffer(W(ours).c_str(), nullptr, &length) == 1 && length == d.bytes.size(), "our reader");
      std::string back(length, '\0');
      Check(Extract7zToBuffer(W(ours).c_str(), reinterpret_cast<BYTE*>(back.data()), &length) == 1 && back == d.bytes,
            "round trip");
    }
    const double toolBytes = static_cast<double>(fs::file_size(theirs));
    for (Row& row : rows) {
      std::vector<double> wall, cpu;
      double best = 1e100;
      for (size_t i = 0; i < row.turns.size(); ++i) {
        wall.push_back(row.turns[i].wallSeconds / rows[0].turns[i].wallSeconds);
        cpu.push_back(row.turns[i].cpuSeconds / rows[0].turns[i].cpuSeconds);
        best = std::min(best, row.turns[i].wallSeconds);
      }
      const double bytes = static_cast<double>(fs::file_size(row.output));
      std::printf("  %-13s %-24s %9.2f %9.3f %9.3f %12.0f %+9.2f%%\n", d.name, row.name, best, Median(wall),
                  Median(cpu), bytes, 100.0 * (bytes - toolBytes) / toolBytes);
      if (&row == &rows[1]) {
        goals.push_back({std::string("packing ") + d.name + ", cpu time / 7zz one thread", Median(cpu), 1.05, false});
        goals.push_back({std::string("packing ") + d.name + ", archive size / 7zz's", bytes / toolBytes, 1.005, false});
      }
    }
    for (const auto& p : {source, ours, theirs, sdk, xz}) fs::remove(p);
  }
  std::printf("  (the raw streams lack the archive's 32-byte start header and its header)\n\n");
  return goals;
}

// ---------------------------------------------------------------------------
// 3. Peak memory

long ChildPeakKiB(const std::function<bool()>& work) {
  ChildResult r = InChild(work);
  if (r.exitCode != 0) std::fprintf(stderr, "measured child failed\n");
  return r.maxRssKiB;
}

void RunMemory(const std::string& dir) {
  CAesFile aes;
  Check(SetFileKey(aes, kKeyText) == S_OK, "key");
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
  std::printf("Peak memory, 50 MB document from %s (resident set of a child that holds it)\n", source50.c_str());
  std::printf("  child before work (document in memory)    %7.1f MB\n", idle / 1024.0);
  std::printf("  pack to cache file, then EncodeFile       %7.1f MB  (+%.1f MB)\n", onDisk / 1024.0,
              (onDisk - idle) / 1024.0);
  std::printf("  pack in memory, then EncodeBufferToFile   %7.1f MB  (+%.1f MB)\n", inMemory / 1024.0,
              (inMemory - idle) / 1024.0);
  std::printf("  7zz a (same settings, one thread)         %7.1f MB\n", tool.maxRssKiB / 1024.0);
  std::printf("  ratio of added memory to 7zz's peak: %.2f (file) %.2f (memory)\n\n",
              (onDisk - idle) / static_cast<double>(tool.maxRssKiB),
              (inMemory - idle) / static_cast<double>(tool.maxRssKiB));
  for (const auto& p : {source, cache, theirs}) fs::remove(p);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string base =
      argc > 1 ? argv[1] : (fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string());
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const std::string sections = argc > 3 ? argv[3] : "aes,aes-masked,pack,mem";
  const bool child = std::getenv("SH_DOCFORMATS_BENCH_CHILD") != nullptr;
  auto wanted = [&](const std::string& name) { return ("," + sections + ",").find("," + name + ",") != std::string::npos; };
  const std::string dir = WorkDir(base);
  if (!child) std::printf("work folder %s, %d turns per figure\n\n", dir.c_str(), repeats);
  std::fflush(stdout);

  std::vector<Goal> goals;
  auto add = [&](std::vector<Goal> more) { goals.insert(goals.end(), more.begin(), more.end()); };
  if (wanted("aes")) add(RunContainer(dir, repeats));
  if (wanted("aes-masked")) {
    char best[] = "SKYHARBOR_NO_AESNI=1", tables[] = "SKYHARBOR_AES_ENGINE=tables";
    add(RunContainerMasked(base, repeats, best, kCapAesNi, "its vector-permute code", true));
    add(RunContainerMasked(base, repeats, best, kCapAesNi | kCapSsse3, "its table code", true));
    // What a CPU with neither AES-NI nor AVX2 gets from each side.
    std::printf("For information, without a goal: our table code beside each of OpenSSL's\n");
    RunContainerMasked(base, repeats, tables, kCapAesNi, "its vector-permute code", false);
    RunContainerMasked(base, repeats, tables, kCapAesNi | kCapSsse3, "its table code", false);
  }
  if (wanted("pack")) add(RunPacking(dir, repeats));
  if (wanted("mem")) RunMemory(dir);
  fs::remove_all(dir);

  if (child) {
    for (const Goal& g : goals) std::printf("%s%s\t%g\t%g\t%d\n", kGoalTag, g.what.c_str(), g.figure, g.target, g.atLeast);
    return 0;
  }
  std::printf("Goals:\n");
  for (const Goal& g : goals) {
    std::printf("  %-74s goal %s %-5g  figure %.3f  %s\n", g.what.c_str(), g.atLeast ? ">=" : "<=", g.target, g.figure,
                g.Holds() ? "holds" : "misses");
  }
  return 0;
}
