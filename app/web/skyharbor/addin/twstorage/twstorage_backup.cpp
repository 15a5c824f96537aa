// Version conflicts and backup copies (stand-in bodies until they land).
#include "twstorage.h"
#include "twstorage_stub.h"

int CTwStorage::CheckUploadVersion(const wchar_t* fileName, const wchar_t* fileId) { return E_NOTIMPL; }

// Until the backups land: the server is asked, nothing is kept aside.
HRESULT CTwStorage::CheckDownloadVersion(const wchar_t* fileName, const wchar_t* fileId) {
  std::wstring strModified;
  const HRESULT hr = QueryFileInfo(fileId, nullptr, &strModified, nullptr);
  return FAILED(hr) ? hr : S_OK;
}

std::wstring CTwStorage::GetBackupFolder() { return std::wstring(); }

std::wstring CTwStorage::SaveBackupCopy(const wchar_t* cachePath, const wchar_t* backupFolder,
                                        const wchar_t* fileName) {
  return std::wstring();
}
