// Download pipeline and file reading (stand-in bodies until they land).
#include "cachedecode.h"
#include "twstorage.h"
#include "twstorage_stub.h"

HRESULT CTwStorage::OnDownloadFile(IWebSvrOperator* op, void* context) {
  return AnswerNotBuilt(op, L"download_file");
}

HRESULT CTwStorage::OnGetFile(IWebSvrOperator* op, void* context) { return AnswerNotBuilt(op, L"get_file"); }

HRESULT CTwStorage::QueryFileInfo(const wchar_t* fileId, int* size, std::wstring* modified, std::wstring* urls) {
  return E_NOTIMPL;
}

int CTwStorage::LookupFileCache(const wchar_t* fileId, const wchar_t* modified) { return E_NOTIMPL; }

HRESULT CTwStorage::DownloadTaskCallback(int event, void* user, int taskid, void* arg, const char* body,
                                         int length) {
  return E_NOTIMPL;
}

std::wstring CTwStorage::ResolveDefaultText(const wchar_t* text, std::wstring* stored) {
  if (stored) stored->clear();
  return text ? text : L"";
}

AesFileBuffer CTwStorage::DecodeCacheFileToMemory(const wchar_t* path, unsigned* length) {
  return ::DecodeCacheFileToMemory(m_aesFile, path, length);
}
