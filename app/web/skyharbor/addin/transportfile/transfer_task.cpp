/*
 * Holds the state of one transfer task, grants its HTTP client to one user at a time, and cancels
 * and joins its worker thread. State, flags and client use are read and written under m_csTask.
 * Cancellation goes through a flag in the client plus a condition variable that cuts short the
 * pause between attempts. Joining has its own mutex, so waiting for the worker does not block
 * readers of the state.
 */
#include "transfer_task.h"

#include <chrono>

#include "platform/text.h"

namespace {

std::wstring TextOrEmpty(const wchar_t* text) { return text ? std::wstring(text) : std::wstring(); }

BSTR CopyToBstr(const std::wstring& text) { return SysAllocStringLen(text.data(), text.size()); }

}  // namespace

TransferTask::TransferTask(int id, const wchar_t* name, const wchar_t* taskcoreid, const wchar_t* descript,
                           int flags, TaskCallback callback, void* user)
    : m_nId(id),
      m_strName(TextOrEmpty(name)),
      m_strTaskCoreId(TextOrEmpty(taskcoreid)),
      m_strDescript(TextOrEmpty(descript)),
      m_pfnCallback(callback),
      m_pUser(user),
      m_strState(L"progress"),
      m_strData(L"0"),
      m_nFlags(flags) {}

TransferTask::~TransferTask() {
  // Normally the add-in has joined every worker before tasks go; a thread
  // left joinable here would end the process.
  Cancel();
  JoinWorker();
  std::lock_guard<std::mutex> guard(m_joinMutex);
  // JoinWorker leaves the thread joinable when the destructor runs on the worker itself, since a
  // thread cannot join itself; it is detached instead.
  if (m_worker.joinable()) m_worker.detach();
}

void TransferTask::SetState(const wchar_t* state, const wchar_t* subcode, const wchar_t* data) {
  CAutoLock lock(m_csTask);
  m_strState = TextOrEmpty(state);
  if (subcode) m_strSubcode = subcode;
  if (data) m_strData = data;
}

// Text and byte counts change under one lock, so GetState cannot pair a new text with old counts.
// The subcode is left as it was.
void TransferTask::SetProgress(const wchar_t* data, double current, double total) {
  CAutoLock lock(m_csTask);
  m_strState = L"progress";
  m_strData = data;
  m_dCurrent = current;
  m_dTotal = total;
}

void TransferTask::GetState(BSTR* state, BSTR* subcode, BSTR* data, double* current, double* total, int* flags) {
  CAutoLock lock(m_csTask);
  if (state) *state = CopyToBstr(m_strState);
  if (subcode) *subcode = CopyToBstr(m_strSubcode);
  if (data) *data = CopyToBstr(m_strData);
  if (current) *current = m_dCurrent;
  if (total) *total = m_dTotal;
  if (flags) *flags = m_nFlags;
}

bool TransferTask::IsInProgress() {
  CAutoLock lock(m_csTask);
  return EqualsNoCaseAscii(m_strState, L"progress");
}

int TransferTask::Flags() {
  CAutoLock lock(m_csTask);
  return m_nFlags;
}

// Test and claim happen under one lock, so of two threads asking at once only one gets true. The
// flags are added only on success; a refused call changes nothing.
bool TransferTask::ClaimClient(ClientUse use, int addFlags) {
  CAutoLock lock(m_csTask);
  if (m_eUse != ClientUse::kIdle) return false;
  m_eUse = use;
  m_nFlags |= addFlags;
  return true;
}

// kEnded is left alone, so a release that comes after MarkEnded cannot make the client claimable
// again.
void TransferTask::ReleaseClient() {
  CAutoLock lock(m_csTask);
  if (m_eUse == ClientUse::kRequest || m_eUse == ClientUse::kTransfer) m_eUse = ClientUse::kIdle;
}

void TransferTask::MarkEnded() {
  CAutoLock lock(m_csTask);
  m_eUse = ClientUse::kEnded;
}

TransferTask::ClientUse TransferTask::Use() {
  CAutoLock lock(m_csTask);
  return m_eUse;
}

void TransferTask::Cancel() {
  m_curl.m_bCancel.exchange(1);
  // Taking the pause lock orders the flag before a worker's check-then-wait,
  // so the wake-up cannot fall between the two.
  { std::lock_guard<std::mutex> guard(m_pauseMutex); }
  m_pauseCv.notify_all();
}

// True when the whole pause has passed, false when cancelled. The condition is tested before
// waiting too, so an earlier cancel returns at once; a 5000 ms pause cancelled after 200 ms ends
// at about 200 ms.
bool TransferTask::PauseBeforeRetry(uint32_t milliseconds) {
  std::unique_lock<std::mutex> lock(m_pauseMutex);
  return !m_pauseCv.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return IsCancelled(); });
}

void TransferTask::JoinWorker() {
  // Must come before the mutex: another thread may hold m_joinMutex while it joins this worker,
  // and a worker waiting for that mutex would deadlock with it.
  if (m_workerId.load() == std::this_thread::get_id()) return;
  std::lock_guard<std::mutex> guard(m_joinMutex);
  // A second caller waits at the mutex until the first join is done, then finds the thread no
  // longer joinable and returns.
  if (!m_worker.joinable() || m_worker.get_id() == std::this_thread::get_id()) return;
  m_worker.join();
}
