// CNetDiskTray: the tray message add-in, "AddinModule_NetDiskTray".
//
// One queue lock guards both lists and the next id; nothing else is locked
// while it is held, so a push waits only for another push or pop.
//
// The queue has bounds (settings `MaxTrayNotices` and `MaxTrayQueueKB`): a
// client may push faster than the tray takes notices, or no tray may run at
// all. A push past either bound is refused, and the log says so.
#pragma once

#include <cstddef>
#include <list>

#include "inetdisktray.h"
#include "platform/sync.h"
#include "skyhaven/addin.h"
#include "skyhaven/websvr.h"

// One notice: its id (in the keyed list: its key) and its text, null when
// it was pushed without one.
struct TrayMessage {
  int id = 0;
  CComBSTR text;
};

class CNetDiskTray : public ComObject<IAddinModule, INetDiskTray> {
 public:
  static constexpr size_t kDefaultMaxNotices = 1000;
  static constexpr size_t kDefaultMaxQueueKB = 4096;

  CNetDiskTray() = default;
  CNetDiskTray(const CNetDiskTray&) = delete;
  CNetDiskTray& operator=(const CNetDiskTray&) = delete;

  // IAddinModule
  HRESULT GetName(BSTR* name) override;
  HRESULT Init(IWebSvrFrm* frame, IAddinMgr* manager) override;
  HRESULT Uninit() override;
  HRESULT IsBusy(int* busy) override;

  // INetDiskTray
  HRESULT PushMessage(const wchar_t* text) override;
  HRESULT PopMessage(int* id, BSTR* text) override;
  HRESULT PushKeyed(int key, const wchar_t* text) override;
  HRESULT GetKeyed(int key, BSTR* text) override;
  HRESULT ClearQueue() override;
  HRESULT ClearKeyed() override;

  // Most notices the queue holds, and most characters of their texts
  // together. Init reads them from the settings; tests set them here.
  void SetQueueBounds(size_t maxNotices, size_t maxChars);

  // Route handlers; `context` is the CNetDiskTray.
  static HRESULT OnPushMessage(IWebSvrOperator* op, void* context);
  static HRESULT OnPopMessage(IWebSvrOperator* op, void* context);

 private:
  // Fills `message` with a copy of `text`; false when memory runs out.
  static bool MakeMessage(int id, const wchar_t* text, std::list<TrayMessage>* holder);
  // PushMessage; *pbFull tells a refusal by the bounds from a lack of memory.
  HRESULT Push(const wchar_t* text, bool* pbFull);

  CCriticalSection m_csQueue;
  std::list<TrayMessage> m_lstMessages;  // newest at the front
  std::list<TrayMessage> m_lstKeyed;     // newest at the front
  int m_nNextId = 0;
  size_t m_nQueuedChars = 0;  // of the texts in m_lstMessages
  size_t m_nMaxNotices = kDefaultMaxNotices;
  size_t m_nMaxChars = kDefaultMaxQueueKB * 1024;
};
