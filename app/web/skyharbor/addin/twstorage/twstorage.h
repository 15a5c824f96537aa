// CTwStorage: the storage add-in, "AddinModule_TwStorage", routes under
// /twstorage/. Client of the remote storage API: login and the saved
// session, folder and file routes, uploads and downloads through the
// transfer add-in, the persisted task list, version-conflict backups,
// transfer speed limits and usage reports.
//
// Which file holds which group (each group has one owner; keep them apart):
//   twstorage.cpp           object, life cycle, route table, catch-all route,
//                           session snapshot, IsBusy, Shutdown
//   twstorage_api.cpp       remote API client: GetApiRequest,
//                           ForwardFormField, PostApiRequest,
//                           CheckReplyResult, KuQuery, settings
//   twstorage_apishare.*    what the API calls share (session cookies)
//   twstorage_login.cpp     login, logout, get_logininfo, server root,
//                           users.ini (scrambler: ../../userinfoencrypt.cpp)
//   twstorage_folder.cpp    the twelve folder/file proxy routes, file cache
//                           switch routes
//   twstorage_upload.cpp    upload start and completion, upload callback
//   twstorage_backup.cpp    version checks and backup copies
//   twstorage_tasklist.cpp  persisted task list (tasklist.xml)
//   twstorage_download.cpp  download pipeline, get_file, QueryFileInfo,
//                           download callback, ResolveDefaultText
//   twstorage_doclocks.*    per-document turns and packing slots
//   twstorage_tasks.cpp     task records: RemoveTask, CancelTask, the
//                           cancel_task and get_taskstate routes
//   twstorage_speed.cpp     speed-limit query and the limits policy
//   twstorage_report.cpp    speed samples, usage reports and their sender
//   hardwareid.{h,cpp}      hardware identity (disk text, MAC text, hwid)
//   regvalues.{h,cpp}       the registry values of the login report
//
// Locks, always taken in this order and never against it:
//   m_loginTurn -> a document's turn (m_documentLocks) -> a file's
//   registration turn (m_registerTurns) -> m_csApi -> m_csTaskList
//   -> m_csTasks -> m_csSession.
// A document's turn orders upload_file and download_file of one file id:
// the container's write, the task list and the task's start happen as one
// step for the other route of the same document. It never blocks work on
// another document, and get_file takes no lock at all: containers are
// replaced whole (written under a temporary name, then renamed), so a read
// sees the old or the new one. Packing takes a packing slot (at most two
// documents at once), outside every lock; nothing but a packing waits for
// a slot.
// Every remote API call has a handle of its own (GetApiRequest); the
// handles share the session's cookies through m_apiShare, so no lock of
// ours is held across an API call and a stalled call holds up no other.
// m_loginTurn orders logins and logouts among themselves (it is held across
// their calls, and nothing else waits for it). m_csApi guards the server
// root and the publication of a session (root, cookies and strings as one
// step), held for moments only. m_csTasks is held only for short list
// operations; nobody waits for a transfer worker while holding m_csApi or
// m_csTasks (the end callbacks take m_csTasks).
// A file's registration turn is taken only by an upload's last step, by
// the transfer worker with no other lock held, from the check for a later
// save to the settling of its own: two saves of one file register one
// after the other, never interleaved, while other files and routes never
// wait for it.
// m_csTaskList also guards the save numbers of each file id's container
// (m_mapSaves): the upload route writes a container under it, so a
// completion or cancel of an earlier save never takes a later save's
// listed task or container.
// m_csSession is a leaf: it guards only the session strings, nothing else is
// taken or called while it is held, so get_logininfo and the callbacks never
// wait for a running remote call. Session strings are read through
// GetSession()/GetCurrentUser()/GetPassport(); worker callbacks use the
// user and passport copied into their task record instead.
#pragma once

#include <tinyxml.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/web/skyharbor/addin/filecache/ifilecache.h"
#include "app/web/skyharbor/addin/netdisktray/inetdisktray.h"
#include "app/web/skyharbor/addin/transportfile/itransportfile.h"
#include "app/web/skyharbor/docformats/aesfile.h"
#include "httpclient/curl_helper.h"
#include "platform/com.h"
#include "platform/sync.h"
#include "skyhaven/addin.h"
#include "skyhaven/websvr.h"
#include "twstorage_apishare.h"
#include "twstorage_doclocks.h"

// The object's second interface, used by the speed-limit code through the
// object itself; QueryInterface does not answer it.
struct ISpeedLimitPolicy {
  static constexpr IID iid{0x3F0B6C1E, 0x8A47, 0x4D2B, {0x9C, 0x51, 0x7E, 0x20, 0xB4, 0x6A, 0x13, 0xD8}};
  virtual HRESULT QueryInterface(const IID& riid, void** ppv) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
  virtual HRESULT GetSpeedLimits(unsigned* maxSend, unsigned* maxRecv) = 0;

 protected:
  virtual ~ISpeedLimitPolicy() = default;
};

// The add-in's own record of one transfer it started. A new record has
// m_nTaskId -1, empty texts, zero sizes, time and counter, and m_bShow 1.
class CStorageTask {
 public:
  int m_nTaskId = -1;
  std::wstring m_strFileId;
  std::wstring m_strPassport;   // passport of the session at the start
  std::wstring m_strUserName;   // user of the request (upload) or session (download)
  std::wstring m_strFileName;
  int m_nFileSize = 0;
  int m_nOriginalSize = 0;
  std::wstring m_strMd5;
  std::wstring m_strUploadUrls;
  int m_bShow = 1;
  std::wstring m_strParent;
  std::wstring m_strTags;
  std::wstring m_strDescription;
  std::wstring m_strModified;
  std::wstring m_strDownloadUrls;
  std::vector<double> m_vecSpeedSamples;  // bytes per second
  double m_dLastBytes = 0;
  uint32_t m_tLastSample = 0;  // seconds; 0 before the first sample
  int m_nProgressCount = 0;
  // A download's container check, fed while the bytes arrive (none when
  // the transfer add-in cannot show them).
  CComPtr<IDownloadObserver> m_spArrivalCheck;
  int m_nSave = 0;  // upload: the save whose container bytes it sends
};

// One consistent copy of the session strings.
struct StorageSession {
  std::wstring strUser;
  std::wstring strPassport;
  std::wstring strPassword;
  std::wstring strFileKey;
  int bPrivate = 0;
};

class CReportSender;  // background sender of usage reports (twstorage_report.cpp)

class CTwStorage : public ComObject<IAddinModule>, public ISpeedLimitPolicy {
 public:
  static constexpr uint32_t kDefaultMaxTotal = 0x40000;
  static constexpr uint32_t kDefaultMaxSingle = 0x20000;

  CTwStorage();
  CTwStorage(const CTwStorage&) = delete;
  CTwStorage& operator=(const CTwStorage&) = delete;

  // IUnknown, shared by both bases.
  HRESULT QueryInterface(const IID& riid, void** ppv) override { return ComObject::QueryInterface(riid, ppv); }
  ULONG AddRef() override { return ComObject::AddRef(); }
  ULONG Release() override { return ComObject::Release(); }

  // IAddinModule
  HRESULT GetName(BSTR* name) override;
  HRESULT Init(IWebSvrFrm* frame, IAddinMgr* manager) override;
  HRESULT Uninit() override;
  HRESULT IsBusy(int* busy) override;

  // ISpeedLimitPolicy (twstorage_speed.cpp)
  HRESULT GetSpeedLimits(unsigned* maxSend, unsigned* maxRecv) override;

  void DeleteAllTasks();
  HRESULT Shutdown();
  // Cancels every transfer the add-in started and waits for each; answers
  // the last cancel's result. No lock of ours may be held: a worker's last
  // step takes the task list's and the records' locks.
  HRESULT CancelAllTasks();
  // Forgets the signed-in user and password; a PUBLIC session also takes
  // its cached files and pending uploads with it.
  void EndSession();

  // --- session (twstorage.cpp) -------------------------------------------
  StorageSession GetSession() const;
  std::wstring GetCurrentUser() const;
  std::wstring GetPassport() const;
  // Writers hold m_csApi as well.
  void SetCurrentUser(const std::wstring& user);
  void ClearUserAndPassword();

  // --- remote API client (twstorage_api.cpp) -----------------------------
  // A new request of the session (its own handle, the session's cookies);
  // its handle is null when none could be made, and then it fails.
  std::unique_ptr<CCurlHelper> GetApiRequest();
  // The same with a cookie store of its own, empty: a login's.
  std::unique_ptr<CCurlHelper> GetLoginRequest();
  // Sends the request as the signed-in user ("ku").
  HRESULT PostApiRequest(CCurlHelper* helper, const wchar_t* url, const wchar_t* extra, int timeoutSeconds);
  // The same with the "ku" user given (the login, before it has published
  // its user).
  HRESULT PostApiRequestAs(CCurlHelper* helper, const wchar_t* url, const wchar_t* extra, int timeoutSeconds,
                           const std::wstring& user);
  // The session's server root, read under m_csApi.
  std::wstring ServerRoot();

  // --- login, logout, saved session (twstorage_login.cpp) ----------------
  static HRESULT OnLogin(IWebSvrOperator* op, void* context);
  static HRESULT OnLogout(IWebSvrOperator* op, void* context);
  static HRESULT OnGetLoginInfo(IWebSvrOperator* op, void* context);
  // Logs in at `root` with a cookie store of its own; only a login that
  // succeeded publishes the root, its cookies and the session. The caller
  // holds m_loginTurn.
  HRESULT Login(const std::wstring& root, const wchar_t* passport, const wchar_t* user, const wchar_t* password,
                const wchar_t* type, const wchar_t* fileKey, std::wstring* reply);
  HRESULT SaveLoginSession(const wchar_t* passport, const wchar_t* user, const wchar_t* password,
                           const wchar_t* fileKey, BOOL bPrivate);
  // Sets `root` from DebugServerRoot, `url`, the stored ServerRoot or the
  // default, in this order; stores nothing. Answers true when `url` decided
  // the root (the login then stores it once it succeeded).
  bool ResolveServerRoot(const wchar_t* url, std::wstring* root);
  void StoreServerRoot(const std::wstring& root);
  HRESULT ReadUsersIni(std::wstring* passport, std::wstring* user, std::wstring* password, std::wstring* type,
                       std::wstring* fileKey);
  HRESULT WriteUsersIni(const StorageSession& session);
  HRESULT DeleteUsersIni();
  std::wstring UsersIniPath() const;
  std::wstring ConfigPath() const;

  // --- folder and file routes (twstorage_folder.cpp) ---------------------
  static HRESULT OnRegister(IWebSvrOperator* op, void* context);
  static HRESULT OnGetSpace(IWebSvrOperator* op, void* context);
  static HRESULT OnSetMaxSpace(IWebSvrOperator* op, void* context);
  static HRESULT OnDir(IWebSvrOperator* op, void* context);
  static HRESULT OnNewFolder(IWebSvrOperator* op, void* context);
  static HRESULT OnMoveFolder(IWebSvrOperator* op, void* context);
  static HRESULT OnEditFolder(IWebSvrOperator* op, void* context);
  static HRESULT OnDeleteFolder(IWebSvrOperator* op, void* context);
  static HRESULT OnGetFileInfo(IWebSvrOperator* op, void* context);
  static HRESULT OnMoveFile(IWebSvrOperator* op, void* context);
  static HRESULT OnEditFileInfo(IWebSvrOperator* op, void* context);
  static HRESULT OnDeleteFile(IWebSvrOperator* op, void* context);
  static HRESULT OnGetFileCacheState(IWebSvrOperator* op, void* context);
  static HRESULT OnPutFileCacheState(IWebSvrOperator* op, void* context);
  static HRESULT OnUnknownRoute(IWebSvrOperator* op, void* context);

  // --- upload start and completion (twstorage_upload.cpp) ----------------
  static HRESULT OnUploadFile(IWebSvrOperator* op, void* context);
  // `save`: the save whose container is uploaded (the route's new one, or
  // the listed one a resumption starts again).
  HRESULT StartUpload(const wchar_t* user, const wchar_t* fileName, const wchar_t* fileId, const wchar_t* parent,
                      const wchar_t* tags, const wchar_t* description, const wchar_t* localPath, int docLength,
                      int* taskId, std::wstring* subcode, int retry, BOOL show, int save);
  HRESULT RequestUploadServers(CCurlHelper* helper, const wchar_t* user, const wchar_t* parent,
                               const wchar_t* fileName, int containerLength, const wchar_t* md5,
                               std::wstring* urls, std::wstring* result);
  static void MakeUrlVector(std::wstring* urls);
  HRESULT AddUploadToFileCache(CStorageTask* task);
  static HRESULT UploadTaskCallback(int event, void* user, int taskid, void* arg, const char* body, int length);
  HRESULT UploadLastStep(CStorageTask* task, const wchar_t* url, const char* body, int length,
                         std::wstring* result);
  // The new id is kept whole, however long.
  HRESULT RenameCacheFileToNewId(TiXmlElement* root, CStorageTask* task, std::wstring* newId);
  // After "files/upload" took the task's save: its listed task goes and its
  // container follows the new id (stamp `modified`), unless a later save of
  // the file owns them; then only the stamp of a container that kept its
  // name follows. `newId` empty: the new id or stamp could not be read.
  HRESULT SettleRegisteredSave(const CStorageTask& task, const std::wstring& newId, const std::wstring& modified);

  // --- version conflicts and backups (twstorage_backup.cpp) --------------
  // `serverModified` (optional) receives the server's stamp that the check
  // compared, empty for a file the server does not hold yet. -4 only once
  // the backup copy is on the disk; STORAGE_E_BACKUP when it could not be
  // written (CheckDownloadVersion answers the same and cancels nothing).
  int CheckUploadVersion(const wchar_t* fileName, const wchar_t* fileId, std::wstring* serverModified = nullptr);
  HRESULT CheckDownloadVersion(const wchar_t* fileName, const wchar_t* fileId);
  static std::wstring GetBackupFolder();
  std::wstring SaveBackupCopy(const wchar_t* cachePath, const wchar_t* backupFolder, const wchar_t* fileName);

  // --- persisted task list (twstorage_tasklist.cpp) ----------------------
  // Reads tasklist.xml and pins its tasks' containers in the file cache
  // (bind m_spFileCache first).
  void LoadTaskList();
  // Hands the file cache the cache names of every listed task: eviction
  // skips them. Called by every change of the list.
  void SyncCachePins();
  HRESULT AddPersistTask(const wchar_t* user, const wchar_t* fileId, const wchar_t* fileName, const wchar_t* parent,
                         const wchar_t* tags, const wchar_t* description, const wchar_t* localPath, int docLength,
                         BOOL show);
  static TiXmlElement* FindTaskElement(TiXmlElement* userElement, const wchar_t* fileId);
  HRESULT DeletePersistTask(const wchar_t* user, const wchar_t* fileId);
  HRESULT DeleteUserPersistTasks(const wchar_t* user);
  HRESULT ResumePersistTasks();
  // Save numbers of a file id's container (all under m_csTaskList).
  // A new save, numbered before its container is written; the caller holds
  // m_csTaskList until the container is written and the task listed.
  int NewSaveLocked(const std::wstring& fileId);
  // The save the container holds now (numbered on first use).
  int CurrentSave(const std::wstring& fileId);
  bool IsLatestSaveLocked(const std::wstring& fileId, int save);
  // Whether a later save of the file was already registered at the server.
  bool IsSupersededSave(const std::wstring& fileId, int save);
  // An upload ended for good (cancelled, or its save kept as a backup): its
  // listed task goes, unless a later save owns it.
  void ForgetSave(const CStorageTask& task);

  // --- download pipeline and file reading (twstorage_download.cpp) -------
  static HRESULT OnDownloadFile(IWebSvrOperator* op, void* context);
  static HRESULT OnGetFile(IWebSvrOperator* op, void* context);
  HRESULT QueryFileInfo(const wchar_t* fileId, int* size, std::wstring* modified, std::wstring* urls);
  int LookupFileCache(const wchar_t* fileId, const wchar_t* modified);
  static HRESULT DownloadTaskCallback(int event, void* user, int taskid, void* arg, const char* body, int length);
  static std::wstring ResolveDefaultText(const wchar_t* text, std::wstring* stored);
  AesFileBuffer DecodeCacheFileToMemory(const wchar_t* path, unsigned* length);

  // --- task records and task routes (twstorage_tasks.cpp) ----------------
  // The record of `taskId`, or null; the caller holds m_csTasks.
  CStorageTask* FindTaskLocked(int taskId);
  void RemoveTask(int taskId);
  HRESULT CancelTask(int taskId, const wchar_t* fileId);
  static HRESULT OnCancelTask(IWebSvrOperator* op, void* context);
  static HRESULT OnGetTaskState(IWebSvrOperator* op, void* context);
  // The task ids of all records, in list order, taken under m_csTasks.
  std::vector<int> TaskIds();

  // --- speed limits (twstorage_speed.cpp) --------------------------------
  HRESULT QueryMaxSpeed();
  void ApplySpeedLimits(int taskId);

  // --- usage reports (twstorage_report.cpp) ------------------------------
  void InitReports();    // starts the background sender (Init)
  void UninitReports();  // drains it with a time limit (Uninit, destructor)
  void AddSpeedSample(CStorageTask* task, double bytesDone);
  void ReportTransfer(CStorageTask* task, bool upload);
  void ReportError(const wchar_t* word);
  void ReportLogin();

  std::vector<CStorageTask*> m_vecTasks;  // owned; guarded by m_csTasks
  CCriticalSection m_csTasks;
  CApiShare m_apiShare;  // outlives every request: declared before their users
  CCriticalSection m_csApi;
  std::mutex m_loginTurn;
  CComPtr<ITransportFile> m_spTransportFile;
  CComPtr<IFileCache> m_spFileCache;
  CComPtr<INetDiskTray> m_spNetDiskTray;
  // Session strings: written under m_csApi and m_csSession, read through
  // the snapshot accessors.
  std::wstring m_strPassport;
  std::wstring m_strCurrentUser;
  std::wstring m_strPassword;
  int m_bPrivate = 0;
  std::wstring m_strRootDir;   // document root ('/' separators, no trailing '/')
  std::wstring m_strCacheDir;  // m_strRootDir + "/FileCache/"
  TiXmlDocument m_xmlTaskList;  // guarded by m_csTaskList
  struct SaveMarks {
    int nWritten = 0;     // the save the container holds
    int nRegistered = 0;  // the latest save "files/upload" took
  };
  std::map<std::wstring, SaveMarks> m_mapSaves;  // by file id; guarded by m_csTaskList
  int m_nLastSave = 0;                           // guarded by m_csTaskList
  std::atomic<int> m_bFileCacheEnabled{1};
  std::atomic<uint32_t> m_nMaxTotalSend{kDefaultMaxTotal};
  std::atomic<uint32_t> m_nMaxSingleSend{kDefaultMaxSingle};
  std::atomic<uint32_t> m_nMaxTotalRecv{kDefaultMaxTotal};
  std::atomic<uint32_t> m_nMaxSingleRecv{kDefaultMaxSingle};
  std::wstring m_strFileKey;
  CAesFile m_aesFile;  // thread-safe on its own
  CDocumentLocks m_documentLocks;
  // Turns of the uploads' last steps, apart from the document's turns: a
  // download's cancel waits for a worker, which may be waiting here.
  CDocumentLocks m_registerTurns;
  CPackingSlots m_packingSlots{2};
  CCriticalSection m_csTaskList;        // the task-list lock
  mutable std::mutex m_csSession;       // leaf lock of the session strings
  CReportSender* m_pReportSender = nullptr;  // owned by twstorage_report.cpp

 protected:
  ~CTwStorage() override;
};

// A version check found a newer server version but could not write the
// backup copy of the local document: nothing local may be dropped.
constexpr HRESULT STORAGE_E_BACKUP = static_cast<HRESULT>(0x80041001);
// The reply data of a route that met it.
constexpr wchar_t kBackupNotWritten[] = L"backup copy not written.";

// The creator the add-in manager calls.
HRESULT CreateTwStorage(IAddinModule** out);

// Process-wide server root of the remote API, written and read under the
// storage add-in's m_csApi.
extern std::wstring g_strServerRoot;

// Copies one form variable of the local request into the remote request.
HRESULT ForwardFormField(IWebSvrOperator* op, CCurlHelper* helper, const wchar_t* name, BOOL optional);
// S_OK when the reply parses whole and its Ro2dav/Result says "OK" (any case).
HRESULT CheckReplyResult(const char* text);
// Parses the last reply of `helper` into `doc`: true only when its HTTP
// status is 2xx and its whole text parsed (a cut or failed reply never
// counts as one that says "OK").
bool ParseApiReply(CCurlHelper* helper, TiXmlDocument* doc);
// True when the last reply of `helper` has a 2xx HTTP status.
bool ApiReplyStatusOk(CCurlHelper* helper);
// "?ku=" and the user name percent-encoded (RFC 3986 unreserved kept), for
// every remote URL that names the user.
std::wstring KuQuery(const std::wstring& user);
// The stored form of a server root and back (buffer of 260 characters).
void TransformServerRoot(const wchar_t* text, wchar_t out[260], BOOL store);

// Deployment settings of the storage add-in (section Skyharbor of
// shcfg.ini, environment SKYHARBOR_<KEY>). Never logged.
std::wstring StorageClientKey();       // ClientKey
std::wstring StoragePublicPassword();  // PublicPassword
std::wstring StorageDefaultServerRoot();  // DefaultServerRoot
std::wstring StorageSiteHost();        // SiteHost
std::wstring StorageStatsHost();       // StatsHost (empty: reports off)
std::wstring StorageSpeedCheckWord();  // SpeedCheckWord
int StorageApiTimeoutSeconds();        // ApiTimeoutSeconds, default 30
