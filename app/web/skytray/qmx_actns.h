// Command actions of the maker's framework library, carried by skytray for
// its start and end work: at start the unit registers two handlers with the
// event multicast (idle, then active-control change) that invalidate every
// query cache and advance the generation counter; at end it removes them.
// No form of skytray makes an action. The action classes below carry
// their behaviours themselves, so nothing is patched at start.
//
// Built: the property-id filter, the query caches and their invalidation,
// command ids, hint building, the property interface's answers, the action
// list's grouping GUID and the GUID text helpers. Not built: finding a
// command target and the update and execute walks over targets (nothing in
// skytray has a command target).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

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

struct TQueryCache {
  const GUID* GroupId = nullptr;  // none for the global cache
  uint32_t Status = 0x10;         // 0x10: invalid
  TObject* Target = nullptr;
};

class TCommandActionList;

class TCommandAction : public TObject {
 public:
  TCommandAction();
  ~TCommandAction() override;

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
  void SetActionList(TCommandActionList* list);
  bool Visible = true, Enabled = true, Checked = false;
  int ImageIndex = -1;

  // The property interface: selector = command id (low 16 bits) and
  // property id (high 16 bits). S_OK with the value, else 0x20002.
  HRESULT GetPropValue(uint32_t selector, std::wstring* text, int32_t* number) const;

 private:
  void RebuildHint();
  uint32_t m_cmdId = 0;
  std::wstring m_caption, m_description, m_shortcut, m_hint, m_commandText;
  uint32_t m_hintFlags = 2;
  bool m_autoHint = true;
  TPropIdFilter m_filter;
  TQueryCache* m_cache;
};

class TCommandActionList : public TObject {
 public:
  TCommandActionList();
  ~TCommandActionList() override;
  std::wstring GroupingGUID() const;
  void SetGroupingGUID(const std::wstring& text);
  TQueryCache* Cache() { return &m_cache; }

 private:
  GUID m_guid{};
  TQueryCache m_cache;
};

// GUID text in braces and back; a malformed text raises EOleSysError.
std::wstring GuidToString(const GUID& g);
GUID StringToGuid(const std::wstring& text);

void QmxActnsStart();
void QmxActnsEnd();
// The cache state for tests and for the idle pass.
uint32_t QmxGeneration();
TQueryCache& QmxGlobalCache();
void InvalidateQueryCaches();
