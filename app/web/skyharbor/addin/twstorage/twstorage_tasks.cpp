// Task records, cancel and the task state route.
//
// Records are freed by their task's end callback on the transfer's worker
// thread, so everything taken from a record is copied while m_csTasks is
// held; nothing found under the lock is used after it.
#include <cerrno>
#include <climits>
#include <cwchar>
#include <string>

#include "platform/bstr.h"
#include "platform/text.h"
#include "skyhaven/skyhaven_hlp.h"
#include "skyhaven/writelog.h"
#include "twstorage.h"

namespace {

// A task id as clients send it: an optional minus and decimal digits that
// fit an int. Anything else is no task id (it must not mean task 0).
bool ParseTaskId(const wchar_t* text, int* id) {
  if (!text || !*text) return false;
  const wchar_t* p = text + (*text == L'-' ? 1 : 0);
  if (!*p) return false;
  for (const wchar_t* q = p; *q; ++q) {
    if (*q < L'0' || *q > L'9') return false;
  }
  errno = 0;
  wchar_t* end = nullptr;
  const long long value = std::wcstoll(text, &end, 10);
  if (errno == ERANGE || value < INT_MIN || value > INT_MAX) return false;
  *id = static_cast<int>(value);
  return true;
}

}  // namespace

CStorageTask* CTwStorage::FindTaskLocked(int taskId) {
  for (CStorageTask* task : m_vecTasks) {
    if (task->m_nTaskId == taskId) return task;
  }
  return nullptr;
}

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

HRESULT CTwStorage::CancelTask(int taskId, const wchar_t* fileId) {
  HRESULT hr = S_OK;
  CStorageTask save;
  {
    if (taskId == -1 && !(fileId && wcslen(fileId) > 0)) {
      SH_LOG(5, L"%s", L"ERROR_CHECK_BOOLEX:szFileId && wcslen(szFileId) > 0");
      hr = E_FAIL;
      goto Exit0;
    }
    bool bFound = false;
    {
      CAutoLock lock(m_csTasks);
      for (const CStorageTask* pTask : m_vecTasks) {
        if (taskId != -1 ? pTask->m_nTaskId == taskId : pTask->m_strFileId == fileId) {
          taskId = pTask->m_nTaskId;
          save.m_strUserName = pTask->m_strUserName;
          save.m_strFileId = pTask->m_strFileId;
          save.m_strFileName = pTask->m_strFileName;
          save.m_nSave = pTask->m_nSave;
          bFound = true;
          break;
        }
      }
    }
    if (!bFound) {
      if (taskId != -1) {
        SH_LOG(5, L"%s", L"ERROR_CHECK_BOOLEX:pTask");
        hr = E_FAIL;
      } else {
        SH_LOG(9, L"%s", L"CHECK_BOOLEX:pTask");
      }
      goto Exit0;
    }

    // Only an upload has a persisted task; a download of the same file
    // must not take the pending upload with it, nor an earlier save the
    // task of a later one.
    int nFlags = 0;
    if (m_spTransportFile->GetTaskState(taskId, nullptr, nullptr, nullptr, nullptr, nullptr, &nFlags) == S_OK &&
        (nFlags & TRANSFER_FLAG_UPLOAD)) {
      ForgetSave(save);
    }
    m_spTransportFile->CancelTask(taskId, TRUE);
  }
Exit0:
  return hr;
}

HRESULT CTwStorage::OnCancelTask(IWebSvrOperator* op, void* context) {
  auto* self = static_cast<CTwStorage*>(context);
  op->Write(nullptr);
  HRESULT hr = E_FAIL;
  CReplyBuilder reply(&hr);
  {
    CComBSTR bstrFileId, bstrTaskId;
    const bool bHasFileId = op->GetFormVar(L"fileid", &bstrFileId) == S_OK;
    int nTaskId = -1;
    if (op->GetFormVar(L"taskid", &bstrTaskId) == S_OK) {
      ERROR_CHECK_BOOLEX(ParseTaskId(bstrTaskId.str().c_str(), &nTaskId));
    }
    const std::wstring strFileId = bstrFileId.str();
    hr = self->CancelTask(nTaskId, bHasFileId ? strFileId.c_str() : nullptr);
  }
Exit0:
  op->WriteData(reply.GetReply(), -1);
  return op->End();
}

HRESULT CTwStorage::OnGetTaskState(IWebSvrOperator* op, void* context) {
  auto* self = static_cast<CTwStorage*>(context);
  op->Write(nullptr);
  HRESULT hr = E_FAIL;
  std::string strReply;
  {
    CComBSTR bstrTaskId;
    hr = op->GetFormVar(L"taskid", &bstrTaskId);
    ERROR_CHECK_BOOL(hr == S_OK);
    int nTaskId = 0;
    if (!ParseTaskId(bstrTaskId.str().c_str(), &nTaskId)) {
      hr = E_FAIL;
      goto Exit0;
    }
    CComBSTR bstrState, bstrSubcode, bstrData;
    int nFlags = 0;
    hr = self->m_spTransportFile->GetTaskState(nTaskId, &bstrState, &bstrSubcode, &bstrData, nullptr, nullptr,
                                               &nFlags);
    if (hr != S_OK) {
      if (SUCCEEDED(hr)) hr = E_FAIL;
      goto Exit0;
    }
    std::wstring strState = bstrState.str();
    const std::wstring strSubcode = bstrSubcode.str();
    // A shown download has arrived only once its container was checked.
    if (nFlags == TRANSFER_FLAG_DOWNLOAD && EqualsNoCaseAscii(std::wstring_view(strState), L"finish")) {
      if (EqualsNoCaseAscii(std::wstring_view(strSubcode), L"valid")) {
        strState = L"finish";
      } else if (EqualsNoCaseAscii(std::wstring_view(strSubcode), L"invalid") ||
                 EqualsNoCaseAscii(std::wstring_view(strSubcode), L"unsupportversion")) {
        strState = L"error";
      } else {
        strState = L"progress";
      }
    }
    strReply = "code=" + WideToUtf8(strState);
    if (!strSubcode.empty()) strReply += "&subcode=" + WideToUtf8(strSubcode);
    strReply += "&data=" + WideToUtf8(bstrData.str());
  }
Exit0:
  if (hr != S_OK) strReply = "code=error&data=no taskid.";
  op->WriteData(strReply.c_str(), -1);
  return op->End();
}
