// Task records, cancel and the task state route (stand-in bodies until
// they land).
#include "twstorage.h"
#include "twstorage_stub.h"

void CTwStorage::RemoveTask(int taskId) {
  CAutoLock lock(m_csTasks);
  for (auto it = m_vecTasks.begin(); it != m_vecTasks.end(); ++it) {
    if ((*it)->m_nTaskId == taskId) {
      delete *it;
      m_vecTasks.erase(it);
      return;
    }
  }
}

HRESULT CTwStorage::CancelTask(int taskId, const wchar_t* fileId) { return E_NOTIMPL; }

HRESULT CTwStorage::OnCancelTask(IWebSvrOperator* op, void* context) { return AnswerNotBuilt(op, L"cancel_task"); }

HRESULT CTwStorage::OnGetTaskState(IWebSvrOperator* op, void* context) {
  return AnswerNotBuilt(op, L"get_taskstate");
}
