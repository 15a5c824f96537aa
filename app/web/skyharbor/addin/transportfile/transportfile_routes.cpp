// The routes under /transportfile/. Every handler writes the default text
// header, answers with one reply text (failures included) and ends.
#include <cmath>
#include <cwchar>
#include <string_view>
#include <unordered_set>

#include "platform/text.h"
#include "platform/wformat.h"
#include "skyhaven/skyhaven_hlp.h"
#include "skyhaven/writelog.h"
#include "transfer_text.h"
#include "transportfile.h"

namespace {

// Shared last step of the handlers that use a reply builder, on success and failure alike. The
// text is built here, after the handler has set hr and added its fields, so anything added to the
// reply later would not be sent.
void Finish(IWebSvrOperator* op, CReplyBuilder& reply) {
  op->WriteData(reply.GetReply(), -1);
  op->End();
}

// Whether any of these form variables carries an encoded NUL.
bool AnyValueHasNul(IWebSvrOperator* op, std::initializer_list<const char*> names) {
  char* pBody = nullptr;
  int nLength = 0;
  // A body that cannot be read counts as carrying no NUL.
  if (op->GetBody(&pBody, &nLength) != S_OK || pBody == nullptr) return false;
  // The view points into the operator's own body without copying it, so it must not be kept beyond
  // this call.
  std::string_view form(pBody, static_cast<size_t>(nLength));
  for (const char* name : names) {
    if (FormValueHasNul(form, name)) return true;
  }
  return false;
}

// Reads "taskid" and finds that task; null (with the failure logged) when
// the variable is absent, not a task id or no such task exists.
TransferTask* LookupTask(IWebSvrOperator* op, CTransportFile* pThis, int* pnTaskId) {
  // This hr is local to the lookup. Callers see only the null and leave through their own Exit0
  // with their hr still E_FAIL. The id may already be written when null comes back, namely when it
  // parses but no task has it.
  HRESULT hr = S_OK;
  TransferTask* pTask = nullptr;
  {
    // The inner block closes before Exit0 because C++ forbids a jump past the initialisation of
    // such a string into its scope. Leaving the block early also frees it. The handlers below are
    // built the same way.
    CComBSTR bstrTaskId;
    hr = op->GetFormVar(L"taskid", &bstrTaskId);
    ERROR_CHECK_BOOL(hr == S_OK);
    ERROR_CHECK_BOOL(!AnyValueHasNul(op, {"taskid"}));
    ERROR_CHECK_BOOL(ParseTaskId(bstrTaskId, pnTaskId));
    pTask = pThis->FindTask(*pnTaskId);
    ERROR_CHECK_BOOL(pTask);
  }
Exit0:
  return pTask;
}

// "retry": absent or empty gives one attempt; otherwise its number (a text
// without digits gives 0: no limit).
int ReadRetry(IWebSvrOperator* op) {
  CComBSTR bstrRetry;
  if (op->GetFormVar(L"retry", &bstrRetry) != S_OK || bstrRetry.Length() == 0) return 1;
  return ParseDecimal(bstrRetry);
}

bool IsTrueNoCase(IWebSvrOperator* op, const wchar_t* name) {
  CComBSTR bstrValue;
  return op->GetFormVar(name, &bstrValue) == S_OK && EqualsNoCaseAscii(bstrValue.str(), L"true");
}

// Encoding keeps a free text inside its own reply field: a name "a&b" goes out as "a%26b".
std::wstring Encoded(const std::wstring& text) { return Utf8ToWide(UrlEncode(text.c_str())); }

// The integer part cut to its low 32 bits, read as a signed number.
int LowWord(double value) {
  // NaN and infinities give 0.
  double whole = std::trunc(value);
  if (!std::isfinite(whole)) return 0;
  // The value is reduced before the cast because converting a double outside the target's range is
  // undefined. fmod keeps the sign, hence the correction below. So 4294967301 gives 5, 3000000000
  // gives -1294967296, and -1 becomes 4294967295 and then -1 again.
  double low = std::fmod(whole, 4294967296.0);
  if (low < 0) low += 4294967296.0;
  return static_cast<int>(static_cast<uint32_t>(low));
}

}  // namespace

HRESULT CTransportFile::OnStartTask(IWebSvrOperator* op, void* context) {
  CTransportFile* pThis = static_cast<CTransportFile*>(context);
  HRESULT hr = E_FAIL;
  // The builder is given the address of hr, not its value, so hr has to be declared before it and
  // outlive it.
  CReplyBuilder reply(&hr);
  op->Write(nullptr);
  {
    CComBSTR bstrName, bstrCoreId, bstrDescript, bstrHidden;
    int nTaskId = -1;
    hr = op->GetFormVar(L"name", &bstrName);
    ERROR_CHECK_BOOL(hr == S_OK);
    op->GetFormVar(L"taskcoreid", &bstrCoreId);
    op->GetFormVar(L"descript", &bstrDescript);
    op->GetFormVar(L"hidden", &bstrHidden);
    // The core id is echoed into replies unencoded: "&" or "=" in it would
    // add fields of the client's choosing.
    ERROR_CHECK_BOOLEX(bstrCoreId.str().find_first_of(L"&=") == std::wstring::npos);
    ERROR_CHECK_BOOLEX(!AnyValueHasNul(op, {"taskcoreid"}));
    // Letter case counts here, unlike the other routes' "true".
    int nFlags = bstrHidden.str() == L"true" ? 9 : 1;
    const std::wstring strName = bstrName.str();
    // Without a core id the name stands in. Two tasks both started as "report" with no taskcoreid
    // therefore share one id, and OnGetTasks with currentonly lists just the newer.
    const std::wstring strCoreId = bstrCoreId.Length() > 0 ? bstrCoreId.str() : strName;
    hr = pThis->CreateTask(strName.c_str(), strCoreId.c_str(), bstrDescript.str().c_str(), &nTaskId, nFlags, nullptr,
                           nullptr);
    // The only way CreateTask fails: the table is at its bound.
    if (FAILED(hr)) reply.SetData(L"too many tasks.");
    // On failure this leaves the block, so the text for the reply has to be set before it, and no
    // taskid is added.
    ERROR_CHECK_COM(hr);
    reply.AddData(L"taskid", nTaskId);
  }
Exit0:
  Finish(op, reply);
  return hr;
}

HRESULT CTransportFile::OnCancelTask(IWebSvrOperator* op, void* context) {
  CTransportFile* pThis = static_cast<CTransportFile*>(context);
  HRESULT hr = E_FAIL;
  CReplyBuilder reply(&hr);
  op->Write(nullptr);
  {
    int nTaskId = 0;
    CComBSTR bstrWait;
    // The lookup serves only as a check that the task exists; CancelTask is given the id, not the
    // pointer.
    if (!LookupTask(op, pThis, &nTaskId)) goto Exit0;
    // Anything but "false" (any case) waits, also an absent or empty value.
    BOOL bWait = !(op->GetFormVar(L"wait", &bstrWait) == S_OK && EqualsNoCaseAscii(bstrWait.str(), L"false"));
    hr = pThis->CancelTask(nTaskId, bWait);
    ERROR_CHECK_COM(hr);
  }
Exit0:
  Finish(op, reply);
  return hr;
}

HRESULT CTransportFile::OnFinishTask(IWebSvrOperator* op, void*) {
  HRESULT hr = S_OK;
  CReplyBuilder reply(&hr);
  op->Write(nullptr);
  Finish(op, reply);
  return hr;
}

HRESULT CTransportFile::OnHttpRequest(IWebSvrOperator* op, void* context) {
  CTransportFile* pThis = static_cast<CTransportFile*>(context);
  HRESULT hr = E_FAIL;
  CReplyBuilder reply(&hr);
  op->Write(nullptr);
  {
    int nTaskId = 0;
    CComBSTR bstrURL, bstrHeader, bstrPostField, bstrMethod;
    if (!LookupTask(op, pThis, &nTaskId)) goto Exit0;
    hr = op->GetFormVar(L"url", &bstrURL);
    // The url must be present but may be empty here, whereas OnDownload and OnUpload refuse an
    // empty one.
    ERROR_CHECK_BOOL(hr == S_OK);
    // The results of these three calls are ignored because the variables are optional.
    op->GetFormVar(L"header", &bstrHeader);
    op->GetFormVar(L"postfield", &bstrPostField);
    op->GetFormVar(L"method", &bstrMethod);
    // The reply carries the code only; the remote body stays in the task.
    hr = pThis->HttpRequest(nTaskId, bstrURL, bstrHeader, bstrPostField, bstrMethod);
    ERROR_CHECK_COM(hr);
  }
Exit0:
  Finish(op, reply);
  return hr;
}

HRESULT CTransportFile::OnDownload(IWebSvrOperator* op, void* context) {
  CTransportFile* pThis = static_cast<CTransportFile*>(context);
  HRESULT hr = E_FAIL;
  CReplyBuilder reply(&hr);
  op->Write(nullptr);
  {
    int nTaskId = 0;
    CComBSTR bstrURL, bstrFileId, bstrFileName, bstrHeader, bstrPostField;
    if (!LookupTask(op, pThis, &nTaskId)) goto Exit0;
    // The result is not looked at: the length test that follows refuses an absent and an empty
    // value alike. The other required variables are read the same way.
    op->GetFormVar(L"url", &bstrURL);
    ERROR_CHECK_BOOL(bstrURL.Length() > 0);
    op->GetFormVar(L"fileid", &bstrFileId);
    ERROR_CHECK_BOOL(bstrFileId.Length() > 0);
    // A "%00" in the form would cut the name short unseen further on.
    ERROR_CHECK_BOOL(!AnyValueHasNul(op, {"fileid", "filename"}));
    op->GetFormVar(L"filename", &bstrFileName);
    ERROR_CHECK_BOOL(bstrFileName.Length() > 0);
    op->GetFormVar(L"header", &bstrHeader);
    op->GetFormVar(L"postfield", &bstrPostField);
    // The transfer runs on the task's worker thread, so success here means that it was started,
    // not that the file has arrived. Its progress is read through OnGetTaskState.
    hr = pThis->Download(nTaskId, bstrURL, bstrHeader, bstrPostField, bstrFileName, bstrFileId, ReadRetry(op));
    ERROR_CHECK_COM(hr);
    reply.AddData(L"taskid", nTaskId);
  }
Exit0:
  Finish(op, reply);
  return hr;
}

HRESULT CTransportFile::OnUpload(IWebSvrOperator* op, void* context) {
  CTransportFile* pThis = static_cast<CTransportFile*>(context);
  HRESULT hr = E_FAIL;
  CReplyBuilder reply(&hr);
  op->Write(nullptr);
  {
    int nTaskId = 0;
    CComBSTR bstrURL, bstrFileId, bstrLocal, bstrFileField, bstrHeader, bstrPostField;
    if (!LookupTask(op, pThis, &nTaskId)) goto Exit0;
    op->GetFormVar(L"url", &bstrURL);
    ERROR_CHECK_BOOL(bstrURL.Length() > 0);
    op->GetFormVar(L"fileid", &bstrFileId);
    ERROR_CHECK_BOOL(bstrFileId.Length() > 0);
    op->GetFormVar(L"localpath", &bstrLocal);
    ERROR_CHECK_BOOL(bstrLocal.Length() > 0);
    op->GetFormVar(L"filefield", &bstrFileField);
    ERROR_CHECK_BOOL(bstrFileField.Length() > 0);
    ERROR_CHECK_BOOL(!AnyValueHasNul(op, {"fileid", "localpath", "filefield"}));
    op->GetFormVar(L"header", &bstrHeader);
    op->GetFormVar(L"postfield", &bstrPostField);
    // The field name goes before the local path, the reverse of the order in which they are read
    // above. All these arguments are wide strings, so the compiler would not notice a swap.
    hr = pThis->Upload(nTaskId, bstrURL, bstrHeader, bstrPostField, bstrFileField, bstrLocal, bstrFileId,
                       ReadRetry(op));
    ERROR_CHECK_COM(hr);
    reply.AddData(L"taskid", nTaskId);
  }
Exit0:
  Finish(op, reply);
  return hr;
}

HRESULT CTransportFile::OnGetTasks(IWebSvrOperator* op, void* context) {
  CTransportFile* pThis = static_cast<CTransportFile*>(context);
  HRESULT hr = S_OK;
  CReplyBuilder reply(&hr);
  op->Write(nullptr);
  const bool bActiveOnly = IsTrueNoCase(op, L"activeonly");
  const bool bCurrentOnly = IsTrueNoCase(op, L"currentonly");
  // The taskcoreids listed so far; the tasks' own texts never change, so
  // views of them stay valid while the add-in lives.
  std::unordered_set<std::wstring_view> setListed;
  int nCount = 0;
  // The visitor runs under the table lock, so it should stay short. It returns true for skipped
  // tasks too, since false would end the walk.
  pThis->ForEachTaskNewestFirst([&](TransferTask* pTask) {
    if (bActiveOnly && !pTask->IsInProgress()) return true;
    // This test must follow the activeonly one, so that a task left out there does not use up its
    // core id. Say task 0 is active, newer task 1 has ended and both have core id "a": currentonly
    // alone lists task 1, both filters together list task 0.
    if (bCurrentOnly && !setListed.insert(pTask->m_strTaskCoreId).second) return true;
    // The suffix counts listed tasks, not ids, so it runs from 0 to count - 1 without gaps.
    reply.AddData(FormatW(L"taskid%d", nCount).c_str(), pTask->m_nId);
    reply.AddData(FormatW(L"name%d", nCount).c_str(), Encoded(pTask->m_strName).c_str());
    ++nCount;
    return true;
  });
  reply.AddData(L"count", nCount, true);
  Finish(op, reply);
  return hr;
}

HRESULT CTransportFile::OnGetTaskState(IWebSvrOperator* op, void* context) {
  CTransportFile* pThis = static_cast<CTransportFile*>(context);
  HRESULT hr = E_FAIL;
  CReplyBuilder reply(&hr);
  op->Write(nullptr);
  {
    CComBSTR bstrTaskId, bstrState, bstrSubcode, bstrData;
    double dCurrent = 0, dTotal = 0;
    int nFlags = 0;
    hr = op->GetFormVar(L"taskid", &bstrTaskId);
    ERROR_CHECK_BOOL(hr == S_OK);
    int nTaskId = -1;
    TransferTask* pTask = nullptr;
    if (ParseTaskId(bstrTaskId, &nTaskId) && !AnyValueHasNul(op, {"taskid"})) pTask = pThis->FindTask(nTaskId);
    // The variable was present, so hr holds success at this point and would not show the failure.
    // The code and text are set by hand instead, unlike in the handlers that use LookupTask.
    if (pTask == nullptr) {
      reply.SetCode(L"error");
      reply.SetData(L"no taskid.");
      goto Exit0;
    }
    // The changing values are fetched through this call. The name, core id and description are
    // read straight from the task below, which works because they never change and tasks live as
    // long as the add-in.
    hr = pThis->GetTaskState(nTaskId, &bstrState, &bstrSubcode, &bstrData, &dCurrent, &dTotal, &nFlags);
    ERROR_CHECK_COM(hr);
    reply.SetCode(bstrState.str().c_str());
    reply.m_strSubcode = WideToUtf8(bstrSubcode.str());
    // The upload bit is tested first and wins if both are set; a task with neither reads "none".
    const wchar_t* szType = (nFlags & TRANSFER_FLAG_UPLOAD)     ? L"upload"
                            : (nFlags & TRANSFER_FLAG_DOWNLOAD) ? L"download"
                                                                : L"none";
    reply.AddData(L"taskid", nTaskId);
    reply.AddData(L"name", Encoded(pTask->m_strName).c_str());
    reply.AddData(L"taskcoreid", pTask->m_strTaskCoreId.c_str());
    reply.AddData(L"descript", Encoded(pTask->m_strDescript).c_str());
    reply.AddData(L"type", szType);
    reply.AddData(L"hidden", (nFlags & TRANSFER_FLAG_HIDDEN) ? L"true" : L"false");
    reply.AddData(L"data", bstrData.str().c_str());
    // Byte counts go out as 32-bit numbers and wrap: a total of 5368709120 is reported as
    // 1073741824.
    reply.AddData(L"bytescurrent", LowWord(dCurrent));
    reply.AddData(L"bytestotal", LowWord(dTotal));
  }
Exit0:
  Finish(op, reply);
  return hr;
}

HRESULT CTransportFile::OnOther(IWebSvrOperator* op, void*) {
  op->Write(nullptr);
  op->WriteData("test", -1);
  op->End();
  return S_OK;
}
