// Command actions of the maker's framework library, carried by skytray for
// its start and end work: at start the unit registers two handlers with the
// event multicast (idle, then active-control change) that invalidate every
// query cache and advance the generation counter; at end it removes them.
// No form of skytray makes an action: the classes below are library code,
// tested on their own. They carry their behaviours themselves (no routine
// of another class is patched at start).
//
// The property-id filter, the query caches and their invalidation, command
// ids, hints, the property interface, the grouping GUID and the GUID texts
// live in qmx_actns.cpp; the command targets (the search for the target
// that answers, the update and the execute walks) in qmx_actns_targets.cpp.
// On our Qt layer a component is a QObject, a form a window (a top-level
// QWidget), the active form the application's active window, a form's
// active control its focus widget, a control's parents its widget parents;
// a form tells the second form through ICommandForm. GUI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QMetaObject>

#include "app/web/skytray/tray_types.h"
#include "platform/com.h"

// The errors the units raise with their fixed texts.
class EQmxError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class EOleSysError : public EQmxError {
 public:
  EOleSysError(const std::string& text, HRESULT code) : EQmxError(text), Code(code) {}
  HRESULT Code;
};

// Property ids and their kinds (0 visible, 1 enabled, 2 for 517 and 1025,
// 3 any other); a set of kinds is a byte, 15 all four.
constexpr uint16_t kPropCaption = 257, kPropHint = 258, kPropDescription = 259, kPropCommandText = 261,
                   kPropImageIndex = 513, kPropVisible = 514, kPropEnabled = 515, kPropChecked = 516,
                   kPropLinkValue = 520;
int PropKind(uint32_t id);

class TPropIdFilter : public TObject {
 public:
  void Add(uint32_t id);  // "QMX_PropID out of range." / "QMX_PropID already exists."
  void Remove(uint32_t id);
  void Delete(int index);
  void Clear() { m_ids.clear(); }
  int Count() const { return static_cast<int>(m_ids.size()); }
  uint32_t Items(int index) const { return m_ids.at(static_cast<size_t>(index)); }
  void Assign(const TObject* source);  // "Assign Error!" unless a filter
  bool Matches(uint8_t kinds) const;

 private:
  std::vector<uint32_t> m_ids;
};

class QObject;
class QWidget;

// A value a command target delivers; the type byte of the property id (its
// high byte) says which member holds it: 1 Text, 2 Number (Booleans -1 or
// 0), 3 a variant (Text or Number), 4 and 5 Interface.
struct TCommandValue {
  std::wstring Text;
  int32_t Number = 0;
  CComPtr<IUnknown> Interface;
};

// What an action offers a target that executes it. GetPropValue: selector
// = command id (low 16 bits) and property id (high 16 bits).
class IActionProperties {
 public:
  virtual ~IActionProperties() = default;
  virtual HRESULT GetPropValue(const GUID* group, uint32_t selector, uint32_t reserved, TCommandValue* value) = 0;
};

// A component that answers for commands. Results of QueryValue from 0 to
// 0x1FFFF deliver a value, 0x20001 means handled without one; a negative
// QueryStatus result refuses. Status bits below.
class ICommandTarget {
 public:
  virtual ~ICommandTarget() = default;
  virtual HRESULT QueryValue(const GUID* group, uint32_t selector, uint32_t reserved, TCommandValue* value) = 0;
  virtual HRESULT Exec(const GUID* group, uint32_t cmdId, uint32_t flags, IActionProperties* properties) = 0;
  virtual HRESULT QueryStatus(const GUID* group, uint32_t* status) = 0;
};
constexpr uint32_t kCmdSupported = 0x01, kCmdEnabled = 0x02, kCmdVisible = 0x04, kCmdNotUsable = 0x10;

// What a form answers for the command search: an MDI parent names its
// active child; any other form may name a second form (the design's message
// 0xBBFF; none by default).
class ICommandForm {
 public:
  virtual ~ICommandForm() = default;
  virtual bool IsMdiParent() const { return false; }
  virtual QWidget* ActiveMdiChild() const { return nullptr; }
  virtual QWidget* SecondForm() { return nullptr; }
};

struct TQueryCache {
  const GUID* GroupId = nullptr;  // none for the global cache
  uint32_t Status = 0x10;         // 0x10: invalid
  QObject* Target = nullptr;
  ICommandTarget* TargetIntf = nullptr;
  QMetaObject::Connection TargetGone;  // forgets the target when it is destroyed
};

class TCommandAction;
class TCommandActionList;

// A client's link to a command action: told of the values the action
// passes on (Enabled, Visible, Checked, the value of property 520).
class TCommandActionLink {
 public:
  virtual ~TCommandActionLink() = default;
  virtual void SetEnabled(bool) {}
  virtual void SetVisible(bool) {}
  virtual void SetChecked(bool) {}
  virtual void SetLinkValue(int32_t) {}
  // The action it is registered with (RegisterChanges), or none.
  TCommandAction* Action = nullptr;
  // Passed to the action as its execute parameter for the call.
  int32_t Parameter = 0;
  bool Execute(TCommandAction* action);
};

// The hooks other code may set; all empty in skytray.
struct TCommandHooks {
  std::function<void(const std::wstring& commandText)> CommandNameExecutor;
  std::function<void(TCommandAction*)> BeforeExecute, AfterExecute;
  std::function<void(TCommandAction*, bool& handled)> ExecuteFilter;
  QObject* PreferredTarget = nullptr;
  QObject* FallbackTarget = nullptr;
  // The application's action events.
  std::function<void(TCommandAction*, bool& handled)> AppActionExecute, AppActionUpdate;
};
TCommandHooks& CommandHooks();

// How the search sees the program; each member defaults to the Qt answer
// (active window, none, focus widget, pointer buttons and modifiers, the
// double-click time). Tests replace members.
struct TCommandInput {
  bool MouseDown = false, Shift = false, Alt = false, Control = false;
};
struct TCommandEnvironment {
  std::function<QWidget*()> ActiveForm;
  std::function<QWidget*()> MainForm;
  std::function<QWidget*(QWidget* form)> ActiveControl;
  std::function<TCommandInput()> Input;
  std::function<uint32_t()> DoubleClickMs;
};
TCommandEnvironment& CommandEnvironment();
void ResetCommandEnvironment();

class TCommandAction : public TObject, public IActionProperties {
 public:
  TCommandAction();
  ~TCommandAction() override;

  // The owner (a form or another component) and the action list.
  QObject* Owner = nullptr;
  TCommandActionList* ActionList() const { return m_list; }

  // The target that answers for this action's command (none without a
  // command id), through the query cache; `supported` gets status bit 0x01.
  QObject* FindTarget(bool* supported = nullptr);
  // Updates the kinds still to do in this generation; false when there was
  // nothing to do, nothing handled it, or it failed (then Enabled and the
  // requested kinds are as before).
  bool Update();
  // Runs the action; true when something handled it.
  bool Execute();
  // Writes that tell the clients (Enabled follows the list's state).
  void SetEnabled(bool on);
  void SetVisible(bool on);
  void SetChecked(bool on);
  void RegisterChanges(TCommandActionLink* link);
  void UnRegisterChanges(TCommandActionLink* link);
  int ClientCount() const { return static_cast<int>(m_clients.size()); }
  // Copies another command action's settings: command id, filter, command
  // text, automatic hint, hint flags, description, disable-if-no-handler
  // and auto-check, then caption, shortcut, image, group, Checked, Enabled
  // and Visible (the last three through their writes).
  void Assign(const TCommandAction& source);

  // Inherited from the VCL action: the handler flags and events.
  bool DisableIfNoHandler = true;
  bool AutoCheck = false;
  int GroupIndex = 0;
  TNotifyEvent OnExecute, OnUpdate;
  // This class's own events.
  std::function<void(TCommandAction*, bool& handled)> OnExecuteEx;  // the execute event
  std::function<void(TCommandAction*, bool& takeEnabled, bool& takeChecked)> OnTargetUpdate;
  uint8_t KindsRequested = 15, KindsExcluded = 0;
  uint8_t KindsQueried() const { return m_queried; }
  int32_t ExecuteParameter() const { return m_executeParameter; }
  const std::wstring& CommandText() const { return m_commandText; }
  void SetCommandText(const std::wstring& v) { m_commandText = v; }
  bool AutoHint() const { return m_autoHint; }

  uint32_t CmdID() const { return m_cmdId; }
  void SetCmdID(uint32_t id);  // "CmdID out of range." above 65535
  void SetCaption(const std::wstring& v);
  void SetDescription(const std::wstring& v);
  void SetHintFlags(uint32_t flags);
  void SetAutoHint(bool on);
  void SetShortCutText(const std::wstring& v);
  const std::wstring& Hint() const { return m_hint; }
  const std::wstring& Caption() const { return m_caption; }
  TPropIdFilter& Filter() { return m_filter; }
  TQueryCache* Cache() const { return m_cache; }
  // Joins a list (its query cache) or, with none, the global cache.
  void SetActionList(TCommandActionList* list);
  bool Visible = true, Enabled = true, Checked = false;
  int ImageIndex = -1;

  // The property interface: selector = command id (low 16 bits) and
  // property id (high 16 bits). S_OK with the value, else 0x20002.
  HRESULT GetPropValue(uint32_t selector, std::wstring* text, int32_t* number) const;
  HRESULT GetPropValue(const GUID* group, uint32_t selector, uint32_t reserved, TCommandValue* value) override;

 private:
  friend class TCommandActionLink;
  void RebuildHint();
  void TargetStep(uint8_t toDo, bool& enabledDelivered);
  void TakeValue(uint32_t id, TCommandValue& value, bool& enabledDelivered);
  bool HasHandler();
  uint32_t ExecFlags();
  TCommandActionList* m_list = nullptr;
  std::vector<TCommandActionLink*> m_clients;
  uint32_t m_generation = 0;
  uint8_t m_queried = 0;
  bool m_updating = false;
  int32_t m_executeParameter = 0;
  uint32_t m_cmdId = 0;
  std::wstring m_caption, m_description, m_shortcut, m_hint, m_commandText;
  uint32_t m_hintFlags = 2;
  bool m_autoHint = true;
  TPropIdFilter m_filter;
  TQueryCache* m_cache;
};

enum class TActionListState : uint8_t { asNormal, asSuspended, asSuspendedEnabled };

class TCommandActionList : public TObject {
 public:
  TCommandActionList();
  ~TCommandActionList() override;
  QObject* Owner = nullptr;
  TActionListState State = TActionListState::asNormal;
  // The list's events (action, handled).
  std::function<void(TCommandAction*, bool& handled)> OnExecute, OnUpdate;
  // Adds an action (nothing when it belongs to this list already; it joins
  // this list's query cache) / removes one of this list's own (it goes back
  // to the global cache). Not owned.
  void AddAction(TCommandAction* action);
  void RemoveAction(TCommandAction* action);
  const std::vector<TCommandAction*>& Actions() const { return m_actions; }
  std::wstring GroupingGUID() const;
  void SetGroupingGUID(const std::wstring& text);
  TQueryCache* Cache() { return &m_cache; }

 private:
  GUID m_guid{};
  TQueryCache m_cache;
  std::vector<TCommandAction*> m_actions;
};

// Raises EOleSysError for a failing result. Its message is the system's
// text for the code where we know one ("Invalid class string" for
// CO_E_CLASSSTRING; Linux has no table of them), else "OLE error XXXXXXXX".
void OleCheck(HRESULT hr);

// GUID text in braces and back; a malformed text raises EOleSysError.
std::wstring GuidToString(const GUID& g);
GUID StringToGuid(const std::wstring& text);

// The command actions that are hidden and have at least one client link,
// in the order they became so.
const std::vector<TCommandAction*>& HiddenCommandActions();

void QmxActnsStart();
void QmxActnsEnd();
// The cache state for tests and for the idle pass.
uint32_t QmxGeneration();
TQueryCache& QmxGlobalCache();
void InvalidateQueryCaches();
