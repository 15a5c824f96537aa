// TTimerEx: a timer that owns no window. Every TTimerEx runs its timer on
// the application window (IWindowTimers in tray_app.h) with the id 2048 +
// its registry slot and receives it through one hook of that window, so any
// number of them costs no window of their own. The tray icon's animation
// runs on one.
//
// Registry: slots reused lowest first; each entry is (key, interval,
// handlers). A key has one interval. The hook takes WM_TIMER messages whose
// id is at least 2048 and whose slot holds an entry, calls the entry's
// handlers in order with the id replaced by the key, and stops calling them
// once a handler freed the entry. Everything else goes to the window.
//
// TimerExStart/TimerExEnd are the unit's start and end (after the
// application object exists / before it goes).
#pragma once

#include <cstdint>
#include <stdexcept>

#include "app/web/skytray/tray_app.h"

class EOutOfResources : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using TTimerHandler = TEvent<TMessage&>;

class TTimerEx : public TObject {
 public:
  explicit TTimerEx(TObject* owner = nullptr);
  ~TTimerEx() override;
  TTimerEx(const TTimerEx&) = delete;
  TTimerEx& operator=(const TTimerEx&) = delete;

  int32_t Key() const { return m_key; }
  bool Enabled() const { return m_enabled; }
  void SetEnabled(bool on);
  uint32_t Interval() const { return m_interval; }
  void SetInterval(uint32_t ms);
  const TNotifyEvent& OnTimer() const { return m_onTimer; }
  void SetOnTimer(TNotifyEvent handler);

  // Calls OnTimer with this timer as sender.
  virtual void Timer();

 private:
  void UpdateTimer();
  void TimerHandler(TMessage& msg);
  TTimerHandler OwnHandler() { return TTimerHandler::Of<&TTimerEx::TimerHandler>(this); }

  int32_t m_key;
  uint32_t m_interval = 1000;
  TNotifyEvent m_onTimer;
  bool m_enabled = true;
};

void TimerExStart();
void TimerExEnd();

// Registry access for the unit's own use and its tests.
uint32_t RegisterTimer(int32_t key, int32_t interval, TTimerHandler handler);
int32_t UnregisterTimer(int32_t key, TTimerHandler handler);
int TimerExSlotCount();
