// The tray message add-in's second interface and its factory.
//
// A first-in first-out queue of pop-up notices for the tray program, which
// takes them one by one through "/netdisktray/popmessage". Other add-ins
// reach it through the add-in manager: FindModule("AddinModule_NetDiskTray"),
// then QueryInterface for INetDiskTray. Every method may be called from any
// thread.
//
// A notice is one text of key=value pairs joined by "&", handed on
// unchanged: "type" ("1": a kept backup copy), "popupmode" ("blend",
// "slide"), "showtime" (ms, 0: until closed), "caption", "content" (HTML)
// and "filelocal" (UrlEncode'd), "height" and "width" (pixels at 96 dpi).
#pragma once

#include "platform/bstr.h"
#include "platform/com.h"
#include "skyhaven/addin.h"

struct INetDiskTray : IUnknown {
  static constexpr IID iid{0xBFEF030E, 0x4A80, 0x4763, {0x85, 0x08, 0x01, 0xFD, 0x45, 0x5D, 0x30, 0xF4}};

  // Queues a notice (null: a notice without text) with the next id.
  // E_FAIL, and nothing queued, when the queue is at its bound or memory
  // runs out.
  virtual HRESULT PushMessage(const wchar_t* text) = 0;
  // Takes the oldest notice: its id and its text (null when it had none),
  // which the caller frees. E_FAIL when the queue is empty.
  virtual HRESULT PopMessage(int* id, BSTR* text) = 0;
  // Keeps a text under `key` in a second list; the ids of the queue do not
  // change.
  virtual HRESULT PushKeyed(int key, const wchar_t* text) = 0;
  // A copy of the newest text kept under `key`, which stays. E_FAIL when
  // there is none.
  virtual HRESULT GetKeyed(int key, BSTR* text) = 0;
  // Empty the queue or the keyed list; the next id keeps counting.
  virtual HRESULT ClearQueue() = 0;
  virtual HRESULT ClearKeyed() = 0;
};

// Creates the add-in with one reference for the caller. E_FAIL when the
// object cannot be made.
HRESULT CreateNetDiskTray(IAddinModule** out);
