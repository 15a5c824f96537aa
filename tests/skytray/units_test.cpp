// The small runtime units: the handler-reference list, the window-less
// timers on the application window, the event multicast, the command-action
// unit's start and end work, and the units' start and end order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/web/skytray/list2.h"
#include "app/web/skytray/multi_proc.h"
#include "app/web/skytray/qmx_actns.h"
#include "app/web/skytray/timer_ex.h"
#include "app/web/skytray/tray_modules.h"
#include "app/web/skytray/unicows.h"
#include "app/web/skytray/unit_colours.h"
#include "tests/skytray/tray_fakes.h"

using namespace trayfakes;

namespace {

// Casts two plain numbers to the halves of a handler reference, so tests can build equal or
// differing entries without real objects. The results are only compared and printed here, so they
// need not point anywhere.
TMethod M(uintptr_t code, uintptr_t data) { return TMethod{reinterpret_cast<void*>(code), reinterpret_cast<void*>(data)}; }

// Logs what the list reports through the virtual Notify as a sign and the code half, so M(7, 1)
// added reads "+7". The data half is left out, and a kind other than Added gets "-".
class Recording : public TList2 {
 public:
  std::vector<std::string> log;

 protected:
  void Notify(const TMethod& m, TNotifyKind kind) override {
    log.push_back((kind == TNotifyKind::Added ? "+" : "-") + std::to_string(reinterpret_cast<uintptr_t>(m.Code)));
  }
};

TEST(List2Test, GrowthEqualityAndErrors) {
  TList2 l;
  std::vector<int32_t> capacities;
  for (int i = 1; i <= 13; ++i) {
    l.Add(M(static_cast<uintptr_t>(i), 0));
    // Read after each Add, so capacities[i - 1] is the room held for i items. The fifth item takes
    // 4 to 8, the ninth 8 to 12, and the thirteenth takes 12 to 28, a step of 16 instead of 4.
    capacities.push_back(l.Capacity());
  }
  EXPECT_EQ(capacities[0], 4);
  EXPECT_EQ(capacities[4], 8);
  EXPECT_EQ(capacities[8], 12);
  EXPECT_EQ(capacities[12], 28);
  TList2 big;
  big.SetCapacity(80);
  // The first 80 items fill the preset room exactly; the 81st forces growth by 20, a quarter of
  // 80, which gives 100.
  for (int i = 0; i < 81; ++i) big.Add(M(1, 1));
  EXPECT_EQ(big.Capacity(), 100);

  TList2 five;
  for (int i = 0; i < 5; ++i) five.Add(M(1, static_cast<uintptr_t>(i)));
  EXPECT_EQ(five.IndexOf(M(1, 3)), 3);
  EXPECT_EQ(five.IndexOf(M(2, 3)), -1);  // both halves must match
  EXPECT_EQ(five.Remove(M(9, 9)), -1);
  EXPECT_EQ(five.Count(), 5);
  try {
    // Five items have indexes 0 to 4, so 5 is the first one out of range. FAIL leaves the test if
    // nothing is thrown; the catch then checks the text with the index in it.
    five.Delete(5);
    FAIL();
  } catch (const EListError& e) {
    EXPECT_STREQ(e.what(), "List index out of bounds (5)");
  }
  // Capacity may not drop below the count, and a count this large is refused. Both must throw
  // before changing anything, so the count is still 5 afterwards.
  EXPECT_THROW(five.SetCapacity(4), EListError);
  EXPECT_THROW(five.SetCount(0x4000000), EListError);
  EXPECT_EQ(five.Count(), 5);
}

TEST(List2Test, NotifiesOnlyNonEmptyItems) {
  Recording l;
  l.Add(M(7, 1));
  // An item with both halves null takes a place in the list but gives no notice, neither when it
  // is added nor when the SetCount(1) below deletes it.
  l.Add(TMethod{});
  l.SetCount(4);  // zero-filled growth: no notice
  l.SetCount(1);  // deletes from the last down
  l.Remove(M(7, 1));
  EXPECT_EQ(l.log, (std::vector<std::string>{"+7", "-7"}));
}

// Runs each timer test on a fresh layer with fake window timers. The fake goes in before
// TimerExStart and comes out after TimerExEnd, so the unit works with it from start to end. Timers
// declared in a test body are gone before TearDown runs.
class TimerExTest : public ::testing::Test {
 public:
  void SetUp() override {
    TrayLayerStart();
    SetWindowTimersForTest(&win);
    TimerExStart();
  }
  void TearDown() override {
    TimerExEnd();
    SetWindowTimersForTest(nullptr);
    TrayLayerEnd();
  }
  void Count(TObject* sender) { fired.push_back(static_cast<TTimerEx*>(sender)->Key()); }
  void Throw(TObject*) { throw std::runtime_error("boom"); }
  // Switches the timer off from inside its own handler, and logs -1 instead of the key so that
  // this path can be told apart.
  void DisableSelf(TObject* sender) {
    fired.push_back(-1);
    static_cast<TTimerEx*>(sender)->SetEnabled(false);
  }
  ManualWindowTimers win;
  std::vector<int32_t> fired;
};

TEST_F(TimerExTest, KeysSlotsAndRegistration) {
  TTimerEx a, b;
  EXPECT_EQ(a.Key(), 256);
  EXPECT_EQ(b.Key(), 257);
  EXPECT_TRUE(win.set.empty());  // no handler yet: no timer
  // Setting a handler is enough to register the timer. Slot 0 gives the window timer id 2048, and
  // 1000 ms is the interval of a timer that was given none.
  a.SetOnTimer(TNotifyEvent::Of<&TimerExTest::Count>(this));
  EXPECT_EQ(win.set, (std::map<uint32_t, uint32_t>{{2048, 1000}}));
  b.SetInterval(200);
  b.SetOnTimer(TNotifyEvent::Of<&TimerExTest::Count>(this));
  EXPECT_EQ(win.set.count(2049), 1u);

  win.Deliver(2048);
  win.Deliver(2049);
  EXPECT_EQ(fired, (std::vector<int32_t>{256, 257}));

  // Slot 0 freed and taken again by the next timer enabled.
  a.SetEnabled(false);
  EXPECT_EQ(win.set.count(2048), 0u);
  TTimerEx c;
  c.SetOnTimer(TNotifyEvent::Of<&TimerExTest::Count>(this));
  EXPECT_EQ(win.set.count(2048), 1u);
  // The third timer took over the freed slot and its id 2048 while b kept 2049, so the slot table
  // did not grow to three.
  EXPECT_EQ(TimerExSlotCount(), 2);

  // Zero interval: no timer.
  c.SetInterval(0);
  EXPECT_EQ(win.set.count(2048), 0u);
}

TEST_F(TimerExTest, ForeignMessagesReachTheWindowAndErrorsAreReported) {
  bool windowSaw = false;
  // A hook that notes the message but leaves its handled flag alone. It sees a timer message only
  // if the timer hook has not taken it first.
  auto seen = [](void* flag, TMessage&, bool&) { *static_cast<bool*>(flag) = true; };
  Application->HookMainWindow(TWindowHook::Plain(seen, &windowSaw));
  win.Deliver(100);  // below 2048
  EXPECT_TRUE(windowSaw);
  windowSaw = false;
  win.Deliver(2050);  // empty slot
  EXPECT_TRUE(windowSaw);

  TTimerEx bad;
  bad.SetOnTimer(TNotifyEvent::Of<&TimerExTest::Throw>(this));
  windowSaw = false;
  win.Deliver(2048);
  EXPECT_FALSE(windowSaw);  // taken by the timer hook
  ASSERT_EQ(Application->ExceptionsForTest().size(), 1u);
  win.Deliver(2048);
  EXPECT_EQ(Application->ExceptionsForTest().size(), 2u);  // still ticking

  TTimerEx self;
  self.SetOnTimer(TNotifyEvent::Of<&TimerExTest::DisableSelf>(this));
  // The earlier timer still holds 2048, so this one got 2049. Its handler must be able to remove
  // the registration while its own message is being delivered.
  win.Deliver(2049);
  EXPECT_EQ(fired, std::vector<int32_t>{-1});
  EXPECT_EQ(win.set.count(2049), 0u);

  win.refuse = true;
  TTimerEx none;
  try {
    none.SetOnTimer(TNotifyEvent::Of<&TimerExTest::Count>(this));
    FAIL();
  } catch (const EOutOfResources& e) {
    EXPECT_STREQ(e.what(), "Not enough timers available");
  }
  win.refuse = false;
}

// An idle handler that logs its name and touches done only when told to, so the other handlers in
// the chain leave the idle result as they found it.
struct IdleProbe {
  std::vector<std::string>* log;
  std::string name;
  bool clearDone = false;
  void Idle(TObject*, bool& done) {
    log->push_back(name);
    if (clearDone) done = false;
  }
};

TEST(MultiProcTest, OrderFlagsAndRestore) {
  TrayLayerStart();
  std::vector<std::string> log;
  IdleProbe saved{&log, "saved"}, a{&log, "A"}, b{&log, "B"};
  const TIdleEvent savedHandler = TIdleEvent::Of<&IdleProbe::Idle>(&saved);
  // Must be in place before MultiProcStart, which keeps it as the last handler of the chain;
  // MultiProcEnd puts it back.
  Application->OnIdle = savedHandler;
  MultiProcStart();
  AddIdleHandler(TIdleEvent::Of<&IdleProbe::Idle>(&a));
  AddIdleHandler(TIdleEvent::Of<&IdleProbe::Idle>(&b));
  EXPECT_TRUE(Application->DoIdle());
  // The handler added last runs first, and the one that was there before the start runs at the
  // end.
  EXPECT_EQ(log, (std::vector<std::string>{"B", "A", "saved"}));

  log.clear();
  b.clearDone = true;
  // A handler that clears done ends the round: A and the saved handler are not reached, and DoIdle
  // returns false.
  EXPECT_FALSE(Application->DoIdle());
  EXPECT_EQ(log, std::vector<std::string>{"B"});

  // Added twice, removed once: no copy left.
  log.clear();
  AddIdleHandler(TIdleEvent::Of<&IdleProbe::Idle>(&a));
  RemoveIdleHandler(TIdleEvent::Of<&IdleProbe::Idle>(&a));
  RemoveIdleHandler(TIdleEvent::Of<&IdleProbe::Idle>(&b));
  EXPECT_TRUE(Application->DoIdle());
  EXPECT_EQ(log, std::vector<std::string>{"saved"});

  MultiProcEnd();
  EXPECT_TRUE(Application->OnIdle == savedHandler);
  EXPECT_FALSE(Application->OnModalEnd);
  TrayLayerEnd();
}

TEST(ModulesTest, StartAndEndLeaveTheEventsAsTheyWereAndIdleInvalidatesCaches) {
  TrayLayerStart();
  ManualWindowTimers win;
  SetWindowTimersForTest(&win);
  TrayModulesStart();
  EXPECT_TRUE(UnicoWSStarted());
  EXPECT_EQ(UnicoWSLoadedLibraries(), 0);
  EXPECT_EQ(UnitColours(), kUnitColourValues);

  uint32_t gen = QmxGeneration();
  QmxGlobalCache().Status = 0x03;
  // One idle round moves the generation on by one and sets bit 0x10 in the cache's status while
  // keeping the other bits: 0x03 becomes 0x13.
  Application->DoIdle();
  EXPECT_EQ(QmxGeneration(), gen + 1);
  EXPECT_EQ(QmxGlobalCache().Status, 0x13u);
  Screen->OnActiveControlChange(Screen);
  EXPECT_EQ(QmxGeneration(), gen + 2);

  TrayModulesEnd();
  EXPECT_FALSE(UnicoWSStarted());
  EXPECT_FALSE(Application->OnIdle);
  EXPECT_FALSE(Screen->OnActiveControlChange);
  // With the events empty again an idle round no longer reaches the command-action unit, so the
  // generation stays where it was.
  Application->DoIdle();
  EXPECT_EQ(QmxGeneration(), gen + 2);
  SetWindowTimersForTest(nullptr);
  TrayLayerEnd();
}

// Values as the colour unit's description writes them, in decimal, at a few
// places of its list.
TEST(UnitColoursTest, TheTableHoldsTheValuesInTheirOrder) {
  UnitColoursStart();
  const std::array<TColor, kUnitColourCount>& c = UnitColours();
  ASSERT_EQ(c.size(), 57u);
  const struct {
    size_t index;
    TColor value;
  } cases[] = {{0, 11709605}, {1, 16448250}, {13, 9408399}, {22, 6834465}, {33, 8684676}, {55, 12765641},
               {56, 11709605}};
  for (const auto& k : cases) EXPECT_EQ(c[k.index], k.value) << "colour " << k.index;
  // A zero byte, then blue, green and red from the high byte down.
  uint8_t r, g, b;
  // 6834465 is 0x00684921, so the low byte 0x21 is red, 0x49 green and 0x68 blue.
  SplitColor(c[22], r, g, b);
  EXPECT_EQ(c[22], 0x00684921u);
  EXPECT_EQ(r, 0x21);
  EXPECT_EQ(g, 0x49);
  EXPECT_EQ(b, 0x68);
}

TEST(QmxActnsTest, FilterErrorsHintsAndGuids) {
  TPropIdFilter f;
  f.Add(515);
  try {
    f.Add(65536);
    FAIL();
  } catch (const EQmxError& e) {
    EXPECT_STREQ(e.what(), "QMX_PropID out of range.");
  }
  try {
    f.Add(515);
    FAIL();
  } catch (const EQmxError& e) {
    EXPECT_STREQ(e.what(), "QMX_PropID already exists.");
  }
  // The argument is a mask of kinds. 515 belongs to the kind with bit 1, so 15 and 2 match it and
  // 1 does not.
  EXPECT_TRUE(f.Matches(15));
  EXPECT_TRUE(f.Matches(1u << 1));
  EXPECT_FALSE(f.Matches(1u << 0));
  TObject other;
  EXPECT_THROW(f.Assign(&other), EQmxError);

  TCommandAction a;
  EXPECT_THROW(a.SetCmdID(65536), EQmxError);
  a.SetCmdID(12);
  a.SetCaption(L" &Open && go ");
  a.SetDescription(L"opens it");
  // The hint is built from the caption with outer blanks trimmed, the single & dropped and &&
  // turned into one &, followed by a bar and the description.
  EXPECT_EQ(a.Hint(), L"Open & go|opens it");
  a.SetShortCutText(L"Ctrl+O");
  a.SetHintFlags(3);
  EXPECT_EQ(a.Hint(), L"Open & go (Ctrl+O)|opens it");
  std::wstring text;
  int32_t number = 7;
  // A selector carries the property id in its high 16 bits and the command id in its low 16. The
  // caption comes back as it was set, with blanks and ampersands.
  EXPECT_EQ(a.GetPropValue((kPropCaption << 16) | 12, &text, &number), S_OK);
  EXPECT_EQ(text, L" &Open && go ");
  EXPECT_EQ(a.GetPropValue((kPropEnabled << 16) | 12, &text, &number), S_OK);
  EXPECT_EQ(number, -1);
  // The action has command id 12, so a selector for 13 is answered with a code of its own, which
  // is not a failure HRESULT because its high bit is clear.
  EXPECT_EQ(a.GetPropValue((kPropEnabled << 16) | 13, &text, &number), 0x20002);

  TCommandActionList list;
  list.SetGroupingGUID(L"{697341F1-B1B7-411E-A2A1-AB66D732EABE}");
  EXPECT_EQ(list.GroupingGUID(), L"{697341F1-B1B7-411E-A2A1-AB66D732EABE}");
  EXPECT_THROW(list.SetGroupingGUID(L"{697341F1-B1B7-411E-A2A1-AB66D732EABX}"), EOleSysError);
  OleCheck(S_OK);
  OleCheck(1);  // S_FALSE succeeds
  try {
    OleCheck(static_cast<HRESULT>(0x80004005u));
    FAIL();
  } catch (const EOleSysError& e) {
    EXPECT_STREQ(e.what(), "OLE error 80004005");
    EXPECT_EQ(e.Code, static_cast<HRESULT>(0x80004005u));
  }
  list.Cache()->Status = 0;
  InvalidateQueryCaches();
  EXPECT_EQ(list.Cache()->Status, 0x10u);
}

}  // namespace
