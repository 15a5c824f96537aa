/*
 * Turns one reply into at most one pop-up: Collect makes the call, ParseNotice reads the values
 * and a TfrmNotify carries them into a new TPopupWnd. Start has to create Caller first; after
 * Stop, Collect returns at once.
 */
#include "app/web/skytray/notify_collector.h"

#include "app/web/skytray/notice.h"
#include "app/web/skytray/notify_viewer.h"
#include "app/web/skytray/popup_viewers.h"

namespace {
constexpr const wchar_t* kModule = L"netdisktray";
constexpr const wchar_t* kAction = L"popmessage";
}  // namespace

void TNotifyCollector::Start() {
  // Released first, so a restart without a root object leaves Caller null rather than stale.
  Caller.Release();
  if (Mgr && Mgr->SkyPort()) Caller = SkyCreateCaller(Mgr->SkyPort());
}

void TNotifyCollector::Stop() { Caller.Release(); }

void TNotifyCollector::Fetch(TSkyFetcher& fetcher) { fetcher.Call(kModule, kAction, {}, 5); }

void TNotifyCollector::Collect() {
  if (!Caller || !Mgr || !Mgr->SkyPort()) return;
  CComPtr<ISkyParam> in = SkyCreateParam(Mgr->SkyPort());
  CComPtr<ISkyParam> out = SkyCreateParam(Mgr->SkyPort());
  SkyCall(Caller, kModule, kAction, in, out, 5);
  if (SkyGetValue(out, L"code") != L"ok") return;

  const TRect work = Screen ? Screen->WorkAreaRect() : TRect{0, 0, 1024, 768};
  const TNotice n = ParseNotice([&out](const std::wstring& key) { return SkyGetValue(out, key); }, work);
  TPopupWndMgr* mgr = GetPopupWndMgr();
  TPopupWnd* p = mgr->NewPopup();
  p->SetCaption(n.Caption);
  p->Mode = n.Mode;
  p->resize(n.Width, n.Height);
  p->ShowTime = n.ShowTime;
  auto* form = new TfrmNotify(p);
  // These fields are filled before ShowPopup because the form reads them when it is shown.
  form->Content = n.Content;
  form->FileLocal = n.FileLocal;
  form->MsgType = n.MsgType;
  p->SetViewer(form);
  mgr->ShowPopup(p);
}
