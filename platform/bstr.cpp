#include "platform/bstr.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <limits>

// Each BSTR is one allocation: the length in characters, then the text
// and a terminating NUL. The BSTR points at the text, so it reads as a
// plain wide C string while its length (embedded NULs included) is known
// in constant time.
namespace {

struct Header {
  size_t length;
};
static_assert(sizeof(Header) % alignof(wchar_t) == 0);

Header* HeaderOf(BSTR text) { return reinterpret_cast<Header*>(reinterpret_cast<char*>(text) - sizeof(Header)); }

}  // namespace

BSTR SysAllocStringLen(const wchar_t* text, size_t length) {
  constexpr size_t kMax = (std::numeric_limits<size_t>::max() - sizeof(Header)) / sizeof(wchar_t) - 1;
  if (length > kMax) return nullptr;
  void* block = std::malloc(sizeof(Header) + (length + 1) * sizeof(wchar_t));
  if (block == nullptr) return nullptr;
  static_cast<Header*>(block)->length = length;
  BSTR s = reinterpret_cast<BSTR>(static_cast<char*>(block) + sizeof(Header));
  if (text != nullptr) {
    std::memcpy(s, text, length * sizeof(wchar_t));
  } else {
    std::memset(s, 0, length * sizeof(wchar_t));
  }
  s[length] = L'\0';
  return s;
}

BSTR SysAllocString(const wchar_t* text) {
  if (text == nullptr) return nullptr;
  return SysAllocStringLen(text, std::wcslen(text));
}

void SysFreeString(BSTR text) {
  if (text != nullptr) std::free(HeaderOf(text));
}

size_t SysStringLen(BSTR text) { return text == nullptr ? 0 : HeaderOf(text)->length; }
