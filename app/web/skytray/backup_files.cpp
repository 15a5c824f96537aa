#include "app/web/skytray/backup_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/folders.h"

namespace {

class Fd {
 public:
  explicit Fd(int fd) : m_fd(fd) {}
  ~Fd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return m_fd; }

 private:
  int m_fd;
};

}  // namespace

std::wstring BackupFolder() {
  const std::wstring appData = GetAppDataDir();
  if (appData.empty()) return std::wstring();
  std::wstring folder = appData;
  if (folder.back() != L'/') folder += L'/';
  return folder + L"Tarnwell/suite6/backup/";
}

TDiscardResult DiscardBackupFile(const std::wstring& folder, const std::wstring& path) {
  if (folder.empty() || path.empty() || path.find(L'\0') != std::wstring::npos ||
      folder.find(L'\0') != std::wstring::npos) {
    return TDiscardResult::Refused;
  }
  const size_t slash = path.rfind(L'/');
  if (slash == std::wstring::npos) return TDiscardResult::Refused;
  const std::wstring name = path.substr(slash + 1);
  std::wstring dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == L'/') dir.pop_back();
  if (name.empty() || name == L"." || name == L"..") return TDiscardResult::Refused;

  // The folder the path names must be the backup folder itself, whatever
  // its spelling ("backup//", a linked parent): compare the two opened
  // folders, neither opened through a link at its last step.
  // Without the closing '/': a trailing slash would follow a link.
  std::wstring base = folder;
  while (base.size() > 1 && base.back() == L'/') base.pop_back();
  Fd backup(::open(NativePath(base).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (backup.get() < 0) return TDiscardResult::Refused;
  Fd named(::open(NativePath(dir.empty() ? L"/" : dir).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (named.get() < 0) return TDiscardResult::Refused;
  struct stat a{}, b{};
  if (::fstat(backup.get(), &a) != 0 || ::fstat(named.get(), &b) != 0) return TDiscardResult::Refused;
  if (a.st_dev != b.st_dev || a.st_ino != b.st_ino) return TDiscardResult::Refused;

  const std::string leaf = NativePath(name);
  struct stat st{};
  if (::fstatat(backup.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return TDiscardResult::Refused;
  if (!S_ISREG(st.st_mode)) return TDiscardResult::Refused;
  // Should the entry be swapped meanwhile, unlinkat still removes only an
  // entry of the backup folder (a link itself, never its target) and
  // refuses a folder.
  return ::unlinkat(backup.get(), leaf.c_str(), 0) == 0 ? TDiscardResult::Deleted : TDiscardResult::Failed;
}
