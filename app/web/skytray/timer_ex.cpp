/*
 * Shares the application window's timers among TTimerEx objects through a registry of slots.
 * UpdateTimer registers or unregisters a timer's handler; a tick then reaches Hook as WM_TIMER, is
 * matched to its slot by id and goes on to TimerHandler and OnTimer. TimerExStart hooks the
 * window, so it has to run, with Application already created, before ticks can arrive.
 */
#include "app/web/skytray/timer_ex.h"

#include <memory>
#include <vector>

#include "app/web/skytray/list2.h"

namespace {

constexpr uint32_t kFirstId = 2048;

struct TTimerSubItem {
  int32_t Key = 0;
  int32_t Interval = 0;
  TList2 Handlers;
  bool Alive = true;
};

struct Registry {
  std::vector<std::shared_ptr<TTimerSubItem>> slots;
  int32_t keyCounter = 255;
};
Registry* g_reg = nullptr;

Registry& Reg() {
  if (!g_reg) g_reg = new Registry;
  return *g_reg;
}

void Hook(void*, TMessage& msg, bool& handled) {
  if (!g_reg || msg.Msg != WM_TIMER || msg.WParam < kFirstId) return;
  size_t slot = msg.WParam - kFirstId;
  if (slot >= g_reg->slots.size() || !g_reg->slots[slot]) return;
  // The shared_ptr keeps the entry alive if a handler unregisters it, as SetInterval called from
  // OnTimer does. Alive is then false and the loop ends, even though the slot may already hold the
  // new entry.
  std::shared_ptr<TTimerSubItem> entry = g_reg->slots[slot];
  TMessage copy = msg;
  copy.WParam = static_cast<uintptr_t>(entry->Key);
  for (int32_t i = 0; entry->Alive && i < entry->Handlers.Count(); ++i) {
    TTimerHandler::FromMethod(entry->Handlers.Items(i))(copy);
  }
  msg.Result = copy.Result;
  handled = true;
}

const TWindowHook kHook = TWindowHook::Plain(&Hook);

}  // namespace

uint32_t RegisterTimer(int32_t key, int32_t interval, TTimerHandler handler) {
  Registry& r = Reg();
  // A key that already runs at another interval is refused with 0, which cannot be mistaken for an
  // id because those start at 2048.
  for (auto& e : r.slots)
    if (e && e->Key == key && e->Interval != interval) return 0;
  for (size_t i = 0; i < r.slots.size(); ++i) {
    auto& e = r.slots[i];
    if (e && e->Key == key && e->Interval == interval) {
      e->Handlers.Add(handler.ToMethod());
      return kFirstId + static_cast<uint32_t>(i);
    }
  }
  auto entry = std::make_shared<TTimerSubItem>();
  entry->Key = key;
  entry->Interval = interval;
  entry->Handlers.Add(handler.ToMethod());
  size_t slot = 0;
  while (slot < r.slots.size() && r.slots[slot]) ++slot;
  if (slot == r.slots.size()) r.slots.emplace_back();
  r.slots[slot] = entry;
  uint32_t id = kFirstId + static_cast<uint32_t>(slot);
  if (!ApplicationWindowTimers().SetTimer(id, static_cast<uint32_t>(interval))) return 0;
  return id;
}

// Answers -1 while other handlers still share the entry, 1 once the entry is freed and its timer
// killed, and 0 if nothing matched or KillTimer failed.
int32_t UnregisterTimer(int32_t key, TTimerHandler handler) {
  if (!g_reg) return 0;
  for (size_t i = 0; i < g_reg->slots.size(); ++i) {
    auto& e = g_reg->slots[i];
    if (!e || e->Key != key || e->Handlers.IndexOf(handler.ToMethod()) < 0) continue;
    e->Handlers.Remove(handler.ToMethod());
    if (e->Handlers.Count() > 0) return -1;
    e->Alive = false;
    e.reset();
    return ApplicationWindowTimers().KillTimer(kFirstId + static_cast<uint32_t>(i)) ? 1 : 0;
  }
  return 0;
}

int TimerExSlotCount() { return g_reg ? static_cast<int>(g_reg->slots.size()) : 0; }

void TimerExStart() {
  Reg().keyCounter = 255;
  if (Application) Application->HookMainWindow(kHook);
}

void TimerExEnd() {
  if (Application) Application->UnhookMainWindow(kHook);
  if (g_reg) {
    for (size_t i = 0; i < g_reg->slots.size(); ++i) {
      if (!g_reg->slots[i]) continue;
      g_reg->slots[i]->Alive = false;
      ApplicationWindowTimers().KillTimer(kFirstId + static_cast<uint32_t>(i));
    }
  }
  delete g_reg;
  g_reg = nullptr;
}

TTimerEx::TTimerEx(TObject*) : m_key(++Reg().keyCounter) {}

TTimerEx::~TTimerEx() {
  // With m_enabled false, UpdateTimer only unregisters, so the destructor does not reach the
  // throw.
  m_enabled = false;
  UpdateTimer();
}

void TTimerEx::SetEnabled(bool on) {
  if (on == m_enabled) return;
  m_enabled = on;
  UpdateTimer();
}

void TTimerEx::SetInterval(uint32_t ms) {
  if (ms == m_interval) return;
  m_interval = ms;
  UpdateTimer();
}

void TTimerEx::SetOnTimer(TNotifyEvent handler) {
  m_onTimer = handler;
  UpdateTimer();
}

void TTimerEx::Timer() { m_onTimer(this); }

void TTimerEx::UpdateTimer() {
  // Unregistering comes first because a key cannot change its interval in place; a change
  // therefore starts a new period.
  UnregisterTimer(m_key, OwnHandler());
  if (m_interval != 0 && m_enabled && m_onTimer) {
    if (RegisterTimer(m_key, static_cast<int32_t>(m_interval), OwnHandler()) == 0)
      throw EOutOfResources("Not enough timers available");
  }
}

void TTimerEx::TimerHandler(TMessage&) {
  // A std::exception from OnTimer is stopped here so that it does not travel up through Hook into
  // the message dispatch; without an Application it is dropped.
  try {
    Timer();
  } catch (const std::exception& e) {
    if (Application) Application->HandleException(this, e);
  }
}
