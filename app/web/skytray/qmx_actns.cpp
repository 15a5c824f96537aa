/*
 * Implements the parts of command actions that need no command target: filters, hints, property
 * answers, lists, GUID texts and cache invalidation. An action points at the query cache of its
 * list, or at the global cache when it has none. Live lists register themselves in one vector, so
 * a single sweep can mark their caches and the global one invalid and advance the generation
 * counter. Between QmxActnsStart and QmxActnsEnd, idle passes and changes of the active control
 * trigger that sweep.
 */
#include "app/web/skytray/qmx_actns.h"

#include <algorithm>
#include <cstdio>
#include <cwchar>

#include <QObject>

#include "app/web/skytray/multi_proc.h"

namespace {

// Starts at 1 while a new action's m_generation is 0, so the two differ even before the first
// sweep.
uint32_t g_generation = 1;
TQueryCache g_globalCache;
// Not owned: a list adds itself in its constructor and leaves in its destructor, so the sweep
// meets live lists only.
std::vector<TCommandActionList*> g_lists;
bool g_started = false;

void OnIdlePass(void*, TObject*, bool&) { InvalidateQueryCaches(); }
void OnControlChange(void*, TObject*) { InvalidateQueryCaches(); }
const TIdleEvent kIdle = TIdleEvent::Plain(&OnIdlePass);
const TNotifyEvent kControl = TNotifyEvent::Plain(&OnControlChange);

}  // namespace

// The result is a bit position in a set of kinds: 514 gives bit value 1, 515 gives 2, 517 gives 4
// and 257 gives 8.
int PropKind(uint32_t id) {
  if (id == kPropVisible) return 0;
  if (id == kPropEnabled) return 1;
  if (id == 517 || id == 1025) return 2;
  return 3;
}

// The id must fit the high 16 bits of a selector. Both checks run before the insertion, so a throw
// leaves the filter as it was.
void TPropIdFilter::Add(uint32_t id) {
  if (id == 0 || id > 65535) throw EQmxError("QMX_PropID out of range.");
  if (std::find(m_ids.begin(), m_ids.end(), id) != m_ids.end()) throw EQmxError("QMX_PropID already exists.");
  m_ids.push_back(id);
}

void TPropIdFilter::Remove(uint32_t id) {
  auto it = std::find(m_ids.begin(), m_ids.end(), id);
  if (it != m_ids.end()) m_ids.erase(it);
}

void TPropIdFilter::Delete(int index) { m_ids.erase(m_ids.begin() + index); }

// A null source fails the cast too and raises the same error.
void TPropIdFilter::Assign(const TObject* source) {
  auto* other = dynamic_cast<const TPropIdFilter*>(source);
  if (!other) throw EQmxError("Assign Error!");
  m_ids = other->m_ids;
}

// With only 515 in the filter, kinds 2 matches (1 << 1) and kinds 1 does not. Every id falls into
// one of the four kinds, so 15 needs no loop; an empty filter matches nothing, not even 15.
bool TPropIdFilter::Matches(uint8_t kinds) const {
  if (kinds == 15 && !m_ids.empty()) return true;
  for (uint32_t id : m_ids)
    if (kinds & (1u << PropKind(id))) return true;
  return false;
}

TCommandAction::TCommandAction() : m_cache(&g_globalCache) { m_filter.Add(kPropEnabled); }
TCommandAction::~TCommandAction() {
  // Must happen while the action is still whole: the list drops its pointer and calls back into
  // SetActionList.
  if (m_list) m_list->RemoveAction(this);
  while (!m_clients.empty()) UnRegisterChanges(m_clients.back());
}

// 0 is accepted and means no command; GetPropValue then answers no selector.
void TCommandAction::SetCmdID(uint32_t id) {
  if (id > 65535) throw EQmxError("CmdID out of range.");
  m_cmdId = id;
}

void TCommandAction::SetCaption(const std::wstring& v) {
  if (v == m_caption) return;
  m_caption = v;
  RebuildHint();
}
void TCommandAction::SetDescription(const std::wstring& v) {
  if (v == m_description) return;
  m_description = v;
  RebuildHint();
}
void TCommandAction::SetHintFlags(uint32_t flags) {
  if (flags == m_hintFlags) return;
  m_hintFlags = flags;
  RebuildHint();
}
void TCommandAction::SetAutoHint(bool on) {
  if (on == m_autoHint) return;
  m_autoHint = on;
  RebuildHint();
}
void TCommandAction::SetShortCutText(const std::wstring& v) {
  m_shortcut = v;
  RebuildHint();
}

// Sets the action's side of the link only. AddAction and RemoveAction keep the list's own vector
// in step and call this.
void TCommandAction::SetActionList(TCommandActionList* list) {
  m_list = list;
  m_cache = list ? list->Cache() : &g_globalCache;
}

// Caption "&Save && Close ", shortcut "Ctrl+S", description "Saves" and flags 3 give "Save & Close
// (Ctrl+S)|Saves"; flags 2 leave out the shortcut. With the automatic hint off, the last hint
// stays.
void TCommandAction::RebuildHint() {
  if (!m_autoHint) return;
  std::wstring text;
  for (size_t i = 0; i < m_caption.size(); ++i) {
    // "&&" stands for one ampersand; a single one marks the accelerator.
    if (m_caption[i] == L'&') {
      if (i + 1 < m_caption.size() && m_caption[i + 1] == L'&') text += m_caption[++i];
      continue;
    }
    text += m_caption[i];
  }
  size_t b = text.find_first_not_of(L" \t");
  size_t e = text.find_last_not_of(L" \t");
  // A blank caption leaves b at npos, and substr would throw on that.
  text = b == std::wstring::npos ? std::wstring() : text.substr(b, e - b + 1);
  if ((m_hintFlags & 1) && !m_shortcut.empty()) text += L" (" + m_shortcut + L")";
  if ((m_hintFlags & 2) && !m_description.empty()) text += L"|" + m_description;
  m_hint = text;
}

// Command 7 with property 515 is selector 0x02030007. Both outputs are reset first, so a caller
// never reads an old value, whatever the result.
HRESULT TCommandAction::GetPropValue(uint32_t selector, std::wstring* text, int32_t* number) const {
  if (text) text->clear();
  if (number) *number = 0;
  uint32_t cmd = selector & 0xFFFF, prop = selector >> 16;
  // Not negative, so FAILED does not catch it; callers have to compare with the value itself.
  constexpr HRESULT kNotMine = 0x20002;
  // Without the test for 0, an action with no command would answer selectors whose low half is 0.
  if (m_cmdId == 0 || cmd != m_cmdId) return kNotMine;
  switch (prop) {
    case kPropCaption: if (text) *text = m_caption; return S_OK;
    case kPropHint: if (text) *text = m_hint; return S_OK;
    case kPropDescription: if (text) *text = m_description; return S_OK;
    case kPropCommandText: if (text) *text = m_commandText; return S_OK;
    case kPropImageIndex: if (number) *number = ImageIndex; return S_OK;
    case kPropVisible: if (number) *number = Visible ? -1 : 0; return S_OK;
    case kPropEnabled: if (number) *number = Enabled ? -1 : 0; return S_OK;
    case kPropChecked: if (number) *number = Checked ? -1 : 0; return S_OK;
    case kPropLinkValue: return S_OK;
    default: return kNotMine;
  }
}

HRESULT TCommandAction::GetPropValue(const GUID*, uint32_t selector, uint32_t, TCommandValue* value) {
  TCommandValue v;
  HRESULT hr = GetPropValue(selector, &v.Text, &v.Number);
  // Replaces the whole value even when the selector is not answered, so an Interface left from an
  // earlier call is released.
  if (value) *value = std::move(v);
  return hr;
}

TCommandActionList::TCommandActionList() {
  // Points at the member, so a later SetGroupingGUID shows through the cache without linking it
  // again.
  m_cache.GroupId = &m_guid;
  g_lists.push_back(this);
}

TCommandActionList::~TCommandActionList() {
  // Calls SetActionList rather than RemoveAction, which would erase from m_actions during the
  // loop.
  for (TCommandAction* a : m_actions) a->SetActionList(nullptr);
  // The connection refers to a cache that is about to go, so it must not outlive the list.
  QObject::disconnect(m_cache.TargetGone);
  g_lists.erase(std::find(g_lists.begin(), g_lists.end(), this));
}

void TCommandActionList::AddAction(TCommandAction* action) {
  if (!action || action->ActionList() == this) return;
  // An action is in one list at most; leaving the old one first keeps both vectors right.
  if (action->ActionList()) action->ActionList()->RemoveAction(action);
  m_actions.push_back(action);
  action->SetActionList(this);
}

void TCommandActionList::RemoveAction(TCommandAction* action) {
  if (!action || action->ActionList() != this) return;
  auto it = std::find(m_actions.begin(), m_actions.end(), action);
  if (it != m_actions.end()) m_actions.erase(it);
  action->SetActionList(nullptr);
}

std::wstring TCommandActionList::GroupingGUID() const { return GuidToString(m_guid); }
// A malformed text throws before the assignment, so the old GUID stays.
void TCommandActionList::SetGroupingGUID(const std::wstring& text) { m_guid = StringToGuid(text); }

std::wstring GuidToString(const GUID& g) {
  wchar_t buf[40];
  // The text takes 38 characters and the terminator, which fits the 40.
  std::swprintf(buf, 40, L"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

namespace {
constexpr HRESULT CO_E_CLASSSTRING = static_cast<HRESULT>(0x800401F3u);
}

void OleCheck(HRESULT hr) {
  if (!FAILED(hr)) return;
  if (hr == CO_E_CLASSSTRING) throw EOleSysError("Invalid class string", hr);
  char text[32];
  std::snprintf(text, sizeof text, "OLE error %.8X", static_cast<unsigned>(hr));
  throw EOleSysError(text, hr);
}

GUID StringToGuid(const std::wstring& text) {
  auto fail = [] { OleCheck(CO_E_CLASSSTRING); };
  // The fixed length keeps the unchecked indexing below in range: the groups and dashes fill
  // positions 1 to 36, and the closing brace is at 37.
  if (text.size() != 38 || text.front() != L'{' || text.back() != L'}') fail();
  GUID g{};
  // Shared by hex and dash, so the calls below must follow the order of the text.
  int hexAt = 1;
  auto hex = [&](int digits) -> uint32_t {
    uint32_t v = 0;
    for (int i = 0; i < digits; ++i, ++hexAt) {
      wchar_t c = text[static_cast<size_t>(hexAt)];
      int d = c >= L'0' && c <= L'9' ? c - L'0' : c >= L'a' && c <= L'f' ? c - L'a' + 10
                                     : c >= L'A' && c <= L'F' ? c - L'A' + 10 : -1;
      // The code passed by fail is a failing one, so OleCheck throws and a half-filled GUID is
      // never returned.
      if (d < 0) fail();
      v = v * 16 + static_cast<uint32_t>(d);
    }
    return v;
  };
  auto dash = [&] {
    if (text[static_cast<size_t>(hexAt++)] != L'-') fail();
  };
  g.Data1 = hex(8);
  dash();
  g.Data2 = static_cast<uint16_t>(hex(4));
  dash();
  g.Data3 = static_cast<uint16_t>(hex(4));
  dash();
  g.Data4[0] = static_cast<uint8_t>(hex(2));
  g.Data4[1] = static_cast<uint8_t>(hex(2));
  dash();
  for (int i = 2; i < 8; ++i) g.Data4[i] = static_cast<uint8_t>(hex(2));
  return g;
}

uint32_t QmxGeneration() { return g_generation; }
TQueryCache& QmxGlobalCache() { return g_globalCache; }

void InvalidateQueryCaches() {
  // Only sets the invalid bit; the other status bits and the remembered target stay in the cache.
  for (TCommandActionList* l : g_lists) l->Cache()->Status |= 0x10;
  g_globalCache.Status |= 0x10;
  ++g_generation;
}

void QmxActnsStart() {
  // A second start would otherwise register both handlers twice.
  if (g_started) return;
  g_started = true;
  AddIdleHandler(kIdle);
  AddActiveControlChangeHandler(kControl);
}

void QmxActnsEnd() {
  if (!g_started) return;
  g_started = false;
  // The global cache has no list whose destructor would drop this connection, so it is dropped
  // here.
  QObject::disconnect(g_globalCache.TargetGone);
  RemoveActiveControlChangeHandler(kControl);
  RemoveIdleHandler(kIdle);
}
