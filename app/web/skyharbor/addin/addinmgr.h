// The add-in manager: creates the add-ins in a fixed order, initialises
// them with the frame (where they register routes) and itself (where they
// find each other by name), answers whether any is busy and uninitialises
// them at shutdown.
#pragma once

#include <vector>

#include "skyhaven/addin.h"

class CAddinMgr : public ComObject<IAddinMgr> {
 public:
  // `factories` in creation order; the program passes the four add-ins,
  // tests pass their own.
  explicit CAddinMgr(std::vector<AddinFactory> factories);
  ~CAddinMgr() override;

  HRESULT Init(IWebSvrFrm* frame) override;
  HRESULT Uninit() override;
  HRESULT AddModule(IAddinModule* module) override;
  HRESULT UninitAll() override;
  HRESULT FindModule(BSTR name, IAddinModule** module) override;
  HRESULT IsBusy(int* busy) override;

 private:
  void ReleaseAll();
  std::vector<AddinFactory> m_vecFactories;
  // Written only during start-up and shutdown, when no request and no
  // watcher can read it; read freely in between.
  std::vector<IAddinModule*> m_vecModules;
};

// With the given factories (tests) or with the program's own table.
HRESULT CreateAddinMgr(IWebSvrFrm* frame, const std::vector<AddinFactory>& factories, IAddinMgr** out);
HRESULT CreateAddinMgr(IWebSvrFrm* frame, IAddinMgr** out);
// The program's add-ins in creation order (tray message, transfer, file
// cache, storage), defined beside the program's entry.
std::vector<AddinFactory> GetAddinFactories();
