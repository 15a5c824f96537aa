/*
 * Holds the list of add-ins and drives their life. Init creates each one through its factory,
 * lists it with AddModule and only then initialises them in list order; UninitAll takes them down
 * in the same order. The list keeps raw pointers with one counted reference each, taken in
 * AddModule and given back in ReleaseAll or UninitAll.
 */
#include "addinmgr.h"

#include <cwchar>

#include "skyhaven/writelog.h"

CAddinMgr::CAddinMgr(std::vector<AddinFactory> factories) : m_vecFactories(std::move(factories)) {}

CAddinMgr::~CAddinMgr() { ReleaseAll(); }

// Only gives the references back; add-ins that are initialised need their Uninit before this.
void CAddinMgr::ReleaseAll() {
  for (IAddinModule* module : m_vecModules) module->Release();
  m_vecModules.clear();
}

HRESULT CAddinMgr::Init(IWebSvrFrm* frame) {
  HRESULT hr = S_OK;
  size_t nInitialised = 0;
  CComPtr<IAddinMgr> spMgr;
  {
    for (AddinFactory factory : m_vecFactories) {
      CComPtr<IAddinModule> spModule;
      hr = factory(&spModule);
      ERROR_CHECK_COM(hr);
      hr = AddModule(spModule);
      ERROR_CHECK_COM(hr);
    }
    hr = QueryInterface(IAddinMgr::iid, reinterpret_cast<void**>(&spMgr));
    ERROR_CHECK_COM(hr);
    // All add-ins are listed before the first Init runs, so each can look up the others by name,
    // though a later one is not initialised yet.
    for (IAddinModule* module : m_vecModules) {
      hr = module->Init(frame, spMgr);
      ERROR_CHECK_COM(hr);
      // Counted only after success: if the third of four add-ins fails, the first two get Uninit
      // and all four are released.
      ++nInitialised;
    }
  }
Exit0:
  if (FAILED(hr)) {
    // Add-ins that came up before the failure may already run threads or
    // hold files: take them down again before the failure is answered.
    for (size_t i = 0; i < nInitialised; ++i) m_vecModules[i]->Uninit();
    ReleaseAll();
  }
  return hr;
}

HRESULT CAddinMgr::Uninit() { return UninitAll(); }

HRESULT CAddinMgr::AddModule(IAddinModule* module) {
  HRESULT hr = S_OK;
  {
    ERROR_CHECK_BOOLEX(module != nullptr);
    CComBSTR bstrName;
    hr = module->GetName(&bstrName);
    ERROR_CHECK_COM(hr);
    // The result code is ignored because the pointer tells enough: if it is set, the name is taken
    // and the new module is refused.
    CComPtr<IAddinModule> spFindModule;
    FindModule(bstrName, &spFindModule);
    ERROR_CHECK_BOOLEX(!spFindModule);
    module->AddRef();
    m_vecModules.push_back(module);
  }
Exit0:
  return hr;
}

HRESULT CAddinMgr::UninitAll() {
  for (IAddinModule* module : m_vecModules) {
    module->Uninit();
    module->Release();
  }
  // With the list empty, a second call or the destructor releases nothing twice.
  m_vecModules.clear();
  return S_OK;
}

HRESULT CAddinMgr::FindModule(BSTR name, IAddinModule** module) {
  if (!module) return E_POINTER;
  for (IAddinModule* candidate : m_vecModules) {
    CComBSTR bstrName;
    if (FAILED(candidate->GetName(&bstrName))) continue;
    bool bothNull = !name && bstrName.IsNull();
    // Comparing the lengths first keeps wmemcmp inside both strings and lets names with an
    // embedded NUL compare in full.
    bool bothEqual = name && !bstrName.IsNull() && SysStringLen(name) == bstrName.Length() &&
                     std::wmemcmp(name, bstrName.m_str, bstrName.Length()) == 0;
    if (bothNull || bothEqual) {
      // The caller gets a reference of its own and must release it.
      candidate->AddRef();
      *module = candidate;
      return S_OK;
    }
  }
  return E_FAIL;
}

HRESULT CAddinMgr::IsBusy(int* busy) {
  HRESULT hr = S_OK;
  {
    ERROR_CHECK_BOOLEX(busy != nullptr);
    *busy = 0;
    for (IAddinModule* module : m_vecModules) {
      hr = module->IsBusy(busy);
      ERROR_CHECK_COM(hr);
      // One busy add-in settles the answer; the later ones are not asked.
      if (*busy) break;
    }
  }
Exit0:
  return hr;
}

HRESULT CreateAddinMgr(IWebSvrFrm* frame, const std::vector<AddinFactory>& factories, IAddinMgr** out) {
  HRESULT hr = S_OK;
  {
    ERROR_CHECK_BOOLEX(out != nullptr);
    CComPtr<CAddinMgr> spMgr(new CAddinMgr(factories));
    hr = spMgr->Init(frame);
    ERROR_CHECK_COM(hr);
    *out = spMgr.Detach();
  }
Exit0:
  return hr;
}
