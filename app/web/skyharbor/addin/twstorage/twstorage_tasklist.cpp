// The persisted task list, tasklist.xml (stand-in bodies until they land).
#include "twstorage.h"
#include "twstorage_stub.h"

void CTwStorage::LoadTaskList() {}

HRESULT CTwStorage::AddPersistTask(const wchar_t* user, const wchar_t* fileId, const wchar_t* fileName,
                                   const wchar_t* parent, const wchar_t* tags, const wchar_t* description,
                                   const wchar_t* localPath, int docLength, BOOL show) {
  return E_NOTIMPL;
}

TiXmlElement* CTwStorage::FindTaskElement(TiXmlElement* userElement, const wchar_t* fileId) { return nullptr; }

HRESULT CTwStorage::DeletePersistTask(const wchar_t* user, const wchar_t* fileId) { return E_NOTIMPL; }

HRESULT CTwStorage::DeleteUserPersistTasks(const wchar_t* user) { return E_NOTIMPL; }

HRESULT CTwStorage::ResumePersistTasks() { return S_OK; }
