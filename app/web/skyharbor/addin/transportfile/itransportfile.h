// The transfer add-in's second interface: how the storage add-in (and the
// /transportfile/ routes) create, drive, watch and cancel transfer tasks.
//
// Callers reach it through the add-in manager: FindModule
// ("AddinModule_TransportFile"), then QueryInterface for ITransportFile.
// Every method may be called from any thread, also from inside a task's
// own callback (no lock of the add-in is held while a callback runs).
//
// A task carries at most one transfer (one Download or one Upload). Its
// HTTP client is used by one thread at a time: HttpRequest is refused while
// the task's transfer runs, after it has ended (the handle is gone) and
// while another HttpRequest on the same task is still running.
#pragma once

#include "httpclient/download_observer.h"
#include "platform/bstr.h"
#include "platform/com.h"

// Task flags (bit set given to CreateTask; Upload adds 2, Download adds 4).
constexpr int TRANSFER_FLAG_UPLOAD = 2;
constexpr int TRANSFER_FLAG_DOWNLOAD = 4;
constexpr int TRANSFER_FLAG_HIDDEN = 8;  // skytray does not list the task

// Callback events.
constexpr int TRANSFER_EVENT_PROGRESS = 0;
constexpr int TRANSFER_EVENT_FINISHED = 1;

// The task owner's callback, run on the task's worker thread:
//  - event 0, for every progress report before the state is updated: `arg`
//    points to a double, the bytes done so far (sent for an upload, else
//    received); `body` is null.
//  - event 1, once, after the final state has been written: `arg` is the
//    address of the last attempt (const wchar_t*); `body` the reply body the
//    task's HTTP client holds (a NUL-ended 8-bit text, "" when none).
// `length` is -1 in both. The result is not used.
using TaskCallback = HRESULT (*)(int event, void* user, int taskid, void* arg, const char* body, int length);

struct ITransportFile : IUnknown {
  static constexpr IID iid{0x69C1E5E8, 0x2C5B, 0x455A, {0xAA, 0xB4, 0xAA, 0x07, 0xAC, 0x61, 0x0D, 0x34}};

  // Creates a task in "progress" with data "0"; writes its id (0, 1, 2, ...
  // in creation order, never reused) to *taskid. Texts may be null (stored
  // empty). S_OK; E_FAIL when the add-in already holds as many tasks as
  // the setting `MaxTransferTasks` allows (tasks are never removed).
  virtual HRESULT CreateTask(const wchar_t* name, const wchar_t* taskcoreid, const wchar_t* descript, int* taskid,
                             int flags, TaskCallback callback, void* user) = 0;
  // A synchronous request on the calling thread (30 s): a POST of the
  // accumulated post fields when `method` is "POST" in any case, else a GET.
  // `header` and `postfield` are added to those of earlier requests on the
  // task. Answers 0, 2 (time-out), 3 (cancelled) or E_FAIL. The state does
  // not change; the reply body stays in the task's client.
  virtual HRESULT HttpRequest(int taskid, const wchar_t* url, const wchar_t* header, const wchar_t* postfield,
                              const wchar_t* method) = 0;
  // Starts the download of `url` (one address, or "vector:" and addresses
  // joined by "|") into the cache folder under `fileid`, which must be a
  // plain file name. `retry` attempts; 0 or less: no limit. S_OK once the
  // worker runs, E_FAIL when refused (nothing is started then).
  virtual HRESULT Download(int taskid, const wchar_t* url, const wchar_t* header, const wchar_t* postfield,
                           const wchar_t* filename, const wchar_t* fileid, int retry) = 0;
  // Starts the multipart upload of the file `localpath` as the part
  // `filefield`, after the text parts that `postfield` ("a=1&b=2") names.
  virtual HRESULT Upload(int taskid, const wchar_t* url, const wchar_t* header, const wchar_t* postfield,
                         const wchar_t* filefield, const wchar_t* localpath, const wchar_t* fileid, int retry) = 0;
  // Does nothing; S_OK for any id.
  virtual HRESULT FinishTask(int taskid) = 0;
  // Asks the running transfer to stop (also during the pause between
  // attempts); with `wait`, returns only after the worker has made its
  // final callback. A download stopped by the cancel leaves no file behind;
  // a file of a transfer that had already ended is kept. Do not call with a
  // lock held that the task's own callback takes.
  virtual HRESULT CancelTask(int taskid, BOOL wait) = 0;
  // Replaces the state (null: empty), and the subcode and data when not null.
  virtual HRESULT SetTaskState(int taskid, const wchar_t* state, const wchar_t* subcode, const wchar_t* data) = 0;
  // Every out pointer may be null. BSTRs are new; the caller frees them.
  virtual HRESULT GetTaskState(int taskid, BSTR* state, BSTR* subcode, BSTR* data, double* bytescurrent,
                               double* bytestotal, int* flags) = 0;
  // Bytes per second (used as unsigned; 0: leave the limit as it is). Take
  // effect at once, from the transfer's next bytes on.
  virtual HRESULT SetSpeedLimit(int taskid, int maxsend, int maxrecv) = 0;
};

// Answered by the transfer add-in beside ITransportFile: lets a task's
// owner see a download's bytes as they arrive.
struct ITransportFileObserve : IUnknown {
  static constexpr IID iid{0x5D7E2B19, 0x0A63, 0x4C8E, {0x9F, 0x24, 0x61, 0xB3, 0xE8, 0x0C, 0x5A, 0x7D}};

  // Shows every attempt of the task's download to `observer` (null: none),
  // on the task's worker thread; the task holds a reference until its
  // worker has ended. Call before Download. S_OK; E_FAIL for an unknown
  // task or one whose client is in use or whose transfer has begun.
  virtual HRESULT SetDownloadObserver(int taskid, IDownloadObserver* observer) = 0;
};
