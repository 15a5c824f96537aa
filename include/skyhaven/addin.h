// The add-in module interface and the add-in manager interface.
#pragma once

#include "platform/bstr.h"
#include "platform/com.h"
#include "skyhaven/websvr.h"

struct IAddinMgr;

struct IAddinModule : IUnknown {
  static constexpr IID iid{0x9414CD9A, 0x967F, 0x4FFA, {0x9E, 0x31, 0xF1, 0x02, 0xCC, 0xE7, 0x2A, 0x57}};
  virtual HRESULT GetName(BSTR* name) = 0;
  // Registers the add-in's routes on the frame and sets it up.
  virtual HRESULT Init(IWebSvrFrm* frame, IAddinMgr* manager) = 0;
  // Stops the add-in's work and lets go of the frame and the manager.
  virtual HRESULT Uninit() = 0;
  virtual HRESULT IsBusy(int* busy) = 0;
};

struct IAddinMgr : IUnknown {
  static constexpr IID iid{0xF72E6956, 0xA4CF, 0x44EB, {0x91, 0x03, 0x17, 0xA3, 0xC7, 0x7D, 0x88, 0xE1}};
  virtual HRESULT Init(IWebSvrFrm* frame) = 0;
  virtual HRESULT Uninit() = 0;
  virtual HRESULT AddModule(IAddinModule* module) = 0;
  virtual HRESULT UninitAll() = 0;
  virtual HRESULT FindModule(BSTR name, IAddinModule** module) = 0;
  virtual HRESULT IsBusy(int* busy) = 0;
};

using AddinFactory = HRESULT (*)(IAddinModule** out);
