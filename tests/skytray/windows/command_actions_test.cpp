// Command actions against fake command targets: the order in which
// candidates are asked, the query cache, the update of an action from its
// target, and the execute walk. Widgets on the offscreen platform stand in
// for forms and controls; the active form, main form and focus are set by
// the test through the command environment.
#include <QWidget>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/web/skytray/qmx_actns.h"
#include "tests/skytray/windows/qt_env.h"

namespace {

using Log = std::vector<std::string>;

// A target that answers as scripted and logs what it is asked.
template <class Base>
class FakeTarget : public Base, public ICommandTarget {
 public:
  // Hands the remaining arguments to the base, so a widget target can be given its Qt parent and a
  // target without one passes nothing.
  template <class... A>
  FakeTarget(std::string n, Log* log, A... a) : Base(a...), name(std::move(n)), log(log) {}
  // Status and result are scripted separately, so a test can report a command as supported and
  // still fail the call. With the default status 0 the question is logged but the target does not
  // count as an answer.
  HRESULT QueryStatus(const GUID*, uint32_t* s) override {
    log->push_back("status " + name);
    *s = status;
    return statusResult;
  }
  // The property id is the high half of the selector, and only that id is logged, not the target's
  // name. An id without a scripted value leaves v untouched and returns kHandledNoValue, so the
  // action has to fall back on the status bits.
  HRESULT QueryValue(const GUID*, uint32_t selector, uint32_t, TCommandValue* v) override {
    const uint32_t id = selector >> 16;
    log->push_back("value " + std::to_string(id));
    auto it = values.find(id);
    if (it == values.end()) return kHandledNoValue;
    *v = it->second;
    return 0;
  }
  // Reads the caption back through the properties it is handed, which shows that the action's own
  // data reaches the target. Without properties execCaption becomes empty.
  HRESULT Exec(const GUID*, uint32_t cmd, uint32_t flags, IActionProperties* p) override {
    log->push_back("exec " + name + " " + std::to_string(cmd));
    execFlags.push_back(flags);
    TCommandValue caption;
    if (p) p->GetPropValue(nullptr, (kPropCaption << 16) | cmd, 0, &caption);
    execCaption = caption.Text;
    return 0;
  }
  // The high bit is clear, so this is a success code; the caller has to compare the value itself
  // to learn that nothing was delivered.
  static constexpr HRESULT kHandledNoValue = 0x20001;
  std::string name;
  Log* log;
  uint32_t status = 0;  // answers nothing unless a test says so
  HRESULT statusResult = 0;
  std::map<uint32_t, TCommandValue> values;
  std::vector<uint32_t> execFlags;
  std::wstring execCaption;
};
using TargetWidget = FakeTarget<QWidget>;
using TargetObject = FakeTarget<QObject>;

// An owner form that can also name a further candidate: a second form, or an active child when it
// says it is an MDI parent. It logs and answers as the other widget targets do.
class SecondFormOwner : public TargetWidget, public ICommandForm {
 public:
  using TargetWidget::TargetWidget;
  QWidget* SecondForm() override { return second; }
  bool IsMdiParent() const override { return mdi; }
  QWidget* ActiveMdiChild() const override { return mdiChild; }
  QWidget* second = nullptr;
  QWidget* mdiChild = nullptr;
  bool mdi = false;
};

TCommandValue Number(int32_t n) {
  TCommandValue v;
  v.Number = n;
  return v;
}
TCommandValue Text(const std::wstring& t) {
  TCommandValue v;
  v.Text = t;
  return v;
}

// A handler (action, handled) that logs `name` into `calls` and takes the
// action when `taker` names it.
std::function<void(TCommandAction*, bool&)> Handler(Log& calls, const std::string& taker, const char* name) {
  // Holds calls by reference, so the log must outlive every run of the handler; taker is copied.
  // The name is logged even when the action is not taken, which lets tests see who was asked
  // before the taker.
  return [&calls, &taker, name](TCommandAction*, bool& handled) {
    calls.push_back(name);
    handled = taker == name;
  };
}

class CommandActionTest : public TrayWindowsTest {
 protected:
  // Builds the candidates and points the environment at fixture fields through lambdas, so a test
  // can change the active form, focus or input later without installing anything again.
  void SetUp() override {
    TrayWindowsTest::SetUp();
    ResetCommandEnvironment();
    // The active form holds a panel holding the focused control.
    active = std::make_unique<TargetWidget>("active", &log);
    // Panel and control are plain pointers because their Qt parents delete them: active owns
    // panel, and panel owns control.
    panel = new TargetWidget("panel", &log, active.get());
    control = new TargetWidget("control", &log, panel);
    owner = std::make_unique<SecondFormOwner>("owner", &log);
    second = std::make_unique<TargetWidget>("second", &log);
    owner->second = second.get();
    mainForm = std::make_unique<TargetWidget>("main", &log);
    preferred = std::make_unique<TargetObject>("preferred", &log);
    fallback = std::make_unique<TargetObject>("fallback", &log);
    TCommandEnvironment& env = CommandEnvironment();
    env.ActiveForm = [this] { return activeForm; };
    env.MainForm = [this] { return mainForm.get(); };
    // Only the form named active has a focused control. When the owner is the active form this
    // gives null and the form itself is asked.
    env.ActiveControl = [this](QWidget* form) { return form == active.get() ? focus : nullptr; };
    env.Input = [this] { return input; };
    env.DoubleClickMs = [] { return 500u; };
    CommandHooks().PreferredTarget = preferred.get();
    CommandHooks().FallbackTarget = fallback.get();
    // An action without a command id searches for no target at all, so the shared action needs
    // one. The 7 shows up again in the "exec preferred 7" entries.
    action.SetCmdID(7);
    action.Owner = owner.get();
    // An action outside a list uses the global cache, which outlives a test and could otherwise
    // still give the answer of an earlier one.
    InvalidateQueryCaches();
  }
  // The environment's lambdas capture this fixture, so they are dropped while it still exists, and
  // the cache is marked stale so that no target of this test is used in the next.
  void TearDown() override {
    ResetCommandEnvironment();
    InvalidateQueryCaches();
    TrayWindowsTest::TearDown();
  }
  std::map<std::string, ICommandTarget*> Targets() {
    return {{"preferred", preferred.get()}, {"active", active.get()}, {"panel", panel},
            {"control", control},           {"owner", owner.get()},   {"second", second.get()},
            {"main", mainForm.get()},       {"fallback", fallback.get()}};
  }
  template <class T>
  static T* As(ICommandTarget* t) {
    return static_cast<T*>(t);
  }
  // Widget and object targets are separate template instances, so both casts are tried and one
  // fits; the owner is reached as a TargetWidget. Passing 0 silences a target. The scripted result
  // of QueryStatus is not touched.
  void Answer(const std::string& name, uint32_t status = kCmdSupported | kCmdEnabled | kCmdVisible) {
    auto* t = Targets().at(name);
    if (auto* w = dynamic_cast<TargetWidget*>(t)) w->status = status;
    if (auto* o = dynamic_cast<TargetObject*>(t)) o->status = status;
  }

  // Declared before the targets, which keep its address, so it is destroyed after them.
  Log log;
  std::unique_ptr<TargetWidget> active, second, mainForm;
  TargetWidget* panel = nullptr;
  TargetWidget* control = nullptr;
  std::unique_ptr<SecondFormOwner> owner;
  std::unique_ptr<TargetObject> preferred, fallback;
  // Null unless a test sets it. The search then has no active form and goes from the preferred
  // target to the owner's forms.
  QWidget* activeForm = nullptr;
  QWidget* focus = nullptr;
  TCommandInput input;
  TCommandAction action;
};

// Which candidate answers, and who was asked before it.
TEST_F(CommandActionTest, CandidatesAreAskedInOrderEachOnce) {
  const struct {
    const char* answers;  // the one that answers ("" none)
    bool activeIsOwner;
    bool withFocus;
    Log asked;
  } cases[] = {
      {"preferred", false, true, {"status preferred"}},
      {"control", false, true, {"status preferred", "status control"}},
      {"panel", false, true, {"status preferred", "status control", "status panel"}},
      {"active", false, true, {"status preferred", "status control", "status panel", "status active"}},
      {"active", false, false, {"status preferred", "status active"}},  // no active control: the form itself
      {"second", false, true,
       {"status preferred", "status control", "status panel", "status active", "status second"}},
      {"owner", false, true,
       {"status preferred", "status control", "status panel", "status active", "status second", "status owner"}},
      // The owner is the active form: asked once only.
      {"fallback", true, false, {"status preferred", "status owner", "status second", "status fallback"}},
      {"", false, true,
       {"status preferred", "status control", "status panel", "status active", "status second", "status owner",
        "status fallback"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.answers) + (c.activeIsOwner ? " (owner active)" : ""));
    // Silences every target before one is allowed to answer, so the answer of the previous row
    // cannot carry over.
    for (auto& [name, t] : Targets()) Answer(name, 0);
    if (*c.answers) Answer(c.answers);
    activeForm = c.activeIsOwner ? static_cast<QWidget*>(owner.get()) : active.get();
    focus = c.withFocus ? control : nullptr;
    InvalidateQueryCaches();
    log.clear();
    bool supported = false;
    QObject* found = action.FindTarget(&supported);
    EXPECT_EQ(log, c.asked);
    if (*c.answers) {
      // The two pointers belong to different base classes of the same object, so a dynamic_cast
      // crosses over to the QObject side before they are compared.
      EXPECT_EQ(found, dynamic_cast<QObject*>(Targets().at(c.answers)));
      EXPECT_TRUE(supported);
    } else {
      EXPECT_EQ(found, nullptr);
      // Finding nobody is cached as well: status 0 with a null target is a usable answer, so the
      // second FindTarget below asks no one either.
      EXPECT_EQ(action.Cache()->Status, 0u) << "a valid, negative answer";
    }
    // Until the next invalidation the cache answers without asking.
    log.clear();
    EXPECT_EQ(action.FindTarget(), found);
    EXPECT_TRUE(log.empty());
  }
}

TEST_F(CommandActionTest, ACandidateAnswersOnlyWhenSupportedUsableAndNotRefusing) {
  const struct {
    uint32_t status;
    HRESULT result;
    bool answers;
  } cases[] = {{kCmdSupported, 0, true},
               {kCmdSupported | kCmdNotUsable, 0, false},
               {kCmdEnabled | kCmdVisible, 0, false},
               {kCmdSupported, E_FAIL, false},
               {kCmdSupported, 1, true}};
  // The rows show that the supported bit alone is enough, that the not-usable bit or a failed call
  // overrides it, that enabled and visible without supported do not count, and that a result of 1
  // is still a success.
  for (const auto& c : cases) {
    for (auto& [name, t] : Targets()) Answer(name, 0);
    Answer("preferred", c.status);
    preferred->statusResult = c.result;
    InvalidateQueryCaches();
    EXPECT_EQ(action.FindTarget() == preferred.get(), c.answers) << c.status << " " << c.result;
  }
  // No command id: no search at all.
  TCommandAction none;
  log.clear();
  EXPECT_EQ(none.FindTarget(), nullptr);
  EXPECT_TRUE(log.empty());
}

TEST_F(CommandActionTest, MdiParentOwnerTriesItsActiveChildAsTheSecondForm) {
  for (auto& [name, t] : Targets()) Answer(name, 0);
  auto child = std::make_unique<TargetWidget>("child", &log);
  child->status = kCmdSupported;
  owner->mdi = true;
  // The owner still has its second form, but that one has status 0. The child is the only target
  // that answers, so finding it proves that it was asked.
  owner->mdiChild = child.get();
  EXPECT_EQ(action.FindTarget(), child.get());
  // The owner form comes from the action list when the action's owner is
  // no form, else the main form.
  owner->mdi = false;
  action.Owner = nullptr;
  Answer("main");
  InvalidateQueryCaches();
  EXPECT_EQ(action.FindTarget(), mainForm.get());
  TCommandActionList list;
  list.Owner = owner.get();
  list.AddAction(&action);
  list.AddAction(&action);
  EXPECT_EQ(list.Actions().size(), 1u) << "added once";
  Answer("owner");
  // Main and owner would both answer now. The action's own owner is null, so the list's owner is
  // taken before the main form. No invalidation is needed, because the action now reads the list's
  // cache and not the global one that holds main.
  EXPECT_EQ(action.FindTarget(), owner.get());
  EXPECT_EQ(list.Cache()->Target, owner.get()) << "the list's own cache";
  // The action is a fixture member and outlives this local list, so it has to leave the list
  // first; it then goes back to the global cache.
  list.RemoveAction(&action);
  EXPECT_EQ(action.Cache(), &QmxGlobalCache());
  EXPECT_TRUE(list.Actions().empty());
}

TEST_F(CommandActionTest, ADestroyedTargetIsForgotten) {
  auto gone = std::make_unique<TargetObject>("gone", &log);
  gone->status = kCmdSupported;
  CommandHooks().PreferredTarget = gone.get();
  ASSERT_EQ(action.FindTarget(), gone.get());
  // The hook holds a plain pointer, so it is cleared before the target is destroyed; otherwise the
  // next search would call a dead object.
  CommandHooks().PreferredTarget = nullptr;
  gone.reset();
  // Destroying the target alone has to clear the cached pointer and mark the entry not usable,
  // since no invalidation happens in between.
  EXPECT_EQ(action.Cache()->Target, nullptr);
  EXPECT_TRUE(action.Cache()->Status & kCmdNotUsable);
  EXPECT_EQ(action.FindTarget(), nullptr);
}

// The update from a target: values asked from the last filter entry to the
// first, framed by ids 0 and 0xFFFF; what is not delivered comes from the
// status bits.
TEST_F(CommandActionTest, UpdateTakesValuesFromTheTarget) {
  Answer("preferred", kCmdSupported | kCmdVisible);  // not enabled
  // The filter already holds kPropEnabled (515) before these three are added. Walked from the end,
  // it gives 513, 516, 257 and then 515, the order expected in the log.
  action.Filter().Add(kPropCaption);
  action.Filter().Add(kPropChecked);
  action.Filter().Add(kPropImageIndex);
  preferred->values[kPropCaption] = Text(L"&Print");
  preferred->values[kPropChecked] = Number(-1);
  preferred->values[kPropImageIndex] = Number(4);
  struct Link : TCommandActionLink {
    // Records what the action tells its clients. The single false expected below is the change of
    // Enabled from true to false.
    void SetEnabled(bool on) override { enabled.push_back(on); }
    std::vector<bool> enabled;
  } link;
  action.RegisterChanges(&link);
  log.clear();
  EXPECT_TRUE(action.Update());
  EXPECT_EQ(log, (Log{"status preferred", "value 0", "value 513", "value 516", "value 257", "value 515",
                      "value 65535"}));
  EXPECT_EQ(action.Caption(), L"&Print");
  EXPECT_EQ(action.Hint(), L"Print");
  EXPECT_TRUE(action.Checked);
  EXPECT_EQ(action.ImageIndex, 4);
  // No value is scripted for 515, so the target answers kHandledNoValue and the missing enabled
  // bit in its status decides.
  EXPECT_FALSE(action.Enabled) << "status bit 0x02";
  EXPECT_TRUE(action.Visible) << "status bit 0x04";
  EXPECT_EQ(link.enabled, std::vector<bool>{false});
  // All four kind bits, 1 + 2 + 4 + 8, have been asked for in this generation, which is why the
  // next Update finds nothing to do.
  EXPECT_EQ(action.KindsQueried(), 15);

  // Nothing left in this generation; the next one asks again.
  log.clear();
  EXPECT_FALSE(action.Update());
  EXPECT_TRUE(log.empty());
  InvalidateQueryCaches();
  // Gives 0x0D, which shuts out every kind but 0x02. Caption, checked and image index stay in the
  // filter but are not asked.
  action.KindsExcluded = 0x0F & ~0x02;  // only the enabled kind
  preferred->values[kPropEnabled] = Number(-1);
  log.clear();
  EXPECT_TRUE(action.Update());
  EXPECT_EQ(log, (Log{"status preferred", "value 0", "value 515", "value 65535"}));
  EXPECT_TRUE(action.Enabled) << "delivered";
  // The link is local while the action belongs to the fixture, so the action must let go of it
  // before the test body ends.
  action.UnRegisterChanges(&link);
}

TEST_F(CommandActionTest, UpdateDropsUnknownIdsAndSurvivesABadValueType) {
  Answer("preferred");
  action.Filter().Add(0x0250);  // a number property the action does not have
  preferred->values[0x0250] = Number(1);
  EXPECT_TRUE(action.Update());
  // What remains is the entry for kPropEnabled, which the filter held from the start.
  EXPECT_EQ(action.Filter().Count(), 1) << "the unknown id left the filter";

  // A delivered value whose id has no type byte 1 to 5: the update fails
  // quietly, and Enabled, delivered false before the fault, is put back.
  InvalidateQueryCaches();
  // Clear also removes the built-in kPropEnabled entry, so it is added again below. Added last it
  // is asked first, and its false is already delivered when 0x0064 fails.
  action.Filter().Clear();
  action.Filter().Add(0x0064);
  action.Filter().Add(kPropEnabled);
  preferred->values[0x0064] = Number(1);
  preferred->values[kPropEnabled] = Number(0);
  action.Enabled = true;
  log.clear();
  EXPECT_FALSE(action.Update());
  // The closing id 65535 is missing because the update breaks off at the bad value.
  EXPECT_EQ(log, (Log{"status preferred", "value 0", "value 515", "value 100"}));
  EXPECT_TRUE(action.Enabled);
  EXPECT_EQ(action.KindsRequested, 15);
}

// Which handler ends the update; without any, disable-if-no-handler leaves
// the action disabled.
TEST_F(CommandActionTest, TheFirstUpdateHandlerEndsTheUpdate) {
  TCommandActionList list;
  list.AddAction(&action);
  Answer("preferred", kCmdSupported);
  const struct {
    const char* handler;
    bool targetAsked;
  } cases[] = {{"list", false}, {"application", false}, {"action", false}, {"target", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.handler);
    const std::string h = c.handler;
    // A new log for each row. The handlers keep a reference to it, so they are set again in every
    // pass and the application hook is cleared after the loop.
    Log calls;
    list.OnUpdate = Handler(calls, h, "list");
    CommandHooks().AppActionUpdate = Handler(calls, h, "application");
    // This event has no handled flag, so its mere presence ends the update. It is therefore set
    // only in its own row and empty in the others.
    action.OnUpdate = h == "action" ? TNotifyEvent::Plain([](void* log, TObject*) {
      static_cast<Log*>(log)->push_back("action");
    }, &calls) : TNotifyEvent();
    InvalidateQueryCaches();
    log.clear();
    EXPECT_TRUE(action.Update());
    // Handlers are logged as they are asked, so the last entry is the one that took the update. In
    // the target row that is the application handler, the last one asked before the target.
    EXPECT_EQ(calls.back(), h == "target" ? "application" : h);
    // 515 is the filter's enabled entry, so this value question shows up only if the update got as
    // far as the target.
    EXPECT_EQ(std::count(log.begin(), log.end(), "value 515") > 0, c.targetAsked);
  }
  list.RemoveAction(&action);
  CommandHooks().AppActionUpdate = nullptr;

  // No handler at all: disabled.
  TCommandAction lone;
  lone.Enabled = true;
  EXPECT_FALSE(lone.Update());
  EXPECT_FALSE(lone.Enabled);
  // An execute handler counts as someone able to run the action, so the next update enables it
  // again. The invalidation starts a new generation, without which Update would have nothing to
  // ask.
  lone.OnExecute = TNotifyEvent::Plain([](void*, TObject*) {});
  InvalidateQueryCaches();
  lone.Update();
  EXPECT_TRUE(lone.Enabled);
}

TEST_F(CommandActionTest, TheTargetUpdateEventTakesOverEnabledAndChecked) {
  Answer("preferred", kCmdSupported);  // status says disabled
  action.Filter().Add(kPropChecked);
  // Sets Enabled itself and claims both properties, so neither 515 nor 516 is asked and the
  // missing enabled bit in the status does not overwrite the value.
  action.OnTargetUpdate = [](TCommandAction* a, bool& takeEnabled, bool& takeChecked) {
    a->Enabled = true;
    takeEnabled = takeChecked = true;
  };
  log.clear();
  EXPECT_TRUE(action.Update());
  EXPECT_TRUE(action.Enabled) << "not taken from the status";
  EXPECT_EQ(std::count(log.begin(), log.end(), "value 515") + std::count(log.begin(), log.end(), "value 516"), 0);
  // The enabled entry and the added checked entry are both still there: a claimed property is
  // skipped for this update, not removed.
  EXPECT_EQ(action.Filter().Count(), 2) << "the action's filter itself is kept";
}

// Execute: the first handler that takes it; the target gets the command id,
// the flags word and the action's properties.
TEST_F(CommandActionTest, ExecuteGoesToTheFirstHandlerThatTakesIt) {
  TCommandActionList list;
  list.AddAction(&action);
  Answer("preferred");
  action.SetCaption(L"Print");
  // The names stand in order of precedence and also serve as the taker's name for Handler, so row
  // n expects handlers 0 to n to have been asked.
  const char* order[] = {"filter", "event", "list", "application", "action", "target"};
  for (size_t n = 0; n < std::size(order); ++n) {
    SCOPED_TRACE(order[n]);
    const std::string h = order[n];
    Log calls;
    TCommandHooks& hooks = CommandHooks();
    hooks.BeforeExecute = [&](TCommandAction*) { calls.push_back("before"); };
    hooks.AfterExecute = [&](TCommandAction*) { calls.push_back("after"); };
    hooks.ExecuteFilter = Handler(calls, h, "filter");
    action.OnExecuteEx = Handler(calls, h, "event");
    list.OnExecute = Handler(calls, h, "list");
    hooks.AppActionExecute = Handler(calls, h, "application");
    action.OnExecute = h == "action" ? TNotifyEvent::Plain([](void* log, TObject*) {
      static_cast<Log*>(log)->push_back("action");
    }, &calls) : TNotifyEvent();
    log.clear();
    EXPECT_TRUE(action.Execute());
    Log expected{"before"};
    // Stops before index 5 because the target writes to log, not to calls. The action's event is
    // counted only in its own row, since it is empty in the others. Row 2 thus expects before,
    // filter, event, list, after.
    for (size_t i = 0; i <= n && i < 5; ++i)
      if (std::string(order[i]) != "action" || h == "action") expected.push_back(order[i]);
    expected.push_back("after");
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(std::count(log.begin(), log.end(), "exec preferred 7"), h == "target" ? 1 : 0);
  }
  EXPECT_EQ(preferred->execCaption, L"Print") << "the action's properties reach the target";
  list.RemoveAction(&action);
  // The hooks refer to the calls log of a loop pass that has ended. This also clears the preferred
  // and fallback targets for the part below.
  CommandHooks() = TCommandHooks();

  // The command-name executor runs in place of a missing execute event.
  TCommandAction named;
  std::wstring ran;
  CommandHooks().CommandNameExecutor = [&](const std::wstring& t) { ran = t; };
  named.SetCommandText(L"print.all");
  EXPECT_TRUE(named.Execute());
  EXPECT_EQ(ran, L"print.all");
}

TEST_F(CommandActionTest, ExecuteFlagsAutoCheckAndStates) {
  Answer("preferred");
  struct : TCommandActionLink {
  } link;
  // The link's parameter becomes the low half of the flags word passed to the target. The action
  // called directly, without a link, sends 0 there.
  link.Parameter = 0x1234;
  input = {true, true, false, true};  // a button down with shift and control
  ticks.now = 1000;
  EXPECT_TRUE(link.Execute(&action));
  // 400 ms after the first run is inside the 500 ms set up by the fixture, so 0x00400000 is added
  // and 0x00051234 becomes 0x00451234.
  ticks.now = 1400;  // again within the double-click time, same state
  EXPECT_TRUE(link.Execute(&action));
  // 1600 ms after the last run and with no button down, so neither the repeat bit nor the modifier
  // bits are set.
  ticks.now = 3000;
  input = {false, true, false, true};  // modifiers count only with a button down
  EXPECT_TRUE(action.Execute());
  EXPECT_EQ(preferred->execFlags, (std::vector<uint32_t>{0x00051234, 0x00451234, 0x00000000}));
  EXPECT_EQ(action.ExecuteParameter(), 0) << "held only for the link's call";

  // Auto-check toggles; a checked action in a group stays checked.
  action.AutoCheck = true;
  action.Execute();
  EXPECT_TRUE(action.Checked);
  action.Execute();
  EXPECT_FALSE(action.Checked);
  // With a group index the action behaves as a radio choice: the first run checks it and the
  // second must not uncheck it.
  action.GroupIndex = 1;
  action.Execute();
  action.Execute();
  EXPECT_TRUE(action.Checked);

  // Disabled by the target, or its list not in the normal state: nothing.
  const size_t execs = preferred->execFlags.size();
  // Nothing invalidates the cache between this change and Execute, so Execute itself is expected
  // to take up the new status and refuse.
  Answer("preferred", kCmdSupported);
  EXPECT_FALSE(action.Execute());
  // Makes the target willing again, so that only the state of the list can stop the two calls
  // below.
  Answer("preferred");
  TCommandActionList list;
  list.State = TActionListState::asSuspended;
  list.AddAction(&action);
  EXPECT_FALSE(action.Execute());
  EXPECT_FALSE(action.Update());
  list.RemoveAction(&action);
  EXPECT_EQ(preferred->execFlags.size(), execs);
}

TEST_F(CommandActionTest, EnabledWritesFollowTheListState) {
  struct Link : TCommandActionLink {
    void SetEnabled(bool on) override { told.push_back(on); }
    std::vector<bool> told;
  } link;
  action.RegisterChanges(&link);
  TCommandActionList list;
  list.AddAction(&action);
  action.SetEnabled(false);
  EXPECT_EQ(link.told, std::vector<bool>{false});
  // In this state a write changes the value but the clients are not told, which is why the link
  // still has one entry.
  list.State = TActionListState::asSuspended;
  action.SetEnabled(true);
  EXPECT_TRUE(action.Enabled);
  EXPECT_EQ(link.told.size(), 1u) << "only the value is stored";
  list.State = TActionListState::asSuspendedEnabled;
  action.SetEnabled(false);
  EXPECT_TRUE(action.Enabled) << "an enabled action stays as it is";
  list.RemoveAction(&action);
  action.UnRegisterChanges(&link);
  EXPECT_EQ(action.ClientCount(), 0);
}

TEST_F(CommandActionTest, HiddenActionsWithClientsAreListed) {
  struct Link : TCommandActionLink {
    void SetVisible(bool on) override { told.push_back(on); }
    std::vector<bool> told;
  } a, b;
  // Counts entries by address instead of only looking for one, so registering a second client must
  // not list the action twice.
  auto hidden = [this] {
    const auto& h = HiddenCommandActions();
    return std::count(h.begin(), h.end(), &action);
  };
  action.SetVisible(false);
  EXPECT_EQ(hidden(), 0) << "no client yet";
  action.RegisterChanges(&a);
  action.RegisterChanges(&b);
  EXPECT_EQ(hidden(), 1);
  EXPECT_EQ(a.Action, &action);
  action.SetVisible(true);
  EXPECT_EQ(hidden(), 0);
  action.SetVisible(false);
  EXPECT_EQ(hidden(), 1);
  // The first SetVisible(false) came before the link was registered and is not replayed to it, so
  // the link hears only the two later writes.
  EXPECT_EQ(a.told, (std::vector<bool>{true, false}));
  action.UnRegisterChanges(&a);
  EXPECT_EQ(hidden(), 1) << "one client left";
  EXPECT_EQ(a.Action, nullptr);
  action.UnRegisterChanges(&b);
  // The action is still invisible, but without clients it leaves the list of hidden actions.
  EXPECT_EQ(hidden(), 0);
}

TEST_F(CommandActionTest, AssignCopiesTheCommandAndItsSettings) {
  TCommandAction source;
  source.SetCmdID(9);
  source.Filter().Add(kPropCaption);
  source.SetCommandText(L"print.all");
  source.SetDescription(L"all pages");
  source.SetCaption(L"&Print");
  source.AutoCheck = true;
  source.DisableIfNoHandler = false;
  // Checked and Visible are written as plain fields on the source; only the copy into the
  // registered action has to go through the write that tells its links.
  source.Checked = true;
  source.Visible = false;
  struct Link : TCommandActionLink {
    void SetChecked(bool on) override { checked.push_back(on); }
    std::vector<bool> checked;
  } link;
  action.RegisterChanges(&link);
  action.Assign(source);
  EXPECT_EQ(action.CmdID(), 9u);
  // The entry for kPropEnabled that every filter here starts with, plus the caption entry copied
  // from the source.
  EXPECT_EQ(action.Filter().Count(), 2);
  EXPECT_EQ(action.CommandText(), L"print.all");
  EXPECT_EQ(action.Hint(), L"Print|all pages");
  EXPECT_TRUE(action.AutoCheck);
  EXPECT_FALSE(action.DisableIfNoHandler);
  EXPECT_FALSE(action.Visible);
  // The link is registered on the receiving action, so it hears the change of Checked from false
  // to true once.
  EXPECT_EQ(link.checked, std::vector<bool>{true}) << "through the write";
  action.UnRegisterChanges(&link);
}

}  // namespace
