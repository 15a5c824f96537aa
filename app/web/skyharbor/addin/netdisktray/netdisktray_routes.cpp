// The routes under /netdisktray/. Every request gets a reply text.
#include <string>

#include "netdisktray.h"
#include "platform/text.h"
#include "skyhaven/skyhaven_hlp.h"
#include "skyhaven/writelog.h"

// Form variable "msg" (optional): queued as it is. "code=error&data=queue
// full." when the queue is at its bound.
HRESULT CNetDiskTray::OnPushMessage(IWebSvrOperator* op, void* context) {
  auto* self = static_cast<CNetDiskTray*>(context);
  HRESULT hr = S_OK;
  CReplyBuilder reply(&hr);
  op->Write(nullptr);
  {
    CComBSTR bstrMsg;
    // Absent: a notice without text.
    op->GetFormVar(L"msg", &bstrMsg);
    bool bFull = false;
    hr = self->Push(bstrMsg, &bFull);
    if (bFull) reply.SetData(L"queue full.");
    ERROR_CHECK_COM(hr);
  }
Exit0:
  op->WriteData(reply.GetReply(), -1);
  op->End();
  return S_OK;
}

// "code=ok&<notice>&taskid=<id>", the notice's pairs left out when it has
// no text; "code=error" when the queue is empty.
HRESULT CNetDiskTray::OnPopMessage(IWebSvrOperator* op, void* context) {
  auto* self = static_cast<CNetDiskTray*>(context);
  HRESULT hr = S_OK;
  CReplyBuilder reply(&hr);
  op->Write(nullptr);
  {
    int nId = 0;
    CComBSTR bstrText;
    hr = self->PopMessage(&nId, &bstrText);
    if (FAILED(hr)) goto Exit0;
    // The notice's pairs go out as they are: the builder escapes nothing.
    if (bstrText.Length() > 0) reply.m_strExtra = WideToUtf8(bstrText.str());
    reply.AddData(L"taskid", nId);
  }
Exit0:
  op->WriteData(reply.GetReply(), -1);
  op->End();
  return S_OK;
}
