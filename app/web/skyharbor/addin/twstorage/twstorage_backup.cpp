// Version checks and backup copies. The file cache remembers the server's
// "Modified" of the version each cached container was made from; when the
// server's stamp has moved on, someone stored a newer version, and the local
// document is kept as a dated copy in the backup folder before anything can
// overwrite it, with a notice that tells the user where it lies.
//
// A notice must never name a copy that does not exist: the copy is written
// whole under a name that no earlier copy holds (a second conflict in the
// same second gets a counter), 0600 in a 0700 folder, and a copy that could
// not be written is logged and announced to nobody.
//
// The local document is dropped, cancelled or overwritten only once its copy
// is on the disk (file and folder flushed). When the copy cannot be written
// the check fails with STORAGE_E_BACKUP: the upload stays listed with its
// container and the next check tries the copy again. The backup folder must
// be a real folder, never a link, so a document cannot be led elsewhere.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/text.h"
#include "skyhaven/md5.h"
#include "skyhaven/skyhaven_hlp.h"
#include "skyhaven/writelog.h"
#include "twstorage.h"
#include "twstorage_tasklist.h"

namespace {

constexpr wchar_t kUploadCaption[] = L"上传文件";
constexpr wchar_t kUploadContent[] =
    L"<html><FONT size=2>文件“%s”在服务器已经有新的版本，所以NRV终止了上传任务。<br>"
    L"您正在保存的版本已经另存到了备份文件夹中。</FONT></html>";
constexpr wchar_t kDownloadCaption[] = L"下载文件";
constexpr wchar_t kDownloadContent[] =
    L"<html><FONT size=2>文件“%s”在服务器已经有新的版本，NRV为您打开了新版本，"
    L"您机器上的版本已经另存到了备份文件夹中。</FONT></html>";

// Room for the name parts: the whole file name must stay within the 255
// bytes a Linux file name may have, with the time and a counter added.
constexpr size_t kMaxExtBytes = 40;
constexpr size_t kMaxNameBytes = 255 - 48;

// The longest prefix of `text` whose UTF-8 form fits `bytes`.
std::wstring CutToUtf8Bytes(const std::wstring& text, size_t bytes) {
  size_t used = 0, n = 0;
  for (; n < text.size(); ++n) {
    const size_t len = WideToUtf8(std::wstring_view(&text[n], 1)).size();
    if (used + len > bytes) break;
    used += len;
  }
  return text.substr(0, n);
}

std::wstring Replace(const wchar_t* pattern, const std::wstring& value) {
  std::wstring text = pattern;
  const size_t pos = text.find(L"%s");
  if (pos != std::wstring::npos) text.replace(pos, 2, value);
  return text;
}

void PushConflictNotice(CTwStorage* self, bool upload, const wchar_t* fileName, const std::wstring& backupPath) {
  if (!self->m_spNetDiskTray) return;
  const std::wstring name = HtmlEscape(fileName ? fileName : L"");
  const std::string text = "type=1&popupmode=blend&showtime=36000000&caption=" +
                           UrlEncode(upload ? kUploadCaption : kDownloadCaption) + "&content=" +
                           UrlEncode(Replace(upload ? kUploadContent : kDownloadContent, name).c_str()) +
                           "&height=210&width=300&filelocal=" + UrlEncode(backupPath.c_str());
  self->m_spNetDiskTray->PushMessage(Utf8ToWide(text).c_str());
}

// Backup copy and notice; nothing is announced when no copy was written.
// False when the local document is not safe in a copy.
bool KeepLocalCopy(CTwStorage* self, bool upload, const wchar_t* fileName, const wchar_t* fileId) {
  const std::wstring folder = CTwStorage::GetBackupFolder();
  const std::wstring cachePath = self->m_strCacheDir + MD5String(fileId);
  const std::wstring backup = self->SaveBackupCopy(cachePath.c_str(), folder.c_str(), fileName);
  if (backup.empty()) return false;
  PushConflictNotice(self, upload, fileName, backup);
  return true;
}

// Why the backup folder cannot take a copy, or empty when it is a folder.
std::wstring BackupFolderFault(const std::wstring& folder) {
  if (folder.empty()) return L"no application data folder";
  std::string native = NativePath(folder);
  while (native.size() > 1 && native.back() == '/') native.pop_back();
  struct stat st {};
  if (::lstat(native.c_str(), &st) != 0) return Utf8ToWide(std::strerror(errno));
  if (S_ISLNK(st.st_mode)) return L"it is a link";
  if (!S_ISDIR(st.st_mode)) return L"it is not a folder";
  return std::wstring();
}

}  // namespace

int CTwStorage::CheckUploadVersion(const wchar_t* fileName, const wchar_t* fileId, std::wstring* serverModified) {
  std::wstring strModified;
  const HRESULT hr = QueryFileInfo(fileId, nullptr, &strModified, nullptr);
  if (serverModified) *serverModified = strModified;
  if (FAILED(hr)) {
    SH_LOG(9, L"%s", L"CHECK_COM:hr");
    return hr == -3 ? 0 : hr;  // -3: the server has no such file yet, a first save
  }
  const int nRet = LookupFileCache(fileId, strModified.c_str());
  if (nRet == -4) return KeepLocalCopy(this, true, fileName, fileId) ? -4 : STORAGE_E_BACKUP;
  return nRet == -3 ? 0 : nRet;
}

HRESULT CTwStorage::CheckDownloadVersion(const wchar_t* fileName, const wchar_t* fileId) {
  std::wstring strModified;
  HRESULT hr = QueryFileInfo(fileId, nullptr, &strModified, nullptr);
  if (FAILED(hr)) {
    SH_LOG(5, L"%s", L"ERROR_CHECK_COM:hr");
    return hr;
  }
  if (LookupFileCache(fileId, strModified.c_str()) != -4) return S_OK;

  const std::wstring strFileId = fileId ? fileId : L"";
  auto findTask = [&](int after) {
    CAutoLock lock(m_csTasks);
    for (const CStorageTask* task : m_vecTasks) {
      if (task->m_strFileId == strFileId && task->m_nTaskId > after) return task->m_nTaskId;
    }
    return -1;
  };
  // An upload waiting in tasklist.xml for the next login has its only copy
  // in the cache file the download is about to replace, as a running one.
  const bool bPending = HasPersistTaskForFile(this, fileId);
  if (findTask(-1) == -1 && !bPending) return S_OK;
  // Taken before the copy reads the container: a save written after it is
  // not in the copy and keeps its task.
  const int nSave = CurrentSave(strFileId);
  // Without its copy the edit keeps its upload and its container: the
  // download must not replace it.
  if (!KeepLocalCopy(this, false, fileName, fileId)) return STORAGE_E_BACKUP;
  // Every upload of the file, earlier saves too: none may go on over the
  // newer version.
  for (int nTaskId = findTask(-1); nTaskId != -1; nTaskId = findTask(nTaskId)) CancelTask(nTaskId, fileId);
  CStorageTask save;
  save.m_strFileId = strFileId;
  save.m_strFileName = fileName ? fileName : L"";
  save.m_strUserName = GetCurrentUser();
  save.m_nSave = nSave;
  if (HasPersistTaskForFile(this, fileId)) ForgetSave(save);
  return S_OK;
}

std::wstring CTwStorage::GetBackupFolder() {
  const std::wstring root = GetAppDataDir();
  if (root.empty()) return std::wstring();
  const std::wstring folder = root + L"/Tarnwell/suite6/backup/";
  CreateDir(folder.c_str());
  return folder;
}

std::wstring CTwStorage::SaveBackupCopy(const wchar_t* cachePath, const wchar_t* backupFolder,
                                        const wchar_t* fileName) {
  const SYSTEMTIME t = GetLocalTime();
  // Only the last part of the name: a "/" or "\" in it cannot lead out of
  // the backup folder.
  std::wstring strName = fileName ? fileName : L"";
  const size_t slash = strName.find_last_of(L"/\\");
  if (slash != std::wstring::npos) strName.erase(0, slash + 1);
  std::wstring strBase = strName, strExt;
  const size_t dot = strName.rfind(L'.');
  if (dot != std::wstring::npos) {
    strBase = strName.substr(0, dot);
    strExt = CutToUtf8Bytes(strName.substr(dot), kMaxExtBytes);
  }
  strBase = CutToUtf8Bytes(strBase, kMaxNameBytes - WideToUtf8(strExt).size());
  const std::wstring strFolder = backupFolder ? backupFolder : L"";
  const std::wstring strStem = strFolder + strBase + L"(" + std::to_wstring(t.wMonth) + L"月" +
                               std::to_wstring(t.wDay) + L"日" + std::to_wstring(t.wHour) + L"时" +
                               std::to_wstring(t.wMinute) + L"分" + std::to_wstring(t.wSecond) + L"秒)";

  const wchar_t* szName = fileName ? fileName : L"";
  const std::wstring strFault = BackupFolderFault(strFolder);
  if (!strFault.empty()) {
    SH_LOG(4, L"Backup of '%s' not written: the backup folder %s cannot take it: %s", szName, strFolder.c_str(),
           strFault.c_str());
    return std::wstring();
  }
  unsigned length = 0;
  AesFileBuffer document = DecodeCacheFileToMemory(cachePath, &length);
  if (!document) {
    SH_LOG(4, L"Backup of '%s' not written: the cached copy could not be read", szName);
    return std::wstring();
  }
  const std::string_view bytes(reinterpret_cast<const char*>(document.get()), length);
  std::wstring strPath;
  int nErr = 0;
  for (int n = 1; n <= 1000; ++n) {
    strPath = strStem + (n > 1 ? L"(" + std::to_wstring(n) + L")" : L"") + strExt;
    if (WriteFileExclusive(strPath, bytes, 0600)) {
      SH_LOG(9, L"File '%s' Have Save To '%s'", szName, strPath.c_str());
      return strPath;
    }
    nErr = errno;
    if (GetLastError() != ERROR_FILE_EXISTS) break;
  }
  SH_LOG(4, L"Backup of '%s' not written to '%s': %s", szName, strPath.c_str(),
         Utf8ToWide(std::strerror(nErr)).c_str());
  return std::wstring();
}
