/*
 * Works out the per-user folders and the service port from environment variables, with the home
 * folder or /tmp as fallback. Paths are built as narrow strings and widened on return. Results are
 * not cached: each call reads the environment again, and asking for the user data or runtime
 * folder also creates it when missing. An empty path means there is no usable folder.
 */
#include "platform/folders.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "platform/text.h"

namespace {

constexpr int kDefaultPort = 3888;

// An empty variable counts as unset.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// XDG variables only count when they hold an absolute path.
std::string XdgEnv(const char* name) {
  std::string v = Env(name);
  return !v.empty() && v[0] == '/' ? v : std::string();
}

std::string HomeDir() {
  std::string home = Env("HOME");
  if (!home.empty()) return home;
  // The strings that pw points at live in this buffer, so pw_dir is copied into the returned
  // string before the buffer goes away.
  std::vector<char> buffer(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return std::string();
}

// Stops at one character, so "/" stays the root.
std::string StripTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// mkdir -p; new levels get `mode`.
bool MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return false;
  // Starting at 1 skips the root slash. For "/a/b" the loop makes "/a" at pos 2 and "/a/b" at pos
  // 4, the end.
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos < path.size() && path[pos] != '/') continue;
    const std::string part = path.substr(0, pos);
    // EEXIST also arises when a plain file has that name; the stat below settles whether the full
    // path is a folder.
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string UserDataDirNative() {
  std::string dir = Env("SKYHARBOR_USER_DIR");
  if (dir.empty()) {
    std::string xdg = XdgEnv("XDG_DATA_HOME");
    if (!xdg.empty()) {
      dir = xdg + "/skyharbor";
    } else {
      std::string home = HomeDir();
      if (home.empty()) return std::string();
      dir = home + "/.local/share/skyharbor";
    }
  }
  dir = StripTrailingSlashes(dir);
  return MakeDirs(dir, 0700) ? dir : std::string();
}

}  // namespace

int _qmx_GetUserDirInfo(int kind, int flags, wchar_t* buffer, int size) {
  if (kind != 1 || buffer == nullptr || size <= 0) return 1;
  buffer[0] = L'\0';
  const std::wstring dir = GetUserDataDir();
  if (dir.empty()) return 2;
  // `size` counts the NUL, so a path of 10 characters needs 11. When it does not fit, the buffer
  // keeps the empty string set above.
  if (dir.size() + 1 > static_cast<size_t>(size)) return 3;
  std::wmemcpy(buffer, dir.c_str(), dir.size() + 1);
  return 0;
}

std::wstring GetUserDataDir() { return Utf8ToWide(UserDataDirNative()); }

// Unlike GetUserDataDir, this creates no folder and appends no "skyharbor".
std::wstring GetAppDataDir() {
  std::string dir = Env("SKYHARBOR_APPDATA_DIR");
  if (dir.empty()) dir = XdgEnv("XDG_DATA_HOME");
  if (dir.empty()) {
    std::string home = HomeDir();
    if (home.empty()) return std::wstring();
    dir = home + "/.local/share";
  }
  return Utf8ToWide(StripTrailingSlashes(dir));
}

namespace {

std::string RuntimeDirPath() {
  std::string dir = Env("SKYHARBOR_RUNTIME_DIR");
  if (dir.empty()) {
    std::string xdg = XdgEnv("XDG_RUNTIME_DIR");
    dir = !xdg.empty() ? xdg + "/skyharbor" : "/tmp/skyharbor-" + std::to_string(geteuid());
  }
  return StripTrailingSlashes(dir);
}

// Why `dir` is no safe runtime folder; empty when it is one.
std::string RuntimeDirFault(const std::string& dir) {
  if (!MakeDirs(dir, 0700)) return "the runtime folder " + dir + " cannot be made";
  // Another user could plant this folder (in /tmp above all) to see or
  // fake our locks: only a real folder of ours that nobody else can write
  // into is used. O_NOFOLLOW refuses a symbolic link in its place.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return "the runtime folder " + dir + " cannot be opened (a symbolic link or no folder)";
  struct stat st;
  // Type, owner and mode are read from the opened descriptor, not the path, so they all describe
  // the same folder.
  bool ok = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (!ok || !S_ISDIR(st.st_mode)) return "the runtime folder " + dir + " is no folder";
  if (st.st_uid != geteuid()) {
    return "the runtime folder " + dir + " belongs to uid " + std::to_string(st.st_uid) + ", not to this user (uid " +
           std::to_string(geteuid()) + ")";
  }
  // 022 holds the write bits of group and others: 0755 passes, 0775 is refused.
  if ((st.st_mode & 022) != 0) return "the runtime folder " + dir + " can be written by other users";
  return std::string();
}

}  // namespace

std::wstring GetRuntimeDir() {
  std::string dir = RuntimeDirPath();
  return RuntimeDirFault(dir).empty() ? Utf8ToWide(dir) : std::wstring();
}

std::string RuntimeDirProblem() { return RuntimeDirFault(RuntimeDirPath()); }

std::wstring GetModuleFileName() {
  std::vector<char> buffer(4096);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::wstring();
    // readlink adds no NUL and cuts a long path silently, so a result that fills the buffer may be
    // incomplete; the buffer is doubled and the link read again.
    if (static_cast<size_t>(n) < buffer.size()) return Utf8ToWide(std::string_view(buffer.data(), n));
    buffer.resize(buffer.size() * 2);
  }
}

int GetServicePort() {
  const std::string v = Env("SKYHARBOR_PORT");
  // Five digits make at most 99999, so port cannot overflow. "70000" passes the loop and then
  // falls back to the default in the range check.
  if (v.empty() || v.size() > 5) return kDefaultPort;
  int port = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return kDefaultPort;
    port = port * 10 + (c - '0');
  }
  return port >= 1 && port <= 65535 ? port : kDefaultPort;
}

std::wstring ToNativePath(std::wstring path) {
  std::replace(path.begin(), path.end(), L'\\', L'/');
  return path;
}

std::wstring ToDesignPath(std::wstring path) {
  std::replace(path.begin(), path.end(), L'/', L'\\');
  return path;
}
