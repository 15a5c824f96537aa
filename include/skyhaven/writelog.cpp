/*
 * Filters, formats and appends log lines, with one process-wide state holding name, path, level
 * and flags. LoadLogConfig reads the ini file and hands its values to InitLog, which can put the
 * date into the path and delete old files beside it. WriteLog then reads that state, builds the
 * whole line in memory and takes the lock only for the append. Set-up takes no lock, so it has to
 * come before other threads log.
 */
#include "skyhaven/writelog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdarg>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/named_objects.h"
#include "platform/profile.h"
#include "platform/text.h"
#include "platform/wformat.h"
#include "skyhaven/skyhaven_hlp.h"

namespace {

constexpr size_t kMaxMessage = 1023;
constexpr size_t kMaxLine = 1099;
// Indexed by level 0 to 9, so it needs ten letters: level 4 shows I, level 5 W and level 9 T.
constexpr wchar_t kLevelLetters[] = L"ENNNIWNRNT";
constexpr int kFlagDateStamp = 1;

// Set at start-up before other threads exist, then only read; the level is
// atomic because tests change it while workers may be logging.
struct LogState {
  std::wstring name;
  std::wstring path;
  std::atomic<int> level{4};
  int flags = 0;
};

LogState& State() {
  // Never freed, so code that logs while the process shuts down still finds it.
  static LogState* state = [] {
    auto* s = new LogState;
    std::wstring module = GetModuleFileName();
    s->name = std::filesystem::path(module).filename().wstring();
    s->path = module + L".log";
    return s;
  }();
  return *state;
}

// Serialises lines of every thread and process that log under this name.
// Without a runtime folder only the threads of this process are serialised.
class LogLock {
 public:
  LogLock() {
    static NamedMutex* mutex = NamedMutex::Create(L"_#_LogFile_Z_MutxName_#_", false).release();
    static std::recursive_mutex local;
    m_named = mutex;
    if (m_named) {
      m_named->Wait();
    } else {
      local.lock();
      m_local = &local;
    }
  }
  ~LogLock() {
    if (m_named) m_named->ReleaseMutex();
    if (m_local) m_local->unlock();
  }

 private:
  NamedMutex* m_named = nullptr;
  std::recursive_mutex* m_local = nullptr;
};

wchar_t LevelLetter(int level) { return (level >= 0 && level <= 9) ? kLevelLetters[level] : L'N'; }

// Creation time where the file system records it, else the last change.
bool FileBirthTime(const std::string& path, int64_t* seconds) {
  struct statx stx;
  // A symbolic link is examined itself rather than its target, so the regular-file test below
  // turns it down and the clean-up leaves it alone.
  if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME | STATX_TYPE, &stx) != 0) return false;
  if (!S_ISREG(stx.stx_mode)) return false;
  *seconds = (stx.stx_mask & STATX_BTIME) ? stx.stx_btime.tv_sec : stx.stx_mtime.tv_sec;
  return true;
}

void DateStampAndClean(int keepDays) {
  LogState& st = State();
  SYSTEMTIME now = GetLocalTime();
  std::filesystem::path p(st.path);
  std::wstring folder = p.has_parent_path() ? p.parent_path().wstring() + L"/" : std::wstring();
  std::wstring base = p.stem().wstring();
  std::wstring ext = p.extension().wstring();
  // The date goes between stem and extension: skyharbor.log becomes skyharbor_ plus year, month
  // and day, then .log. It is taken at this call, not per line.
  st.path = FormatW(L"%s%s%s_%d_%02d_%02d%s", L"", folder.c_str(), base.c_str(), now.wYear, now.wMonth, now.wDay,
                    ext.c_str());

  if (!folder.empty() && chdir(NativePath(folder).c_str()) != 0) {
    // Only the current folder is lost; logging goes on with full paths.
  }
  if (keepDays == -1 || folder.empty()) return;

  int64_t nowSec = GetUnixTime();
  int64_t keep = static_cast<int64_t>(keepDays) * 86400;  // |keepDays| <= INT_MAX: no overflow in 64 bits
  // With keepDays 3 the cutoff lies 259200 seconds back; a file born exactly then stays.
  int64_t cutoff = nowSec - keep;
  std::error_code ec;
  // With the error code passed, a folder that cannot be opened gives an empty loop instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(NativePath(folder), ec)) {
    int64_t born = 0;
    if (!FileBirthTime(entry.path().string(), &born)) continue;
    if (born < cutoff) unlink(entry.path().c_str());
  }
}

}  // namespace

// A null name or path keeps the current one. The path must be stored before the stamping, which
// rewrites it in place.
int InitLog(const wchar_t* name, const wchar_t* path, int level, int flags, int keepDays) {
  LogState& st = State();
  if (name) st.name = name;
  if (path) st.path = path;
  st.level = level;
  st.flags = flags;
  if (flags & kFlagDateStamp) DateStampAndClean(keepDays);
  return 0;
}

int SetLogLevel(int level) {
  State().level = level;
  return 0;
}

int SetLogFlags(int flags, int keepDays) {
  State().flags = flags;
  if (flags & kFlagDateStamp) DateStampAndClean(keepDays);
  return 0;
}

int GetLogLevel() { return State().level; }
const wchar_t* GetLogFilePath() { return State().path.c_str(); }

void LoadLogConfig() {
  wchar_t buffer[260] = {};
  if (_qmx_GetUserDirInfo(1, 0, buffer, 260) != 0) return;
  std::wstring userDir = buffer;
  std::wstring config = userDir + L"/root/shcfg.ini";
  // Without a LogLevel entry the level is -1, which silences every message of level 0 or above.
  int level = GetPrivateProfileIntW(L"Skyharbor", L"LogLevel", -1, config);
  int keepDays = GetPrivateProfileIntW(L"Skyharbor", L"LogSaveDate", 3, config);
  // The trailing slash matters: CreateDir makes only what stands before the last one, here the log
  // folder itself.
  std::wstring logDir = userDir + L"/log/";
  CreateDir(logDir.c_str());
  chmod(NativePath(logDir).c_str(), 0700);
  std::wstring logPath = logDir + L"skyharbor.log";
  // The lowest bit of the flags is kFlagDateStamp, so this call also dates the path and runs the
  // clean-up.
  InitLog(L"Skyharbor", logPath.c_str(), level, 0x10000001, keepDays);
}

void WriteLog(int level, const char* sourceFile, int line, const wchar_t* format, ...) {
  LogState& st = State();
  // Read once, so the filter and the line layout agree even if another thread changes the level
  // meanwhile.
  int configured = st.level;
  if (level > configured) return;

  va_list args;
  va_start(args, format);
  std::wstring message = format ? VFormatW(format, args) : std::wstring();
  va_end(args);
  if (message.size() > kMaxMessage) message.resize(kMaxMessage);

  SYSTEMTIME t = GetLocalTime();
  auto build = [&](const std::wstring& msg) {
    if (configured > 4) {
      std::wstring src = Utf8ToWide(sourceFile ? sourceFile : "");
      return FormatW(L"%d/%02d/%02d %02d:%02d:%02d \t%c \t%s \t%s \t%s(%d)\r\n", t.wYear, t.wMonth, t.wDay, t.wHour,
                     t.wMinute, t.wSecond, LevelLetter(level), st.name.c_str(), msg.c_str(), src.c_str(), line);
    }
    return FormatW(L"%d/%02d/%02d %02d:%02d:%02d \t%c \t%s \t%s\r\n", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                   t.wSecond, LevelLetter(level), st.name.c_str(), msg.c_str());
  };
  std::wstring text = build(message);
  if (text.size() > kMaxLine) {
    // Cut the message rather than the line, so every line keeps its CR LF
    // and the next one starts on a line of its own.
    size_t over = text.size() - kMaxLine;
    // A 1023-character message in a line of 1150 is 51 over: cut to 972, it gives a line of
    // exactly 1099.
    message.resize(message.size() > over ? message.size() - over : 0);
    text = build(message);
    // Reached when the name or source path alone is too long: 1097 characters stay and CR LF fills
    // the last two.
    if (text.size() > kMaxLine) text.replace(kMaxLine - 2, std::wstring::npos, L"\r\n");
  }
  std::string bytes = WideToUtf16LE(text);

  // Held until the function returns, so the append finishes before another writer starts. The time
  // was taken earlier, so neighbouring lines may stand slightly out of time order.
  LogLock lock;
  AppendFileBytes(st.path, bytes, 0600);
}
