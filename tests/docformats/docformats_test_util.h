// Helpers of the document-format tests: a private folder per test, file
// bytes, deterministic random data and running the reference tools (7zz,
// openssl, python3) without a shell.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/web/skyharbor/docformats/sevenzwriter.h"

namespace doctest {

inline std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

inline std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Compressible text: words from a small vocabulary.
inline std::string TextBytes(size_t n, uint32_t seed) {
  static const char* words[] = {"storage ", "harbor ", "document ", "upload ", "cache ", "key ",
                                "archive ", "report\n", "the ", "of ", "and ", "sky "};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) s += words[rng() % 12];
  s.resize(n);
  return s;
}

struct RunResult {
  int exitCode = -1;
  std::string output;  // stdout and stderr together
};

// Runs argv[0] from PATH with the given arguments; no shell is involved.
inline RunResult RunTool(const std::vector<std::string>& argv) {
  RunResult result;
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return result;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipefd[1], 1);
    dup2(pipefd[1], 2);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(pipefd[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof(buf))) > 0) result.output.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "sh_docformats_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    m_path = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
  const std::string& path() const { return m_path; }
  std::string operator/(const std::string& name) const { return m_path + "/" + name; }
  std::set<std::string> List() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(m_path)) names.insert(e.path().filename().string());
    return names;
  }

 private:
  std::string m_path;
};

// While alive, files this process writes cannot grow beyond `bytes`: the
// write that would cross the limit fails (EFBIG), as on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    m_oldHandler = signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &m_old);
    rlimit lim = m_old;
    lim.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &m_old);
    signal(SIGXFSZ, m_oldHandler);
  }

 private:
  rlimit m_old;
  sighandler_t m_oldHandler;
};

inline std::string SourceDir() { return SKYHARBOR_SOURCE_DIR "/tests/docformats"; }

// Output of Write7z into a string, with a fixed MTime.
class StringOutput : public I7zOutput {
 public:
  size_t Write(const void* data, size_t length) override {
    bytes.append(static_cast<const char*>(data), length);
    return length;
  }
  bool GetPosition(uint64_t* position) override {
    *position = bytes.size();
    return true;
  }
  bool WriteAt(uint64_t offset, const void* data, size_t length) override {
    if (offset + length > bytes.size()) return false;
    bytes.replace(offset, length, static_cast<const char*>(data), length);
    return true;
  }
  bool GetLastWriteTime(uint64_t* filetime) override {
    *filetime = 133000000000000000ull;
    return true;
  }
  std::string bytes;
};

}  // namespace doctest
