// BSTR: the design's length-prefixed wide string that crosses every
// COM-style interface. A null BSTR and an empty one are different values:
// callers rely on "null" meaning absent. The receiver of a returned BSTR
// frees it with SysFreeString (or holds it in a CComBSTR).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

using BSTR = wchar_t*;

BSTR SysAllocString(const wchar_t* text);  // null in, null out
BSTR SysAllocStringLen(const wchar_t* text, size_t length);  // text may be null: zero-filled
void SysFreeString(BSTR text);
size_t SysStringLen(BSTR text);  // 0 for null

// RAII holder. `&holder` frees the old value and yields the out-parameter.
class CComBSTR {
 public:
  CComBSTR() = default;
  explicit CComBSTR(const wchar_t* text) : m_str(SysAllocString(text)) {}
  explicit CComBSTR(std::wstring_view text) : m_str(SysAllocStringLen(text.data(), text.size())) {}
  CComBSTR(const CComBSTR& o) : m_str(o.m_str ? SysAllocStringLen(o.m_str, SysStringLen(o.m_str)) : nullptr) {}
  CComBSTR(CComBSTR&& o) noexcept : m_str(std::exchange(o.m_str, nullptr)) {}
  ~CComBSTR() { SysFreeString(m_str); }
  CComBSTR& operator=(CComBSTR o) noexcept {
    std::swap(m_str, o.m_str);
    return *this;
  }

  BSTR* operator&() {
    Empty();
    return &m_str;
  }
  operator BSTR() const { return m_str; }  // NOLINT
  void Empty() {
    SysFreeString(m_str);
    m_str = nullptr;
  }
  void Attach(BSTR s) {
    SysFreeString(m_str);
    m_str = s;
  }
  BSTR Detach() { return std::exchange(m_str, nullptr); }
  BSTR Copy() const { return m_str ? SysAllocStringLen(m_str, SysStringLen(m_str)) : nullptr; }
  size_t Length() const { return SysStringLen(m_str); }
  bool IsNull() const { return m_str == nullptr; }
  // The text, empty for null.
  std::wstring str() const { return m_str ? std::wstring(m_str, SysStringLen(m_str)) : std::wstring(); }

  BSTR m_str = nullptr;
};
