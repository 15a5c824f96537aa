// Command actions and their targets: the search for the target that
// answers (through the query cache), the update of an action's properties
// from handlers and from the target, and the execute walk.
#include <QApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QStyleHints>
#include <QWidget>
#include <algorithm>
#include <set>

#include "app/web/skytray/qmx_actns.h"
#include "app/web/skytray/tray_app.h"

namespace {

// Pseudo property ids for the high word of a value query: TargetStep sends one before and one
// after its run of queries, so the target can tell where an update pass begins and ends.
constexpr uint32_t kFrameStart = 0, kFrameEnd = 0xFFFF;
constexpr HRESULT kHandledNoValue = 0x20001;

TCommandHooks g_hooks;
TCommandEnvironment g_env;
// Invisible actions that have at least one link, not owned here. SetVisible, RegisterChanges and
// UnRegisterChanges keep the list in step, each entering an action once.
std::vector<TCommandAction*> g_hidden;

void LeaveHidden(TCommandAction* a) {
  auto it = std::find(g_hidden.begin(), g_hidden.end(), a);
  if (it != g_hidden.end()) g_hidden.erase(it);
}

// One bit per kind of property, so a set of kinds fits the byte masks that Update combines.
uint8_t KindBit(uint32_t id) { return static_cast<uint8_t>(1u << PropKind(id)); }

bool IsForm(QObject* o) {
  auto* w = qobject_cast<QWidget*>(o);
  return w && w->isWindow();
}

// The owner form: the action's owner when a form, else its list's owner
// when a form, else the application's main form.
QWidget* OwnerForm(TCommandAction* action) {
  if (IsForm(action->Owner)) return static_cast<QWidget*>(action->Owner);
  TCommandActionList* list = action->ActionList();
  if (list && IsForm(list->Owner)) return static_cast<QWidget*>(list->Owner);
  return g_env.MainForm ? g_env.MainForm() : nullptr;
}

// The second form: an MDI parent's active child, else what the owner form
// names (none by default).
QWidget* SecondForm(QWidget* owner) {
  auto* form = dynamic_cast<ICommandForm*>(owner);
  if (!form) return nullptr;
  return form->IsMdiParent() ? form->ActiveMdiChild() : form->SecondForm();
}

// Tries the candidates in order, each at most once, and fills the cache.
class TargetSearch {
 public:
  explicit TargetSearch(TQueryCache* cache) : m_cache(cache) {}

  // A form is entered through its active control and asked last itself; any other widget is asked
  // first and then its parents; a plain object is asked alone.
  bool TryComponent(QObject* c) {
    if (!c) return false;
    if (IsForm(c)) {
      auto* form = static_cast<QWidget*>(c);
      QWidget* control = g_env.ActiveControl ? g_env.ActiveControl(form) : nullptr;
      // Through its active control and that control's parents up to the form.
      for (QWidget* w = control; w; w = w->parentWidget()) {
        if (TryOne(w)) return true;
        // The form was asked just above as the last link of the chain, so the walk ends here and
        // its own parents are left out.
        if (w == form) return false;
      }
      return TryOne(form);
    }
    if (auto* control = qobject_cast<QWidget*>(c)) {
      // No stop at the window here: the climb goes on through the window's parent widgets until
      // one answers or none is left.
      for (QWidget* w = control; w; w = w->parentWidget())
        if (TryOne(w)) return true;
      return false;
    }
    return TryOne(c);
  }

 private:
  bool TryOne(QObject* c) {
    // The active form and the owner form are often the same object. The set spares a target that
    // has declined from being asked again under its second role.
    if (!m_tried.insert(c).second) return false;
    auto* target = dynamic_cast<ICommandTarget*>(c);
    if (!target) return false;
    uint32_t status = 0;
    if (target->QueryStatus(m_cache->GroupId, &status) < 0) return false;
    // In a cache, kCmdNotUsable means stale. An answer carrying that bit would be stored as
    // already expired, so it counts as a refusal.
    if (!(status & kCmdSupported) || (status & kCmdNotUsable)) return false;
    // Without this, the end of the previous target would later wipe the entry of the new one.
    QObject::disconnect(m_cache->TargetGone);
    m_cache->Target = c;
    m_cache->TargetIntf = target;
    m_cache->Status = status;
    // The lambda outlives this search, which is a local of FindTarget, so it captures the cache
    // pointer and not this.
    TQueryCache* cache = m_cache;
    // The target's free notification: the cache forgets it.
    m_cache->TargetGone = QObject::connect(c, &QObject::destroyed, [cache] {
      cache->Status |= kCmdNotUsable;
      cache->Target = nullptr;
      cache->TargetIntf = nullptr;
    });
    return true;
  }

  TQueryCache* m_cache;
  std::set<QObject*> m_tried;
};

// Releases a delivered value by the type byte of its id.
void ReleaseValue(uint32_t id, TCommandValue& value) {
  // Id 0x0312, for example, has type byte 3 and drops its text. A type byte outside 1 to 5 throws,
  // and by then TakeValue has already acted on the value.
  switch (id >> 8) {
    case 1: value.Text.clear(); break;
    case 2: break;
    case 3: value.Text.clear(); break;
    case 4:
    case 5: value.Interface.Release(); break;
    default: throw EQmxError("Unexpected data type, free fault!");
  }
}

}  // namespace

TCommandHooks& CommandHooks() { return g_hooks; }
TCommandEnvironment& CommandEnvironment() { return g_env; }

void ResetCommandEnvironment() {
  // Clears the preferred and fallback targets along with the callbacks, then gives the environment
  // its Qt defaults.
  g_hooks = TCommandHooks();
  g_env.ActiveForm = [] { return QApplication::activeWindow(); };
  g_env.MainForm = [] { return static_cast<QWidget*>(nullptr); };
  g_env.ActiveControl = [](QWidget* form) { return form ? form->focusWidget() : nullptr; };
  g_env.Input = [] {
    TCommandInput in;
    in.MouseDown = QGuiApplication::mouseButtons() != Qt::NoButton;
    const Qt::KeyboardModifiers m = QGuiApplication::keyboardModifiers();
    in.Shift = m & Qt::ShiftModifier;
    in.Alt = m & Qt::AltModifier;
    in.Control = m & Qt::ControlModifier;
    return in;
  };
  g_env.DoubleClickMs = [] {
    return qApp ? static_cast<uint32_t>(QGuiApplication::styleHints()->mouseDoubleClickInterval()) : 500u;
  };
}

namespace {
// Runs the reset during static initialization. It must stay below g_hooks and g_env, which are
// constructed in the order they stand in this file.
[[maybe_unused]] const bool g_envReady = (ResetCommandEnvironment(), true);
}

// Asks the preferred target, the active form, the second form, the owner form and the fallback in
// that order; the first to report support is cached and returned.
QObject* TCommandAction::FindTarget(bool* supported) {
  if (supported) *supported = false;
  if (m_cmdId == 0) return nullptr;
  TQueryCache* cache = m_cache;
  // A remembered miss is served here too: its Status is 0, so the test passes and the null Target
  // goes back without a new search.
  if (!(cache->Status & kCmdNotUsable)) {
    if (supported) *supported = cache->Status & kCmdSupported;
    return cache->Target;
  }
  TargetSearch search(cache);
  QWidget* owner = OwnerForm(this);
  QObject* candidates[] = {g_hooks.PreferredTarget, g_env.ActiveForm ? g_env.ActiveForm() : nullptr,
                           owner ? SecondForm(owner) : nullptr, owner, g_hooks.FallbackTarget};
  for (QObject* c : candidates) {
    if (search.TryComponent(c)) {
      if (supported) *supported = true;
      return cache->Target;
    }
  }
  // No answer: a valid, negative answer until the next invalidation.
  QObject::disconnect(cache->TargetGone);
  cache->Target = nullptr;
  cache->TargetIntf = nullptr;
  cache->Status = 0;
  return nullptr;
}

// The target search comes last because it may have to query several objects, while the other tests
// only look at fields and hooks.
bool TCommandAction::HasHandler() {
  if (!m_commandText.empty() && g_hooks.CommandNameExecutor) return true;
  if (OnExecute || OnExecuteEx) return true;
  if (m_list && m_list->OnExecute) return true;
  if (g_hooks.AppActionExecute) return true;
  return FindTarget() != nullptr;
}

void TCommandAction::SetEnabled(bool on) {
  if (on == Enabled) return;
  // While the list is suspended the value changes silently; the links are not told.
  if (m_list && m_list->State == TActionListState::asSuspended) {
    Enabled = on;
    return;
  }
  if (m_list && m_list->State == TActionListState::asSuspendedEnabled) {
    if (!Enabled) Enabled = true;  // an enabled action stays as it is
    return;
  }
  // Update compares the value before and after its pass and tells the links itself, so a flicker
  // from on to off to on reaches none of them.
  if (m_updating) {
    Enabled = on;
    return;
  }
  // The links are called while the field still holds the old value; a link has to use the
  // argument, not Enabled.
  for (TCommandActionLink* l : m_clients) l->SetEnabled(on);
  Enabled = on;
}

const std::vector<TCommandAction*>& HiddenCommandActions() { return g_hidden; }

void TCommandAction::SetVisible(bool on) {
  if (on == Visible) return;
  if (!m_clients.empty()) {
    if (on) {
      LeaveHidden(this);
    } else {
      g_hidden.push_back(this);
    }
  }
  for (TCommandActionLink* l : m_clients) l->SetVisible(on);
  Visible = on;
}

void TCommandAction::SetChecked(bool on) {
  if (on == Checked) return;
  for (TCommandActionLink* l : m_clients) l->SetChecked(on);
  Checked = on;
}

void TCommandAction::RegisterChanges(TCommandActionLink* link) {
  // Only the first link of an invisible action enters it in the list. A second link finds
  // m_clients filled, which prevents a duplicate entry.
  if (!Visible && m_clients.empty()) g_hidden.push_back(this);
  link->Action = this;
  m_clients.push_back(link);
}

void TCommandAction::UnRegisterChanges(TCommandActionLink* link) {
  auto it = std::find(m_clients.begin(), m_clients.end(), link);
  if (it != m_clients.end()) {
    (*it)->Action = nullptr;
    m_clients.erase(it);
  }
  if (!Visible && m_clients.empty()) LeaveHidden(this);
}

// Copies the command's settings and state, but not the handlers, the links or the list the action
// belongs to.
void TCommandAction::Assign(const TCommandAction& source) {
  SetCmdID(source.m_cmdId);
  m_filter.Assign(&source.m_filter);
  m_commandText = source.m_commandText;
  m_autoHint = source.m_autoHint;
  m_hintFlags = source.m_hintFlags;
  m_description = source.m_description;
  DisableIfNoHandler = source.DisableIfNoHandler;
  AutoCheck = source.AutoCheck;
  m_shortcut = source.m_shortcut;
  ImageIndex = source.ImageIndex;
  GroupIndex = source.GroupIndex;
  m_caption = source.m_caption;
  if (m_autoHint) {
    RebuildHint();
  } else {
    m_hint = source.m_hint;
  }
  // These setters notify links, so they come last, when the caption, image and hint already hold
  // the new values. A setter whose value is unchanged does nothing.
  SetChecked(source.Checked);
  SetEnabled(source.Enabled);
  SetVisible(source.Visible);
}

void TCommandAction::TakeValue(uint32_t id, TCommandValue& value, bool& enabledDelivered) {
  switch (id) {
    case kPropCaption: SetCaption(value.Text); break;
    case kPropHint:
      if (value.Text.empty()) {
        m_autoHint = false;  // switched back on below, with a rebuild
        SetAutoHint(true);
      } else {
        m_autoHint = false;
        m_hint = value.Text;
      }
      break;
    case kPropDescription: SetDescription(value.Text); break;
    case kPropCommandText: m_commandText = value.Text; break;
    case kPropImageIndex: ImageIndex = value.Number; break;
    case kPropVisible: SetVisible(value.Number != 0); break;
    case kPropEnabled:
      // Written directly because Update tells the links at the end. The flag keeps TargetStep from
      // replacing this value with the status bit.
      Enabled = value.Number != 0;
      enabledDelivered = true;
      break;
    case kPropChecked: SetChecked(value.Number != 0); break;
    case kPropLinkValue:
      for (TCommandActionLink* l : m_clients) l->SetLinkValue(value.Number);
      break;
    // Removed from the action's own filter, so later passes no longer ask for this id. TargetStep
    // walks a copy, so its loop is not disturbed.
    default: m_filter.Remove(id);  // not a property of the action
  }
  ReleaseValue(id, value);
}

// Needs a successful FindTarget just before, since it uses the cached interface without a test.
void TCommandAction::TargetStep(uint8_t toDo, bool& enabledDelivered) {
  ICommandTarget* target = m_cache->TargetIntf;
  bool visibleDelivered = false;
  TPropIdFilter ids;
  ids.Assign(&m_filter);
  // The handler can claim the enabled or checked state. A claimed property is not queried, and a
  // claimed enabled state is also kept from the status fallback below.
  if (OnTargetUpdate) {
    bool takeEnabled = false, takeChecked = false;
    OnTargetUpdate(this, takeEnabled, takeChecked);
    if (takeEnabled) {
      ids.Remove(kPropEnabled);
      enabledDelivered = true;
    }
    if (takeChecked) ids.Remove(kPropChecked);
  }
  if (ids.Matches(toDo)) {
    const GUID* group = m_cache->GroupId;
    TCommandValue none;
    target->QueryValue(group, (kFrameStart << 16) | m_cmdId, 0, &none);
    for (int i = ids.Count() - 1; i >= 0; --i) {
      const uint32_t id = ids.Items(i);
      if (!(toDo & KindBit(id))) continue;
      TCommandValue value;
      // The property id goes in the high word and the command in the low one: property 0x0203 of
      // command 0x0012 is asked as 0x02030012.
      const HRESULT r = target->QueryValue(group, (id << 16) | m_cmdId, 0, &value);
      if (r < 0 || r > 0x1FFFF) continue;  // no value (0x20001: handled without one)
      if (id == kPropVisible) visibleDelivered = true;
      TakeValue(id, value, enabledDelivered);
    }
    target->QueryValue(group, (kFrameEnd << 16) | m_cmdId, 0, &none);
  }
  // Where no value was delivered, visible and enabled fall back to the status bits that the target
  // search stored. Checked has no such fallback.
  if (!visibleDelivered && (toDo & KindBit(kPropVisible))) SetVisible(m_cache->Status & kCmdVisible);
  if (!enabledDelivered && (toDo & KindBit(kPropEnabled))) Enabled = m_cache->Status & kCmdEnabled;
}

bool TCommandAction::Update() {
  if (m_list && m_list->State != TActionListState::asNormal) return false;
  // A newer generation makes every kind due again; within one generation a kind that was dealt
  // with is not asked twice.
  if (m_generation < QmxGeneration()) m_queried = 0;
  // With kinds 0110 requested, 0010 excluded and none queried yet, 0100 is left to do.
  const uint8_t toDo = KindsRequested & ~KindsExcluded & ~m_queried;
  if (toDo == 0) return false;
  const bool enabledBefore = Enabled;
  const uint8_t requestedBefore = KindsRequested;
  bool handled = false;
  try {
    m_updating = true;
    const uint8_t enabledKind = KindBit(kPropEnabled);
    if (DisableIfNoHandler && (toDo & enabledKind)) Enabled = HasHandler();  // quietly
    // From here the list, the application, the action's own handler and the target take turns
    // until one reports the update as handled.
    if (m_list && m_list->OnUpdate) m_list->OnUpdate(this, handled);
    if (!handled && g_hooks.AppActionUpdate) g_hooks.AppActionUpdate(this, handled);
    if (!handled && OnUpdate) {
      OnUpdate(this);
      handled = true;
    }
    if (!handled && FindTarget()) {
      bool enabledDelivered = false;
      TargetStep(toDo, enabledDelivered);
      handled = true;
    }
    m_updating = false;
    if (Enabled != enabledBefore)
      for (TCommandActionLink* l : m_clients) l->SetEnabled(Enabled);
    // Marked even when nobody handled the update, so an action without handlers is not worked
    // through again at each call.
    m_queried |= toDo;
    m_generation = QmxGeneration();
    return handled;
  } catch (const std::exception&) {
    m_updating = false;
    // The kinds are not marked as queried on this path, so the next Update tries them again.
    Enabled = enabledBefore;
    KindsRequested = requestedBefore;
    return false;
  }
}

// Packs the parameter into the low word and the input state into the high one. Parameter 5 with
// the mouse down, Shift and Control held, repeated in time, gives state 0x45 and the result
// 0x00450005. Modifiers count only while a mouse button is down.
uint32_t TCommandAction::ExecFlags() {
  static const TCommandAction* lastAction = nullptr;
  static uint32_t lastTick = 0, lastState = 0;
  const TCommandInput in = g_env.Input ? g_env.Input() : TCommandInput();
  uint32_t state = 0;
  if (in.MouseDown) state = (in.Shift ? 0x01 : 0) | (in.Alt ? 0x02 : 0) | (in.Control ? 0x04 : 0);
  const uint32_t now = GetTickCount();
  const uint32_t window = g_env.DoubleClickMs ? g_env.DoubleClickMs() : 500;
  // The unsigned difference stays right when the tick counter wraps. The remembered state lacks
  // the 0x40 bit, so a third quick call still matches the second.
  const bool again = lastAction == this && lastState == state && now - lastTick <= window;
  lastAction = this;
  lastTick = now;
  lastState = state;
  if (again) state |= 0x40;
  return (static_cast<uint32_t>(m_executeParameter) & 0xFFFF) | (state << 16);
}

bool TCommandAction::Execute() {
  if (m_list && m_list->State != TActionListState::asNormal) return false;
  InvalidateQueryCaches();
  const uint8_t requested = KindsRequested;
  // Only the enabled state is refreshed before running; the requested kinds are put back right
  // after.
  KindsRequested = KindBit(kPropEnabled);
  Update();
  KindsRequested = requested;
  // Toggled before the handlers run, so they see the new state. A checked action with GroupIndex 2
  // stays checked, while one with GroupIndex 0 is unchecked.
  if (Enabled && AutoCheck && !(Checked && GroupIndex > 0)) SetChecked(!Checked);
  if (!Enabled) return false;
  if (g_hooks.BeforeExecute) g_hooks.BeforeExecute(this);
  bool handled = false;
  if (g_hooks.ExecuteFilter) g_hooks.ExecuteFilter(this, handled);
  if (!handled) {
    // An OnExecuteEx handler shuts out the command text even when it leaves handled false; the
    // list, application and later steps still get their turn.
    if (OnExecuteEx) {
      OnExecuteEx(this, handled);
    } else if (!m_commandText.empty() && g_hooks.CommandNameExecutor) {
      g_hooks.CommandNameExecutor(m_commandText);
      handled = true;
    }
  }
  if (!handled && m_list && m_list->OnExecute) m_list->OnExecute(this, handled);
  if (!handled && g_hooks.AppActionExecute) g_hooks.AppActionExecute(this, handled);
  if (!handled && OnExecute) {
    OnExecute(this);
    handled = true;
  }
  if (!handled && FindTarget() && m_cache->TargetIntf) {
    // Reaching a target counts as handled, whatever Exec returns.
    m_cache->TargetIntf->Exec(m_cache->GroupId, m_cmdId, ExecFlags(), this);
    handled = true;
  }
  if (handled && g_hooks.AfterExecute) g_hooks.AfterExecute(this);
  return handled;
}

// Lends the link's parameter to the action for one call. The earlier value is restored on return
// and on an exception, so nested calls do not disturb each other.
bool TCommandActionLink::Execute(TCommandAction* action) {
  const int32_t before = action->m_executeParameter;
  action->m_executeParameter = Parameter;
  bool handled = false;
  try {
    handled = action->Execute();
  } catch (...) {
    action->m_executeParameter = before;
    throw;
  }
  action->m_executeParameter = before;
  return handled;
}
