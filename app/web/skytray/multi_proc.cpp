/*
 * Stands between the event slots of Application and Screen and their handlers. Start saves a
 * slot's handler and puts Dispatch in its place, Dispatch walks the list and calls the saved
 * handler, and End puts that handler back. All state is static per Multicast type, so the Id keeps
 * events with equal argument types apart, such as ids 3 to 8. Registrations count only between
 * MultiProcStart and MultiProcEnd.
 */
#include "app/web/skytray/multi_proc.h"

#include <memory>

#include "app/web/skytray/list2.h"

namespace {

// With A registered before B, the first order calls B, A, saved; the second calls saved, A, B, the
// exact reverse.
enum class Order { NewestFirstSavedAfter, SavedFirstOldestFirst };

// One taken-over event: its list, the saved handler and the dispatcher.
// `Slot` finds the event slot; `Go` says whether to call the next handler
// (the handled/done flags of the first two events).
template <int Id, class... A>
struct Multicast {
  using Event = TEvent<A...>;
  // Null outside Start and End, hence the checks before each use.
  static inline std::unique_ptr<TList2> list;
  static inline Event saved;
  static inline Order order = Order::NewestFirstSavedAfter;
  static inline bool (*go)(A&...) = nullptr;

  static bool Go(A&... a) { return go ? go(a...) : true; }

  static void Dispatch(void*, A... a) {
    int32_t n = list ? list->Count() : 0;
    if (order == Order::SavedFirstOldestFirst) {
      saved(a...);
      for (int32_t i = 0; i < n && list && i < list->Count(); ++i) Event::FromMethod(list->Items(i))(a...);
      return;
    }
    // A handler may shrink the list, so the index is checked again before each call. If the one at
    // index 2 of three removes itself and index 1, the count is 1: index 1 is skipped and index 0
    // still runs. Handlers added meanwhile wait for the next dispatch.
    for (int32_t i = n - 1; i >= 0; --i) {
      // Reference arguments are shared by all handlers, so a flag set by one is seen here before
      // the next; stopping also skips the saved handler.
      if (!Go(a...)) return;
      if (list && i < list->Count()) Event::FromMethod(list->Items(i))(a...);
    }
    if (Go(a...)) saved(a...);
  }

  static void Start(Event& slot, Order o, bool (*g)(A&...) = nullptr) {
    list = std::make_unique<TList2>();
    saved = slot;
    order = o;
    go = g;
    slot = Event::Plain(&Dispatch);
  }
  static void End(Event& slot) {
    slot = saved;
    saved = Event{};
    list.reset();
  }
  // Outside Start and End the handler is dropped silently. Duplicates are kept and called once per
  // entry.
  static void Add(Event h) {
    if (list) list->Add(h.ToMethod());
  }
  static void Remove(Event h) {
    if (!list) return;
    // Runs backwards so that a deletion shifts only entries already visited; every duplicate goes.
    for (int32_t i = list->Count() - 1; i >= 0; --i)
      if (list->Items(i) == h.ToMethod()) list->Delete(i);
  }
};

bool NotHandled(TMessage&, bool& handled) { return !handled; }
// The opposite sense to NotHandled: a handler that sets done to false ends the round.
bool StillDone(TObject*&, bool& done) { return done; }

using MsgCast = Multicast<1, TMessage&, bool&>;
using IdleCast = Multicast<2, TObject*, bool&>;
using ModalBeginCast = Multicast<3, TObject*>;
using ModalEndCast = Multicast<4, TObject*>;
using ActivateCast = Multicast<5, TObject*>;
using DeactivateCast = Multicast<6, TObject*>;
using RestoreCast = Multicast<7, TObject*>;
using MinimizeCast = Multicast<8, TObject*>;
using HintCast = Multicast<9, std::wstring&, bool&, THintInfo&>;
using SettingCast = Multicast<10, TObject*, int32_t, const std::wstring&, int32_t&>;
using ControlCast = Multicast<11, TObject*>;
using FormCast = Multicast<12, TObject*>;

bool g_started = false;

}  // namespace

void MultiProcStart() {
  // A second start would save Dispatch as its own saved handler and recurse without end. When an
  // object is missing g_started stays false, so a later call can still start.
  if (g_started || !Application || !Screen) return;
  g_started = true;
  const Order kNew = Order::NewestFirstSavedAfter, kOld = Order::SavedFirstOldestFirst;
  MsgCast::Start(Application->OnMessage, kNew, &NotHandled);
  IdleCast::Start(Application->OnIdle, kNew, &StillDone);
  ModalBeginCast::Start(Application->OnModalBegin, kNew);
  ModalEndCast::Start(Application->OnModalEnd, kOld);
  ActivateCast::Start(Application->OnActivate, kNew);
  DeactivateCast::Start(Application->OnDeactivate, kOld);
  RestoreCast::Start(Application->OnRestore, kOld);
  MinimizeCast::Start(Application->OnMinimize, kNew);
  HintCast::Start(Application->OnShowHint, kNew);
  SettingCast::Start(Application->OnSettingChange, kNew);
  ControlCast::Start(Screen->OnActiveControlChange, kNew);
  FormCast::Start(Screen->OnActiveFormChange, kNew);
}

// Writes to the slots, so Application and Screen must still exist. Whatever was put into a slot
// directly since the start is overwritten.
void MultiProcEnd() {
  if (!g_started) return;
  g_started = false;
  FormCast::End(Screen->OnActiveFormChange);
  ControlCast::End(Screen->OnActiveControlChange);
  SettingCast::End(Application->OnSettingChange);
  HintCast::End(Application->OnShowHint);
  MinimizeCast::End(Application->OnMinimize);
  RestoreCast::End(Application->OnRestore);
  DeactivateCast::End(Application->OnDeactivate);
  ActivateCast::End(Application->OnActivate);
  ModalEndCast::End(Application->OnModalEnd);
  ModalBeginCast::End(Application->OnModalBegin);
  IdleCast::End(Application->OnIdle);
  MsgCast::End(Application->OnMessage);
}

void AddIdleHandler(TIdleEvent handler) { IdleCast::Add(handler); }
void RemoveIdleHandler(TIdleEvent handler) { IdleCast::Remove(handler); }
void AddActiveControlChangeHandler(TNotifyEvent handler) { ControlCast::Add(handler); }
void RemoveActiveControlChangeHandler(TNotifyEvent handler) { ControlCast::Remove(handler); }
