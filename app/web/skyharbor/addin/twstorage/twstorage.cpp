// The storage add-in object: life cycle, route table and the catch-all.
#include "twstorage.h"

#include <new>
#include <string_view>

#include "platform/bstr.h"
#include "platform/files.h"
#include "platform/text.h"
#include "skyhaven/skyhaven_hlp.h"
#include "skyhaven/writelog.h"

// Builds the storage add-in and runs its life from start to stop. Init derives the cache folder
// from the frame's root, binds the transfer, file cache and tray add-ins, loads the saved task
// list, registers the routes, and finally tries to log in with a saved private session. Uninit
// runs the other way: transfers are cancelled, the session is forgotten, then the report sender
// stops. Task records are shared under m_csTasks and session strings under m_csSession, and the
// small accessors here hand out copies so that callers hold neither lock while they work.
std::wstring g_strServerRoot;

namespace {

// The handlers are static members without an object of their own, so Init registers each pattern
// together with `this`.
struct RouteEntry {
  const char* pattern;
  WebSvrHandler handler;
};

// Matched in this order; the catch-all must stay last.
const RouteEntry kRoutes[] = {
    {"/twstorage/login", &CTwStorage::OnLogin},
    {"/twstorage/logout", &CTwStorage::OnLogout},
    {"/twstorage/register", &CTwStorage::OnRegister},
    {"/twstorage/get_space", &CTwStorage::OnGetSpace},
    {"/twstorage/set_maxspace", &CTwStorage::OnSetMaxSpace},
    {"/twstorage/dir", &CTwStorage::OnDir},
    {"/twstorage/new_folder", &CTwStorage::OnNewFolder},
    {"/twstorage/move_folder", &CTwStorage::OnMoveFolder},
    {"/twstorage/edit_folder", &CTwStorage::OnEditFolder},
    {"/twstorage/delete_folder", &CTwStorage::OnDeleteFolder},
    {"/twstorage/get_fileinfo", &CTwStorage::OnGetFileInfo},
    {"/twstorage/move_file", &CTwStorage::OnMoveFile},
    {"/twstorage/edit_fileinfo", &CTwStorage::OnEditFileInfo},
    {"/twstorage/delete_file", &CTwStorage::OnDeleteFile},
    {"/twstorage/upload_file", &CTwStorage::OnUploadFile},
    {"/twstorage/download_file", &CTwStorage::OnDownloadFile},
    {"/twstorage/get_file", &CTwStorage::OnGetFile},
    {"/twstorage/cancel_task", &CTwStorage::OnCancelTask},
    {"/twstorage/get_taskstate", &CTwStorage::OnGetTaskState},
    {"/twstorage/get_logininfo", &CTwStorage::OnGetLoginInfo},
    {"/twstorage/get_filecachestate", &CTwStorage::OnGetFileCacheState},
    {"/twstorage/put_filecachestate", &CTwStorage::OnPutFileCacheState},
    {"/twstorage/*", &CTwStorage::OnUnknownRoute},
};

// The temporary copy that a save of users.ini or tasklist.xml writes before
// its rename: the name, ".tmp." and six letters or digits, nothing else.
bool IsSaveLeftover(std::string_view name) {
  for (std::string_view saved : {std::string_view("users.ini"), std::string_view("tasklist.xml")}) {
    // sizeof counts the terminator, hence the -1: a leftover of users.ini has 9 + 11 = 20
    // characters, one of tasklist.xml 12 + 11 = 23. The exact length rejects a name such as
    // "users.ini.old.tmp.a1B2c3", which prefix and suffix alone would accept.
    if (name.size() == saved.size() + sizeof(".tmp.XXXXXX") - 1 && name.starts_with(saved) &&
        EndsWithTempSuffix(name, ".tmp."))
      return true;
  }
  return false;
}

// FindModule, then QueryInterface for the module's second interface; the
// module reference is let go, the interface reference kept.
template <class I>
HRESULT BindAddin(IAddinMgr* manager, const wchar_t* name, CComPtr<I>& out) {
  CComBSTR bstrName(name);
  CComPtr<IAddinModule> spModule;
  HRESULT hr = manager->FindModule(bstrName, &spModule);
  if (FAILED(hr)) return hr;
  // A lookup can report success and still leave the pointer null, so this is checked apart from
  // hr.
  if (!spModule) return E_FAIL;
  CComPtr<I> spInterface;
  hr = spModule.QueryInterface(&spInterface);
  if (FAILED(hr)) return hr;
  // Assigned only after both steps succeeded; on a failure the caller's pointer keeps what it had.
  out = spInterface;
  return S_OK;
}

}  // namespace

HRESULT CreateTwStorage(IAddinModule** out) {
  if (out == nullptr) return E_POINTER;
  CTwStorage* storage = new (std::nothrow) CTwStorage();
  if (storage == nullptr) return E_FAIL;
  // The caller receives a counted reference and has to Release it.
  storage->AddRef();
  *out = static_cast<IAddinModule*>(storage);
  return S_OK;
}

CTwStorage::CTwStorage() = default;

// Only frees what is left: transfers are cancelled by Uninit, not here. After a normal Uninit this
// is the second call of UninitReports, so that method must stay repeatable.
CTwStorage::~CTwStorage() {
  UninitReports();
  DeleteAllTasks();
  CAutoLock lock(m_csApi);
  g_strServerRoot.clear();
}

HRESULT CTwStorage::GetName(BSTR* name) {
  if (name == nullptr) return E_POINTER;
  *name = SysAllocString(L"AddinModule_TwStorage");
  // The caller owns the returned string and frees it with SysFreeString.
  return *name ? S_OK : E_OUTOFMEMORY;
}

HRESULT CTwStorage::Init(IWebSvrFrm* frame, IAddinMgr* manager) {
  HRESULT hr = S_OK;
  {
    // The locals live in this inner block so that a failed check can jump to Exit0 by leaving
    // their scope; C++ does not allow a goto past initialised locals into the scope that holds
    // them.
    ERROR_CHECK_BOOLEX(frame != nullptr && manager != nullptr);
    CComBSTR bstrRoot;
    hr = frame->GetRootPath(&bstrRoot);
    ERROR_CHECK_COM(hr);
    ERROR_CHECK_BOOLEX(!bstrRoot.IsNull());
    // "/srv/docs/" becomes "/srv/docs", which gives the cache folder "/srv/docs/FileCache/". A
    // root of "/" becomes empty and gives "/FileCache/".
    m_strRootDir = static_cast<const wchar_t*>(bstrRoot);
    while (!m_strRootDir.empty() && m_strRootDir.back() == L'/') m_strRootDir.pop_back();
    m_strCacheDir = m_strRootDir + L"/FileCache/";
    CreateDir(m_strCacheDir.c_str());
    // A save cut short by a crash leaves its temporary copy, which may hold
    // the scrambled session: nothing else would ever remove it.
    if (const int nRemoved = DeleteMatchingFiles(m_strCacheDir, IsSaveLeftover))
      SH_LOG(4, L"%d temporary copies of users.ini or tasklist.xml removed", nRemoved);

    hr = BindAddin(manager, L"AddinModule_TransportFile", m_spTransportFile);
    ERROR_CHECK_COM(hr);
    hr = BindAddin(manager, L"AddinModule_FileCache", m_spFileCache);
    ERROR_CHECK_COM(hr);
    hr = BindAddin(manager, L"AddinModule_NetDiskTray", m_spNetDiskTray);
    ERROR_CHECK_COM(hr);
    // After the file cache is bound: it pins the pending uploads' containers.
    LoadTaskList();

    // Registered only after the add-ins are bound and the task list is loaded, because handlers
    // work with both.
    for (const RouteEntry& route : kRoutes) {
      hr = frame->RegisterHandler(route.pattern, route.handler, this);
      ERROR_CHECK_COM(hr);
    }
    InitReports();

    std::wstring strPassport, strUser, strPassword, strType, strFileKey;
    // The saved login is optional: its results go into hrRead and hrLogin, so a missing file or a
    // refused login is logged and does not fail Init.
    HRESULT hrRead = ReadUsersIni(&strPassport, &strUser, &strPassword, &strType, &strFileKey);
    if (FAILED(hrRead)) {
      WriteLog(9, __FILE__, __LINE__, L"%s", L"CHECK_COM:hr");
    } else if (EqualsNoCaseAscii(strType, L"PRIVATE")) {
      // Login expects its caller to hold this turn. It matters even during start-up, as the login
      // and logout routes are already registered.
      std::lock_guard<std::mutex> turn(m_loginTurn);
      std::wstring strRoot;
      ResolveServerRoot(nullptr, &strRoot);
      HRESULT hrLogin = Login(strRoot, strPassport.c_str(), strUser.c_str(), strPassword.c_str(),
                              strType.c_str(), strFileKey.c_str(), nullptr);
      if (FAILED(hrLogin)) WriteLog(5, __FILE__, __LINE__, L"%s", L"ERROR_CHECK_COM:hr");
    }
    hr = S_OK;
  }
Exit0:
  return hr;
}

// The report sender stops last, so it is still running while Shutdown ends the transfers. The
// result is Shutdown's alone.
HRESULT CTwStorage::Uninit() {
  HRESULT hr = Shutdown();
  UninitReports();
  return hr;
}

// Cancelling comes first because EndSession may remove the cached files and listed tasks that
// running transfers belong to.
HRESULT CTwStorage::Shutdown() {
  const HRESULT hr = CancelAllTasks();
  EndSession();
  return hr;
}

HRESULT CTwStorage::CancelAllTasks() {
  HRESULT hr = S_OK;
  // Works on a copy of the ids, so m_csTasks is free while a cancel waits for a worker that needs
  // it. A task added after the copy is not cancelled; with no tasks the answer is S_OK.
  for (int nTaskId : TaskIds()) {
    if (m_spTransportFile) hr = m_spTransportFile->CancelTask(nTaskId, TRUE);
  }
  return hr;
}

void CTwStorage::EndSession() {
  // Copied before the clearing below, since the removals need the user name. bPrivate starts at 0,
  // so a call before any login takes the public branch with an empty name.
  const StorageSession session = GetSession();
  if (!session.bPrivate) {
    if (m_spFileCache) m_spFileCache->RemoveByUser(session.strUser.c_str());
    DeleteUserPersistTasks(session.strUser.c_str());
  }
  ClearUserAndPassword();
}

// Busy means that a task record exists, whatever state its transfer is in.
HRESULT CTwStorage::IsBusy(int* busy) {
  if (busy == nullptr) return E_POINTER;
  CAutoLock lock(m_csTasks);
  *busy = m_vecTasks.empty() ? 0 : 1;
  return S_OK;
}

// Pointers obtained from FindTaskLocked are dangling after this, so no callback may still be using
// a record.
void CTwStorage::DeleteAllTasks() {
  CAutoLock lock(m_csTasks);
  for (CStorageTask* task : m_vecTasks) delete task;
  m_vecTasks.clear();
}

std::vector<int> CTwStorage::TaskIds() {
  std::vector<int> ids;
  CAutoLock lock(m_csTasks);
  ids.reserve(m_vecTasks.size());
  for (const CStorageTask* task : m_vecTasks) ids.push_back(task->m_nTaskId);
  return ids;
}

// All five strings and flags are copied under one lock. Separate calls of GetCurrentUser and
// GetPassport could straddle a new login and pair one user's name with another's passport.
StorageSession CTwStorage::GetSession() const {
  std::lock_guard<std::mutex> lock(m_csSession);
  StorageSession session;
  session.strUser = m_strCurrentUser;
  session.strPassport = m_strPassport;
  session.strPassword = m_strPassword;
  session.strFileKey = m_strFileKey;
  session.bPrivate = m_bPrivate;
  return session;
}

std::wstring CTwStorage::GetCurrentUser() const {
  std::lock_guard<std::mutex> lock(m_csSession);
  // The copy is made before the lock is released, so the caller's string is unaffected by later
  // writers.
  return m_strCurrentUser;
}

std::wstring CTwStorage::GetPassport() const {
  std::lock_guard<std::mutex> lock(m_csSession);
  return m_strPassport;
}

void CTwStorage::SetCurrentUser(const std::wstring& user) {
  std::lock_guard<std::mutex> lock(m_csSession);
  m_strCurrentUser = user;
}

// Passport, file key and the private flag stay, so GetPassport still answers the last session's
// value after a logout.
void CTwStorage::ClearUserAndPassword() {
  std::lock_guard<std::mutex> lock(m_csSession);
  m_strCurrentUser.clear();
  m_strPassword.clear();
}

HRESULT CTwStorage::OnUnknownRoute(IWebSvrOperator* op, void* context) {
  op->Write(nullptr);
  SH_LOG(5, L"%s", L"Note:It's not correct run here, please check WebAPI is right. 正常情况下是不应该进来的，请检查WebAPI书写正确。");
  op->WriteData("Wrong Web API!\r\nWeb API 写错了.", -1);
  op->End();
  return S_OK;
}
