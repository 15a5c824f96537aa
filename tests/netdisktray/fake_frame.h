// A web service frame for add-in tests: records the routes registered on it
// and can refuse the n-th registration.
#pragma once

#include <string>
#include <vector>

#include "skyhaven/websvr.h"

class RecordingFrame : public ComObject<IWebSvrFrm> {
 public:
  struct Route {
    std::string uri;
    WebSvrHandler handler;
    void* context;
  };

  RecordingFrame() { AddRef(); }  // owned by the test

  HRESULT Init() override { return S_OK; }
  HRESULT Uninit() override { return S_OK; }
  HRESULT RegisterHandler(const char* uri, WebSvrHandler handler, void* context) override {
    if (static_cast<int>(attempts++) == failAt) return failure;
    routes.push_back({uri, handler, context});
    return S_OK;
  }
  HRESULT Poll(int) override { return S_OK; }
  HRESULT GetRootPath(BSTR* path) override {
    *path = SysAllocString(L"/nonexistent");
    return S_OK;
  }

  const Route* Find(const std::string& uri) const {
    for (const Route& r : routes)
      if (r.uri == uri) return &r;
    return nullptr;
  }

  std::vector<Route> routes;
  size_t attempts = 0;
  int failAt = -1;  // index of the registration to refuse
  HRESULT failure = E_OUTOFMEMORY;
};
