/*
 * Keeps tray notices in memory in two lists: a bounded first-in first-out queue and a keyed list
 * that is read without removing anything. A new notice is built in a private one-node list outside
 * the lock, then spliced to the front; a pop splices the last node out the same way. The lists,
 * the next id, the bounds and the character count share one lock, and the count must change in the
 * same locked step as the queue.
 */
#include "netdisktray.h"

#include <algorithm>
#include <cwchar>
#include <new>

#include "skyhaven/settings.h"
#include "skyhaven/writelog.h"

HRESULT CreateNetDiskTray(IAddinModule** out) {
  if (out == nullptr) return E_POINTER;
  CNetDiskTray* tray = new (std::nothrow) CNetDiskTray();
  if (tray == nullptr) return E_FAIL;
  tray->AddRef();
  *out = static_cast<IAddinModule*>(tray);
  return S_OK;
}

HRESULT CNetDiskTray::GetName(BSTR* name) {
  if (name == nullptr) return E_POINTER;
  *name = SysAllocString(L"AddinModule_NetDiskTray");
  return *name ? S_OK : E_OUTOFMEMORY;
}

HRESULT CNetDiskTray::Init(IWebSvrFrm* frame, IAddinMgr* manager) {
  HRESULT hr = S_OK;
  {
    ERROR_CHECK_BOOLEX(frame != nullptr);
    const int nMaxNotices = GetSettingInt(L"MaxTrayNotices", "SKYHARBOR_MAX_TRAY_NOTICES",
                                          static_cast<int>(kDefaultMaxNotices));
    const int nMaxKB = GetSettingInt(L"MaxTrayQueueKB", "SKYHARBOR_MAX_TRAY_QUEUE_KB",
                                     static_cast<int>(kDefaultMaxQueueKB));
    // Raised to at least 1 before the cast, since a negative setting would become a huge size_t.
    // The KB figure is counted in characters, not bytes: 4096 allows 4,194,304 characters. This
    // comes before the routes are registered, so a pushed notice meets the configured bounds.
    SetQueueBounds(static_cast<size_t>(std::max(1, nMaxNotices)), static_cast<size_t>(std::max(1, nMaxKB)) * 1024);
    hr = frame->RegisterHandler("/netdisktray/pushmessage", &CNetDiskTray::OnPushMessage, this);
    ERROR_CHECK_COM(hr);
    hr = frame->RegisterHandler("/netdisktray/popmessage", &CNetDiskTray::OnPopMessage, this);
    ERROR_CHECK_COM(hr);
  }
Exit0:
  return hr;
}

HRESULT CNetDiskTray::Uninit() {
  ClearQueue();
  ClearKeyed();
  return S_OK;
}

// Notices still waiting in the queue do not count as busy.
HRESULT CNetDiskTray::IsBusy(int* busy) {
  if (busy == nullptr) return E_POINTER;
  *busy = 0;
  return S_OK;
}

// Appends one node to `holder` and fills it. On false the holder may keep a node without its text,
// so callers must drop it. A null text stays null, distinct from an empty one.
bool CNetDiskTray::MakeMessage(int id, const wchar_t* text, std::list<TrayMessage>* holder) {
  try {
    holder->emplace_back();
  } catch (const std::bad_alloc&) {
    return false;
  }
  TrayMessage& message = holder->back();
  message.id = id;
  if (text != nullptr) {
    message.text.Attach(SysAllocString(text));
    if (message.text.IsNull()) return false;
  }
  return true;
}

// Lowering the bounds drops nothing already queued; pushes are refused until enough has been
// popped.
void CNetDiskTray::SetQueueBounds(size_t maxNotices, size_t maxChars) {
  CAutoLock lock(m_csQueue);
  m_nMaxNotices = maxNotices;
  m_nMaxChars = maxChars;
}

HRESULT CNetDiskTray::PushMessage(const wchar_t* text) {
  bool bFull = false;
  return Push(text, &bFull);
}

HRESULT CNetDiskTray::Push(const wchar_t* text, bool* pbFull) {
  const size_t nChars = text ? wcslen(text) : 0;
  size_t nMaxNotices = 0, nMaxChars = 0;
  // To be called with the lock held. It copies the bounds out so that the log line, written after
  // the lock is released, shows the values that decided.
  auto fits = [&] {
    nMaxNotices = m_nMaxNotices;
    nMaxChars = m_nMaxChars;
    // The middle test protects the unsigned subtraction. With 900 characters queued and a bound of
    // 1000, a text of 100 fits and one of 101 does not; if the bound was lowered to 800, the test
    // fails before 800 - 900 could wrap around.
    return m_lstMessages.size() < nMaxNotices && m_nQueuedChars <= nMaxChars && nChars <= nMaxChars - m_nQueuedChars;
  };
  {
    // Checked before the copy as well: an oversized text is never copied.
    CAutoLock lock(m_csQueue);
    *pbFull = !fits();
  }
  if (!*pbFull) {
    // The copy is made outside the lock; only the splice and the id are
    // taken under it.
    std::list<TrayMessage> holder;
    if (!MakeMessage(0, text, &holder)) return E_FAIL;
    CAutoLock lock(m_csQueue);
    *pbFull = !fits();
    if (!*pbFull) {
      // The id is taken only once the notice is accepted, so a refused push leaves no gap in the
      // numbering.
      holder.front().id = m_nNextId++;
      m_lstMessages.splice(m_lstMessages.begin(), holder);
      m_nQueuedChars += nChars;
      return S_OK;
    }
  }
  SH_LOG(4, L"CNetDiskTray Module:notice queue full (at most %d notices, %d KB), notice of %d characters refused",
         static_cast<int>(nMaxNotices), static_cast<int>(nMaxChars / 1024), static_cast<int>(nChars));
  return E_FAIL;
}

HRESULT CNetDiskTray::PopMessage(int* id, BSTR* text) {
  if (id == nullptr || text == nullptr) return E_POINTER;
  std::list<TrayMessage> taken;
  {
    CAutoLock lock(m_csQueue);
    if (m_lstMessages.empty()) return E_FAIL;
    // The oldest notice is at the back. Splicing moves its node without allocating, so a pop
    // cannot lose a notice for lack of memory.
    taken.splice(taken.begin(), m_lstMessages, std::prev(m_lstMessages.end()));
    m_nQueuedChars -= taken.front().text.Length();
  }
  *id = taken.front().id;
  *text = taken.front().text.Detach();
  return S_OK;
}

// An older text under the same key is not replaced; it stays behind the new one, which GetKeyed
// meets first.
HRESULT CNetDiskTray::PushKeyed(int key, const wchar_t* text) {
  std::list<TrayMessage> holder;
  if (!MakeMessage(key, text, &holder)) return E_FAIL;
  CAutoLock lock(m_csQueue);
  m_lstKeyed.splice(m_lstKeyed.begin(), holder);
  return S_OK;
}

HRESULT CNetDiskTray::GetKeyed(int key, BSTR* text) {
  if (text == nullptr) return E_POINTER;
  CAutoLock lock(m_csQueue);
  for (const TrayMessage& message : m_lstKeyed) {
    if (message.id != key) continue;
    // Copied under the lock, because ClearKeyed on another thread could otherwise free the text
    // meanwhile.
    BSTR copy = message.text.Copy();
    if (copy == nullptr && !message.text.IsNull()) return E_FAIL;
    *text = copy;
    return S_OK;
  }
  return E_FAIL;
}

HRESULT CNetDiskTray::ClearQueue() {
  std::list<TrayMessage> dropped;
  {
    CAutoLock lock(m_csQueue);
    // The swap takes constant time; the nodes are freed when `dropped` goes out of scope, after
    // the lock is released.
    dropped.swap(m_lstMessages);
    m_nQueuedChars = 0;
  }
  return S_OK;
}

HRESULT CNetDiskTray::ClearKeyed() {
  std::list<TrayMessage> dropped;
  {
    CAutoLock lock(m_csQueue);
    dropped.swap(m_lstKeyed);
  }
  return S_OK;
}
