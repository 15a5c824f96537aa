// The application and screen objects of skytray and the seams under them.
//
// The tray's code is written against two process-wide objects: one
// `Application` object (owner of the forms, its event slots, its window that
// receives timer messages) and one `Screen` object (work area, resolution,
// pointer, two event slots). Under them sit Qt 6 and the X server; each
// platform fact that a test must steer is reached through a seam:
//   ITickSource     the 32-bit millisecond tick count (wraps at 2^32)
//   IScreenSource   the work area (_NET_WORKAREA under X), logical pixels per
//                   inch and the pointer position, in device pixels
//   ITimerFactory   the timers of forms and collectors (TTimer)
//   IWindowTimers   the timers of the application window (TTimerEx)
// Each Set...ForTest installs a replacement (not owned; null restores the
// real one). All of this is GUI-thread only.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "app/web/skytray/tray_types.h"

// ---- seams ---------------------------------------------------------------

class ITickSource {
 public:
  virtual ~ITickSource() = default;
  virtual uint32_t GetTickCount() = 0;
};

class IScreenSource {
 public:
  virtual ~IScreenSource() = default;
  virtual TRect WorkArea() = 0;
  virtual int PixelsPerInch() = 0;
  virtual TPoint CursorPos() = 0;
};

class TTimer;
class ITimerFactory {
 public:
  virtual ~ITimerFactory() = default;
  virtual std::unique_ptr<TTimer> NewTimer() = 0;
};

// Timers of the application window: a set timer delivers WM_TIMER with its
// id to Application->DispatchMessage every interval until killed.
class IWindowTimers {
 public:
  virtual ~IWindowTimers() = default;
  virtual bool SetTimer(uint32_t id, uint32_t intervalMs) = 0;  // false: refused
  virtual bool KillTimer(uint32_t id) = 0;
};

void SetTickSourceForTest(ITickSource* source);
void SetScreenSourceForTest(IScreenSource* source);
void SetTimerFactoryForTest(ITimerFactory* factory);
void SetWindowTimersForTest(IWindowTimers* timers);

// The installed window-timer service (the real one unless a test set one).
IWindowTimers& ApplicationWindowTimers();

// Milliseconds since some start, wrapping at 2^32, from the installed source.
uint32_t GetTickCount();

// ---- timer ---------------------------------------------------------------

// A form's timer: while Enabled, Interval > 0 and OnTimer is set,
// OnTimer(this) runs every Interval ms from the message loop. Changing
// Enabled or Interval restarts the period. Made through the factory seam.
class TTimer : public TObject {
 public:
  static std::unique_ptr<TTimer> Create();
  ~TTimer() override = default;

  bool Enabled() const { return m_enabled; }
  void SetEnabled(bool on);
  uint32_t Interval() const { return m_interval; }
  void SetInterval(uint32_t ms);
  void SetOnTimer(TNotifyEvent handler);
  const TNotifyEvent& OnTimer() const { return m_onTimer; }
  // Whether the timer would fire now (what a fake reports as armed).
  bool Running() const { return m_enabled && m_interval > 0 && static_cast<bool>(m_onTimer); }

  // Called by the backend at each period.
  void Fire() { m_onTimer(this); }

 protected:
  TTimer() = default;
  // Arms or disarms the backend after a change, per Running().
  virtual void Update() = 0;

 private:
  bool m_enabled = true;
  uint32_t m_interval = 1000;
  TNotifyEvent m_onTimer;
};

// ---- application and screen ----------------------------------------------

constexpr uint32_t WM_TIMER = 0x0113;
constexpr uint32_t WM_USER = 0x0400;

struct TMessage {
  uint32_t Msg = 0;
  uintptr_t WParam = 0;
  intptr_t LParam = 0;
  intptr_t Result = 0;
};

struct THintInfo {
  TPoint HintPos;
  int HintMaxWidth = 0;
};

using TMessageEvent = TEvent<TMessage&, bool&>;           // message, handled
using TIdleEvent = TEvent<TObject*, bool&>;               // sender, done
using TShowHintEvent = TEvent<std::wstring&, bool&, THintInfo&>;
using TSettingChangeEvent = TEvent<TObject*, int32_t, const std::wstring&, int32_t&>;
using TWindowHook = TEvent<TMessage&, bool&>;             // message, handled

class TApplication : public TObject {
 public:
  // The twelve event slots that may be shared (see multi_proc.h). Code
  // assigns them only through that unit.
  TMessageEvent OnMessage;
  TIdleEvent OnIdle;
  TNotifyEvent OnModalBegin, OnModalEnd, OnActivate, OnDeactivate, OnRestore, OnMinimize;
  TShowHintEvent OnShowHint;
  TSettingChangeEvent OnSettingChange;

  // An id for the application window (what other instances are told): the
  // process id, never 0.
  uint32_t Handle() const;

  // Ends the message loop; forms that only hide on close cannot veto it.
  void Terminate();
  bool Terminated() const { return m_terminated; }

  // Reports an exception that a handler let through; the program goes on.
  void HandleException(TObject* sender, const std::exception& e);
  const std::vector<std::string>& ExceptionsForTest() const { return m_exceptions; }

  // Hooks see the application window's messages before its own handling;
  // the first that sets handled ends the dispatch.
  void HookMainWindow(TWindowHook hook);
  void UnhookMainWindow(TWindowHook hook);
  // Delivers one message to the application window (hooks, then default).
  void DispatchMessage(TMessage& msg);
  // Runs one idle pass; answers the done flag (false: run another soon).
  bool DoIdle();
  // Raise the simple events (the layer calls these when Qt reports them).
  void DoNotify(TNotifyEvent TApplication::*slot) { (this->*slot)(this); }

 private:
  std::vector<TWindowHook> m_hooks;
  std::vector<std::string> m_exceptions;
  bool m_terminated = false;
};

class TScreen : public TObject {
 public:
  TNotifyEvent OnActiveControlChange;
  TNotifyEvent OnActiveFormChange;

  TRect WorkAreaRect() const;
  int PixelsPerInch() const;
  TPoint CursorPos() const;
};

// The process's two objects; they exist from TrayLayerStart to TrayLayerEnd.
extern TApplication* Application;
extern TScreen* Screen;

// Creates Application and Screen (and, when a QGuiApplication runs, ties
// their events to it) / destroys them. The real program calls these around
// its main block; headless tests may call them without Qt.
void TrayLayerStart();
void TrayLayerEnd();
