// The folder and file proxy routes and the file cache switch routes.
//
// A proxy route copies some form variables into a request to one path of
// the remote API, adds its fixed fields and hands the service's reply back
// byte for byte, whatever its Result or HTTP status says.
#include <cstring>
#include <string>
#include <vector>

#include "platform/bstr.h"
#include "platform/text.h"
#include "skyhaven/skyhaven_hlp.h"
#include "skyhaven/writelog.h"
#include "twstorage.h"

namespace {

// Forwards web form requests to a remote API and switches the file cache flag. Each proxy handler
// pairs the object passed as context with one constant route table and calls a shared runner. The
// runner copies the server root under the API lock, posts the listed form variables plus the
// constant ones, and writes back either the service's body or a locally built reply. The two cache
// handlers contact no service: they read or set one flag on the object.
struct FixedField {
  const wchar_t* name;
  const wchar_t* value;  // null: the public password setting
};

// The tables below fill this by position: path, required, optional, fixed. The two name lists
// share a type, so swapping them still compiles but turns a mandatory variable into one whose
// absence is ignored.
struct ProxyRoute {
  const wchar_t* apiPath;
  std::vector<const wchar_t*> required;
  std::vector<const wchar_t*> optional;
  std::vector<FixedField> fixed;
};

const ProxyRoute kRegister{L"/zh-cn/i/2.0/auth/register/", {L"username", L"password"}, {L"maxspace"},
                           {{L"saveoldversion", L"NOSAVE"}}};
const ProxyRoute kGetSpace{L"/zh-cn/i/2.0/auth/get_space/", {L"username"}, {}, {}};
// Here maxspace is mandatory, while registration forwards it only as an optional field.
const ProxyRoute kSetMaxSpace{L"/zh-cn/i/2.0/auth/max_space_change/", {L"username", L"maxspace"}, {}, {}};
// Nothing is required, so a request with an empty form still goes out, carrying just the domain
// field.
const ProxyRoute kDir{L"/zh-cn/i/2.0/dir/", {}, {L"folder", L"offset", L"length"}, {{L"domain", L"NORMAL"}}};
const ProxyRoute kNewFolder{L"/zh-cn/i/2.0/folders/new/", {L"name"}, {L"parent"}, {{L"sharing", L"PRIVATE"}}};
const ProxyRoute kMoveFolder{L"/zh-cn/i/2.0/folders/move/", {L"id"}, {L"parent"}, {}};
// A rename also sends sharing as PRIVATE; a "sharing" form variable from the caller is not
// forwarded, because no list names it.
const ProxyRoute kEditFolder{L"/zh-cn/i/2.0/folders/edit/", {L"id"}, {L"name"}, {{L"sharing", L"PRIVATE"}}};
const ProxyRoute kDeleteFolder{L"/zh-cn/i/2.0/folders/delete/", {L"id"}, {}, {}};
const ProxyRoute kGetFileInfo{L"/zh-cn/i/2.0/files/get/", {L"id"}, {}, {}};
const ProxyRoute kMoveFile{L"/zh-cn/i/2.0/files/move/", {L"id"}, {L"parent"}, {}};
// Only id is mandatory, yet every edit also sends the three fixed fields, even one that changes
// just the tags.
const ProxyRoute kEditFileInfo{L"/zh-cn/i/2.0/files/edit/",
                               {L"id"},
                               {L"name", L"tags", L"description"},
                               {{L"protection", L"YES"}, {L"sharing", L"PRIVATE"}, {L"publicpassword", nullptr}}};
const ProxyRoute kDeleteFile{L"/zh-cn/i/2.0/files/delete/", {L"id"}, {}, {}};

HRESULT RunProxyRoute(IWebSvrOperator* op, CTwStorage* self, const ProxyRoute& route) {
  op->Write(nullptr);
  HRESULT hr = E_FAIL;
  // The builder holds the address of hr, so hr must outlive it and later assignments go through
  // the same variable.
  CReplyBuilder reply(&hr);
  // Declared outside the inner block because the code after Exit0 still reads the body from it.
  const std::unique_ptr<CCurlHelper> request = self->GetApiRequest();
  CCurlHelper* helper = request.get();
  {
    std::wstring strRoot;
    {
      CAutoLock lock(self->m_csApi);
      // Registering comes before any login: without a root of its own the
      // route takes the one a login without "url" would take.
      if (g_strServerRoot.empty()) self->ResolveServerRoot(nullptr, &g_strServerRoot);
      // Working on a copy means this lock need not be held during the network call.
      strRoot = g_strServerRoot;
    }
    for (const wchar_t* name : route.required) {
      // The first required variable that fails ends the route before anything is posted.
      hr = ForwardFormField(op, helper, name, FALSE);
      ERROR_CHECK_COM(hr);
    }
    // Results are dropped on purpose: a missing optional variable must not stop the request.
    for (const wchar_t* name : route.optional) ForwardFormField(op, helper, name, TRUE);
    for (const FixedField& field : route.fixed) {
      // The local string keeps the text alive for the call below, whichever source it came from.
      const std::wstring strValue = field.value ? field.value : StoragePublicPassword();
      helper->AddPostField(field.name, strValue.c_str());
    }
    // Paths begin with a slash, so the root is joined as it stands; a root ending in one would
    // give a double slash.
    hr = self->PostApiRequest(helper, (strRoot + route.apiPath).c_str(), nullptr,
                              StorageApiTimeoutSeconds());
    ERROR_CHECK_COM(hr);
  }
Exit0:
  // Compared with S_OK rather than tested for success, since a time-out or cancel can return
  // another success code without a reply to pass on.
  if (hr == S_OK) {
    op->WriteData(helper->m_strBody.c_str(), -1);
  } else {
    op->WriteData(reply.GetReply(), -1);
  }
  return op->End();
}

}  // namespace

HRESULT CTwStorage::OnRegister(IWebSvrOperator* op, void* context) {
  return RunProxyRoute(op, static_cast<CTwStorage*>(context), kRegister);
}
HRESULT CTwStorage::OnGetSpace(IWebSvrOperator* op, void* context) {
  return RunProxyRoute(op, static_cast<CTwStorage*>(context), kGetSpace);
}
HRESULT CTwStorage::OnSetMaxSpace(IWebSvrOperator* op, void* context) {
  return RunProxyRoute(op, static_cast<CTwStorage*>(context), kSetMaxSpace);
}
HRESULT CTwStorage::OnDir(IWebSvrOperator* op, void* context) {
  return RunProxyRoute(op, static_cast<CTwStorage*>(context), kDir);
}
HRESULT CTwStorage::OnNewFolder(IWebSvrOperator* op, void* context) {
  return RunProxyRoute(op, static_cast<CTwStorage*>(context), kNewFolder);
}
HRESULT CTwStorage::OnMoveFolder(IWebSvrOperator* op, void* context) {
  return RunProxyRoute(op, static_cast<CTwStorage*>(context), kMoveFolder);
}
HRESULT CTwStorage::OnEditFolder(IWebSvrOperator* op, void* context) {
  return RunProxyRoute(op, static_cast<CTwStorage*>(context), kEditFolder);
}
HRESULT CTwStorage::OnDeleteFolder(IWebSvrOperator* op, void* context) {
  return RunProxyRoute(op, static_cast<CTwStorage*>(context), kDeleteFolder);
}
HRESULT CTwStorage::OnGetFileInfo(IWebSvrOperator* op, void* context) {
  return RunProxyRoute(op, static_cast<CTwStorage*>(context), kGetFileInfo);
}
HRESULT CTwStorage::OnMoveFile(IWebSvrOperator* op, void* context) {
  return RunProxyRoute(op, static_cast<CTwStorage*>(context), kMoveFile);
}
HRESULT CTwStorage::OnEditFileInfo(IWebSvrOperator* op, void* context) {
  return RunProxyRoute(op, static_cast<CTwStorage*>(context), kEditFileInfo);
}
HRESULT CTwStorage::OnDeleteFile(IWebSvrOperator* op, void* context) {
  return RunProxyRoute(op, static_cast<CTwStorage*>(context), kDeleteFile);
}

HRESULT CTwStorage::OnGetFileCacheState(IWebSvrOperator* op, void* context) {
  auto* self = static_cast<CTwStorage*>(context);
  op->Write(nullptr);
  HRESULT hr = S_OK;
  CReplyBuilder reply(&hr);
  reply.AddData(L"enable", self->m_bFileCacheEnabled.load() ? L"true" : L"false");
  op->WriteData(reply.GetReply(), -1);
  return op->End();
}

// Without "enable" the switch stays as it is.
HRESULT CTwStorage::OnPutFileCacheState(IWebSvrOperator* op, void* context) {
  auto* self = static_cast<CTwStorage*>(context);
  op->Write(nullptr);
  HRESULT hr = E_FAIL;
  CReplyBuilder reply(&hr);
  CComBSTR bstrEnable;
  hr = op->GetFormVar(L"enable", &bstrEnable);
  // A failure is logged but does not leave the handler, so the caller still gets a reply built
  // from hr.
  if (FAILED(hr)) SH_LOG(5, L"%s", L"ERROR_CHECK_COM:hr");
  if (hr == S_OK) {
    // A null string becomes an empty one, because a string view must not be built from a null
    // pointer.
    const wchar_t* value = bstrEnable.IsNull() ? L"" : static_cast<const wchar_t*>(bstrEnable);
    // Only "true" in any case switches the cache on: "TRUE" gives 1, while "1", "yes" or an empty
    // value gives 0.
    self->m_bFileCacheEnabled = EqualsNoCaseAscii(std::wstring_view(value), L"true") ? 1 : 0;
  }
  op->WriteData(reply.GetReply(), -1);
  return op->End();
}
