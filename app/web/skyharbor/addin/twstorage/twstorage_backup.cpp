// Version conflicts and backup copies (stand-in bodies until they land).
#include "twstorage.h"
#include "twstorage_stub.h"

int CTwStorage::CheckUploadVersion(const wchar_t* fileName, const wchar_t* fileId) { return E_NOTIMPL; }

HRESULT CTwStorage::CheckDownloadVersion(const wchar_t* fileName, const wchar_t* fileId) { return E_NOTIMPL; }

std::wstring CTwStorage::GetBackupFolder() { return std::wstring(); }

std::wstring CTwStorage::SaveBackupCopy(const wchar_t* cachePath, const wchar_t* backupFolder,
                                        const wchar_t* fileName) {
  return std::wstring();
}
