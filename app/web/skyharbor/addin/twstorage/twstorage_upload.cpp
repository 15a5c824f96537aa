// Upload start and completion (stand-in bodies until they land).
#include "twstorage.h"
#include "twstorage_stub.h"

HRESULT CTwStorage::OnUploadFile(IWebSvrOperator* op, void* context) { return AnswerNotBuilt(op, L"upload_file"); }

HRESULT CTwStorage::StartUpload(const wchar_t* user, const wchar_t* fileName, const wchar_t* fileId,
                                const wchar_t* parent, const wchar_t* tags, const wchar_t* description,
                                const wchar_t* localPath, int docLength, int* taskId, std::wstring* subcode,
                                int retry, BOOL show) {
  LogNotBuilt(L"StartUpload");
  return E_NOTIMPL;
}

HRESULT CTwStorage::RequestUploadServers(CCurlHelper* helper, const wchar_t* user, const wchar_t* parent,
                                         const wchar_t* fileName, int containerLength, const wchar_t* md5,
                                         std::wstring* urls, std::wstring* result) {
  return E_NOTIMPL;
}

void CTwStorage::MakeUrlVector(std::wstring* urls) {}

HRESULT CTwStorage::AddUploadToFileCache(CStorageTask* task) { return E_NOTIMPL; }

HRESULT CTwStorage::UploadTaskCallback(int event, void* user, int taskid, void* arg, const char* body, int length) {
  return E_NOTIMPL;
}

HRESULT CTwStorage::UploadLastStep(CStorageTask* task, const wchar_t* url, const char* body, int length,
                                   std::wstring* result) {
  return E_NOTIMPL;
}

HRESULT CTwStorage::RenameCacheFileToNewId(TiXmlElement* root, CStorageTask* task, wchar_t newId[50]) {
  return E_NOTIMPL;
}
