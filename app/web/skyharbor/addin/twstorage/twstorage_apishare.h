// CApiShare: what the remote API calls of the storage add-in share. Each
// call runs on a handle of its own, so a stalled call holds up no other;
// the handles share one cookie store (the login session) and the DNS
// cache. libcurl takes the share's locks around every use of them,
// for a moment each, never across the network.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "httpclient/curl_helper.h"

class CApiShare {
 public:
  CApiShare();
  ~CApiShare();
  CApiShare(const CApiShare&) = delete;
  CApiShare& operator=(const CApiShare&) = delete;

  // A new helper whose requests carry the session's cookies and keep the
  // cookies servers set; its handle is null when libcurl could not make one.
  std::unique_ptr<CCurlHelper> NewRequest();
  // A new helper with a cookie store of its own, empty (a login's, which
  // must not touch the session until it has succeeded).
  static std::unique_ptr<CCurlHelper> NewPrivateRequest();
  // The session's cookies become those of `helper` (made by
  // NewPrivateRequest), none when it is null.
  void ReplaceCookies(CCurlHelper* helper);

 private:
  static void Lock(CURL* handle, curl_lock_data data, curl_lock_access access, void* self);
  static void Unlock(CURL* handle, curl_lock_data data, void* self);

  CURLSH* m_pShare = nullptr;
  std::mutex m_locks[CURL_LOCK_DATA_LAST];
};
