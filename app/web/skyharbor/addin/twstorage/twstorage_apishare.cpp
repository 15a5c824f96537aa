#include "twstorage_apishare.h"

CApiShare::CApiShare() {
  m_pShare = curl_share_init();
  if (m_pShare == nullptr) return;
  curl_share_setopt(m_pShare, CURLSHOPT_LOCKFUNC, &CApiShare::Lock);
  curl_share_setopt(m_pShare, CURLSHOPT_UNLOCKFUNC, &CApiShare::Unlock);
  curl_share_setopt(m_pShare, CURLSHOPT_USERDATA, this);
  curl_share_setopt(m_pShare, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  curl_share_setopt(m_pShare, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  // TLS sessions are not shared: with them, libcurl 7.88 hands one
  // OpenSSL session to two connections at once, and each copies or frees
  // its certificate stack outside the share's lock (a data race).
}

CApiShare::~CApiShare() {
  if (m_pShare) curl_share_cleanup(m_pShare);
}

void CApiShare::Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<CApiShare*>(self)->m_locks[data].lock();
}

void CApiShare::Unlock(CURL*, curl_lock_data data, void* self) { static_cast<CApiShare*>(self)->m_locks[data].unlock(); }

std::unique_ptr<CCurlHelper> CApiShare::NewRequest() {
  auto helper = std::make_unique<CCurlHelper>();
  if (!helper->Init()) return helper;
  // Without the share the request would go without the session: better no
  // request at all.
  if (m_pShare == nullptr || curl_easy_setopt(helper->m_hCURL, CURLOPT_SHARE, m_pShare) != CURLE_OK ||
      !helper->EnableCookies()) {
    curl_easy_cleanup(helper->m_hCURL);
    helper->m_hCURL = nullptr;
  }
  return helper;
}

std::unique_ptr<CCurlHelper> CApiShare::NewPrivateRequest() {
  auto helper = std::make_unique<CCurlHelper>();
  if (helper->Init() && !helper->EnableCookies()) {
    curl_easy_cleanup(helper->m_hCURL);
    helper->m_hCURL = nullptr;
  }
  return helper;
}

void CApiShare::ReplaceCookies(CCurlHelper* helper) {
  curl_slist* cookies = nullptr;
  if (helper && helper->m_hCURL) curl_easy_getinfo(helper->m_hCURL, CURLINFO_COOKIELIST, &cookies);
  const std::unique_ptr<CCurlHelper> session = NewRequest();
  if (session->m_hCURL) {
    curl_easy_setopt(session->m_hCURL, CURLOPT_COOKIELIST, "ALL");
    for (curl_slist* c = cookies; c != nullptr; c = c->next)
      curl_easy_setopt(session->m_hCURL, CURLOPT_COOKIELIST, c->data);
  }
  curl_slist_free_all(cookies);
}
