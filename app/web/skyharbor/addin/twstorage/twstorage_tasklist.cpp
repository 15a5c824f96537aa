// The persisted task list, tasklist.xml: every upload that the upload route
// has packed into the cache folder, per user, until it has completed or was
// cancelled, so that a PRIVATE login can start it again after a restart.
//
// The file is the only record of a pending upload, so it is never lost to a
// crash or a bad byte: saves replace it atomically, a file that cannot be
// read is moved aside (never overwritten by the next save), and user names
// that are no XML names get element names that read back (see
// twstorage_tasklist.h). The cached container of a task is always the cache
// folder plus MD5String(fileid); the stored "local" attribute is written
// for readers of the format but never trusted for a path.
//
// One file id has one container and one listed task, so two saves of one
// document share them: the later save's route writes the container and
// takes over the task. Each save gets a number when its container is
// written; an upload remembers the number of the bytes it sends. The
// task-list lock guards these numbers, the writing of a container and every
// removal of a listed task, so an upload's completion or cancel removes the
// task and moves the container only while they still hold its own save.
#include "twstorage_tasklist.h"

#include <tinyxml.h>

#include <cstdio>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/text.h"
#include "skyhaven/md5.h"
#include "skyhaven/skyhaven_hlp.h"
#include "skyhaven/writelog.h"
#include "twstorage.h"

namespace {

constexpr char kRootName[] = "usertasks";
constexpr char kTaskName[] = "task";
constexpr char kUserAttr[] = "name";

bool IsNameStart(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80; }
bool IsNameChar(unsigned char c) {
  return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':';
}

std::string LegacyElementName(const std::wstring& user) {
  std::wstring name = user;
  for (wchar_t& c : name) {
    if (c == L'@') c = L'_';
  }
  return WideToUtf8(name);
}

std::wstring TaskListPath(const CTwStorage* self) { return self->m_strCacheDir + L"tasklist.xml"; }

// The container of a task; the file id only goes through the digest, so no
// file id can name another path.
std::wstring TaskLocalPath(const CTwStorage* self, const char* fileId) {
  return self->m_strCacheDir + MD5String(Utf8ToWide(fileId ? fileId : "").c_str());
}

TiXmlElement* FindUserElement(TiXmlElement* root, const std::wstring& user) {
  if (!root) return nullptr;
  for (TiXmlElement* e = root->FirstChildElement(); e; e = e->NextSiblingElement()) {
    if (IsTaskListUserElement(e, user)) return e;
  }
  return nullptr;
}

// Every change of the list ends in a save, so the file cache's pinned set
// follows the document here: a pending upload's container is never evicted.
bool SaveTaskList(CTwStorage* self) {
  self->SyncCachePins();
  TiXmlPrinter printer;
  self->m_xmlTaskList.Accept(&printer);
  return WriteFileAtomic(TaskListPath(self), std::string_view(printer.CStr(), printer.Size()), 0600);
}

std::wstring AttrText(const TiXmlElement* e, const char* name) {
  const char* value = e->Attribute(name);
  return value ? Utf8ToWide(value) : std::wstring();
}

// Attribute value or null when absent, as the upload start expects.
struct OptionalAttr {
  OptionalAttr(const TiXmlElement* e, const char* name) : present(e->Attribute(name) != nullptr) {
    if (present) text = Utf8ToWide(e->Attribute(name));
  }
  const wchar_t* get() const { return present ? text.c_str() : nullptr; }
  bool present;
  std::wstring text;
};

// Reads tasklist.xml into the document; a file that cannot be read is
// moved aside and the list starts empty.
void ReadTaskListFile(CTwStorage* self) {
  self->m_xmlTaskList.Clear();
  const std::wstring path = TaskListPath(self);
  if (!FileExists(path)) return;
  std::string bytes;
  if (ReadFileBytes(path, &bytes)) {
    if (ParseXmlText(self->m_xmlTaskList, bytes.data(), static_cast<int>(bytes.size()), TIXML_ENCODING_UTF8)) return;
  }
  // Whatever it holds may be the only record of someone's uploads: keep it
  // under a new name for a person to look at, and start an empty list.
  self->m_xmlTaskList.Clear();
  const SYSTEMTIME t = GetLocalTime();
  wchar_t stamp[64];
  swprintf(stamp, 64, L".unreadable-%04u%02u%02u-%02u%02u%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
           t.wSecond);
  for (int n = 1; n < 1000; ++n) {
    std::wstring aside = path + stamp;
    if (n > 1) aside += L"-" + std::to_wstring(n);
    if (MoveFileNoReplace(path, aside)) {
      SH_LOG(4, L"tasklist.xml could not be read; kept as %s", aside.c_str());
      return;
    }
    if (GetLastError() != ERROR_FILE_EXISTS) break;
  }
  SH_LOG(5, L"%s", L"ERROR_CHECK_BOOL:MoveFileNoReplace(tasklist.xml)");
}

}  // namespace

std::string TaskListElementName(const std::wstring& user) {
  const std::string legacy = LegacyElementName(user);
  if (IsTaskListXmlName(legacy)) return legacy;
  static const char kHex[] = "0123456789abcdef";
  std::string name = "user-";
  for (unsigned char c : WideToUtf8(user)) {
    name += kHex[c >> 4];
    name += kHex[c & 15];
  }
  return name;
}

bool IsTaskListUserElement(const TiXmlElement* element, const std::wstring& user) {
  if (!element || TaskListElementName(user) != element->Value()) return false;
  const char* stored = element->Attribute(kUserAttr);
  return stored == nullptr || WideToUtf8(user) == stored;
}

bool IsTaskListXmlName(const std::string& name) {
  if (name.empty() || !IsNameStart(static_cast<unsigned char>(name[0]))) return false;
  for (unsigned char c : name) {
    if (!IsNameChar(c)) return false;
  }
  return true;
}

bool HasPersistTaskForFile(CTwStorage* self, const wchar_t* fileId) {
  if (!fileId) return false;
  const std::string id = WideToUtf8(fileId);
  CAutoLock lock(self->m_csTaskList);
  TiXmlElement* root = self->m_xmlTaskList.FirstChildElement(kRootName);
  for (TiXmlElement* user = root ? root->FirstChildElement() : nullptr; user; user = user->NextSiblingElement()) {
    for (TiXmlElement* task = user->FirstChildElement(kTaskName); task; task = task->NextSiblingElement(kTaskName)) {
      const char* value = task->Attribute("fileid");
      if (value && id == value) return true;
    }
  }
  return false;
}

void CTwStorage::SyncCachePins() {
  if (!m_spFileCache) return;
  CAutoLock lock(m_csTaskList);
  std::wstring names;
  TiXmlElement* root = m_xmlTaskList.FirstChildElement(kRootName);
  for (TiXmlElement* user = root ? root->FirstChildElement() : nullptr; user; user = user->NextSiblingElement()) {
    for (TiXmlElement* task = user->FirstChildElement(kTaskName); task; task = task->NextSiblingElement(kTaskName)) {
      const char* fileId = task->Attribute("fileid");
      if (!fileId) continue;
      names += MD5String(Utf8ToWide(fileId).c_str());
      names += L'\n';
    }
  }
  m_spFileCache->SetPinnedFiles(names.c_str());
}

void CTwStorage::LoadTaskList() {
  CAutoLock lock(m_csTaskList);
  ReadTaskListFile(this);
  SyncCachePins();
}

HRESULT CTwStorage::AddPersistTask(const wchar_t* user, const wchar_t* fileId, const wchar_t* fileName,
                                   const wchar_t* parent, const wchar_t* tags, const wchar_t* description,
                                   const wchar_t* localPath, int docLength, BOOL show) {
  HRESULT hr = S_OK;
  CAutoLock lock(m_csTaskList);
  {
    const std::wstring strUser = user ? user : L"";
    TiXmlElement* pxmlRoot = m_xmlTaskList.FirstChildElement(kRootName);
    if (!pxmlRoot) pxmlRoot = m_xmlTaskList.LinkEndChild(new TiXmlElement(kRootName))->ToElement();
    ERROR_CHECK_BOOLEX(pxmlRoot);
    TiXmlElement* pxmlUser = FindUserElement(pxmlRoot, strUser);
    if (!pxmlUser) {
      auto* element = new TiXmlElement(TaskListElementName(strUser).c_str());
      element->SetAttribute(kUserAttr, WideToUtf8(strUser).c_str());
      pxmlUser = pxmlRoot->LinkEndChild(element)->ToElement();
    }
    ERROR_CHECK_BOOLEX(pxmlUser);

    auto* pxmlTask = new TiXmlElement(kTaskName);
    const std::string strFileId = WideToUtf8(fileId ? fileId : L"");
    pxmlTask->SetAttribute("fileid", strFileId.c_str());
    pxmlTask->SetAttribute("filename", WideToUtf8(fileName ? fileName : L"").c_str());
    if (parent) pxmlTask->SetAttribute("parent", WideToUtf8(parent).c_str());
    if (tags) pxmlTask->SetAttribute("tags", WideToUtf8(tags).c_str());
    if (description) pxmlTask->SetAttribute("descript", WideToUtf8(description).c_str());
    pxmlTask->SetAttribute("local", WideToUtf8(TaskLocalPath(this, strFileId.c_str())).c_str());
    pxmlTask->SetAttribute("fileorgsize", docLength);
    pxmlTask->SetAttribute("showprocess", show ? 1 : 0);
    // A later save of a listed file takes the task over in its place: the
    // container now holds its bytes, which its size and name describe.
    if (TiXmlElement* pxmlEarlier = FindTaskElement(pxmlUser, fileId)) {
      const bool bReplaced = pxmlUser->ReplaceChild(pxmlEarlier, *pxmlTask) != nullptr;
      delete pxmlTask;
      ERROR_CHECK_BOOL(bReplaced);
    } else {
      ERROR_CHECK_BOOL(pxmlUser->LinkEndChild(pxmlTask));
    }
    const bool bRet = SaveTaskList(this);
    ERROR_CHECK_BOOL(bRet);
    SH_LOG(4, L"AddPersistTask:UserName=%s, FileName=%s.", strUser.c_str(), localPath ? localPath : L"");
  }
Exit0:
  return hr;
}

TiXmlElement* CTwStorage::FindTaskElement(TiXmlElement* userElement, const wchar_t* fileId) {
  if (!userElement) return nullptr;
  const std::string id = WideToUtf8(fileId ? fileId : L"");
  for (TiXmlElement* e = userElement->FirstChildElement(); e; e = e->NextSiblingElement()) {
    const char* value = e->Attribute("fileid");
    if (value && id == value) return e;
  }
  return nullptr;
}

HRESULT CTwStorage::DeletePersistTask(const wchar_t* user, const wchar_t* fileId) {
  HRESULT hr = S_OK;
  CAutoLock lock(m_csTaskList);
  {
    const std::wstring strUser = user ? user : L"";
    TiXmlElement* pxmlRoot = FindUserElement(m_xmlTaskList.FirstChildElement(kRootName), strUser);
    ERROR_CHECK_BOOLEX(pxmlRoot);
    TiXmlElement* pxmlTask = FindTaskElement(pxmlRoot, fileId);
    ERROR_CHECK_BOOLEX(pxmlTask);
    const std::wstring strLocal = TaskLocalPath(this, pxmlTask->Attribute("fileid"));
    if (!m_bFileCacheEnabled.load()) DeleteFileW(strLocal);
    bool bRet = pxmlRoot->RemoveChild(pxmlTask);
    if (bRet) bRet = SaveTaskList(this);
    ERROR_CHECK_BOOLEX(bRet);
    SH_LOG(4, L"DeletePersistTask:UserName=%s, FileName=%s.", Utf8ToWide(pxmlRoot->Value()).c_str(),
           strLocal.c_str());
  }
Exit0:
  return hr;
}

HRESULT CTwStorage::DeleteUserPersistTasks(const wchar_t* user) {
  HRESULT hr = S_OK;
  CAutoLock lock(m_csTaskList);
  {
    TiXmlElement* pxmlRoot = m_xmlTaskList.FirstChildElement(kRootName);
    ERROR_CHECK_BOOLEX(pxmlRoot);
    TiXmlElement* pxmlUser = FindUserElement(pxmlRoot, user ? user : L"");
    CHECK_BOOLEX(pxmlUser);
    ERROR_CHECK_BOOLEX(pxmlRoot->RemoveChild(pxmlUser));
    ERROR_CHECK_BOOLEX(SaveTaskList(this));
  }
Exit0:
  return hr;
}

HRESULT CTwStorage::ResumePersistTasks() {
  // The pending tasks are copied under the list lock and started without
  // it: a start reads the whole container and waits on the server, and
  // upload_file and the completions of other documents need the list
  // meanwhile. Each copy carries the save its container held, so a later
  // save listed in between is never removed in its place.
  struct Pending {
    std::wstring strFileId, strFileName, strLocal;
    OptionalAttr parent, tags, descript;
    int nOrgSize = 0, nShow = 1, nSave = 0;
  };
  const std::wstring strUser = GetCurrentUser();
  std::vector<Pending> vecPending;
  {
    CAutoLock lock(m_csTaskList);
    TiXmlElement* pxmlRoot = FindUserElement(m_xmlTaskList.FirstChildElement(kRootName), strUser);
    if (!pxmlRoot) return S_OK;
    bool bChanged = false;
    TiXmlElement* pxmlTask = pxmlRoot->FirstChildElement(kTaskName);
    while (pxmlTask) {
      TiXmlElement* pxmlNext = pxmlTask->NextSiblingElement(kTaskName);
      const std::wstring strLocal = TaskLocalPath(this, pxmlTask->Attribute("fileid"));
      if (!pxmlTask->Attribute("fileid") || !FileExists(strLocal)) {
        pxmlRoot->RemoveChild(pxmlTask);
        bChanged = true;
      } else {
        Pending task{AttrText(pxmlTask, "fileid"), AttrText(pxmlTask, "filename"), strLocal,
                     OptionalAttr(pxmlTask, "parent"), OptionalAttr(pxmlTask, "tags"),
                     OptionalAttr(pxmlTask, "descript")};
        pxmlTask->QueryIntAttribute("fileorgsize", &task.nOrgSize);
        pxmlTask->QueryIntAttribute("showprocess", &task.nShow);
        task.nSave = CurrentSave(task.strFileId);
        vecPending.push_back(std::move(task));
      }
      pxmlTask = pxmlNext;
    }
    if (bChanged && !SaveTaskList(this)) SH_LOG(5, L"%s", L"ERROR_CHECK_BOOL:m_xmlTaskList.SaveFile()");
  }
  for (const Pending& task : vecPending) {
    // As upload_file: a download_file of the same document sees the upload
    // started or not at all, never a listed task without its upload.
    CDocumentLocks::Turn documentTurn(m_documentLocks, task.strFileId);
    {
      // A later save listed meanwhile started its own upload of the
      // container and owns the task.
      CAutoLock lock(m_csTaskList);
      if (!IsLatestSaveLocked(task.strFileId, task.nSave)) continue;
    }
    int nTaskId = -1;
    std::wstring strSubcode;
    const HRESULT hrStart = StartUpload(strUser.c_str(), task.strFileName.c_str(), task.strFileId.c_str(),
                                        task.parent.get(), task.tags.get(), task.descript.get(),
                                        task.strLocal.c_str(), task.nOrgSize, &nTaskId, &strSubcode, -1,
                                        task.nShow ? TRUE : FALSE, task.nSave);
    if (hrStart == -4) {
      // The server holds a newer version: the local copy went to the
      // backup folder, and this upload must never overwrite it.
      SH_LOG(4, L"Upload File Version Diff!(Resume). File=%s", task.strFileName.c_str());
      CStorageTask save;
      save.m_strFileId = task.strFileId;
      save.m_strFileName = task.strFileName;
      save.m_strUserName = strUser;
      save.m_nSave = task.nSave;
      ForgetSave(save);
    } else if (hrStart != S_OK) {
      // Kept for the next login; one failing upload does not hold back
      // the others.
      SH_LOG(5, L"%s", L"ERROR_CHECK_COM:hr");
    }
  }
  return S_OK;
}

int CTwStorage::NewSaveLocked(const std::wstring& fileId) {
  const int nSave = ++m_nLastSave;
  m_mapSaves[fileId].nWritten = nSave;
  return nSave;
}

int CTwStorage::CurrentSave(const std::wstring& fileId) {
  CAutoLock lock(m_csTaskList);
  SaveMarks& marks = m_mapSaves[fileId];
  if (marks.nWritten == 0) marks.nWritten = ++m_nLastSave;
  return marks.nWritten;
}

bool CTwStorage::IsLatestSaveLocked(const std::wstring& fileId, int save) {
  const auto it = m_mapSaves.find(fileId);
  return it != m_mapSaves.end() && it->second.nWritten == save;
}

bool CTwStorage::IsSupersededSave(const std::wstring& fileId, int save) {
  CAutoLock lock(m_csTaskList);
  const auto it = m_mapSaves.find(fileId);
  return it != m_mapSaves.end() && it->second.nRegistered > save;
}

void CTwStorage::ForgetSave(const CStorageTask& task) {
  CAutoLock lock(m_csTaskList);
  if (IsLatestSaveLocked(task.m_strFileId, task.m_nSave)) {
    DeletePersistTask(task.m_strUserName.c_str(), task.m_strFileId.c_str());
  } else {
    SH_LOG(4, L"A later save of '%s' keeps its task and container", task.m_strFileName.c_str());
  }
}
