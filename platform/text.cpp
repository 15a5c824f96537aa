#include "platform/text.h"

#include <cstdint>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }
bool IsHighSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Wide text should hold whole code points, but text that came through a
// UTF-16 source may still carry a surrogate pair: join it rather than
// losing the character. Anything that is no scalar value becomes U+FFFD.
// Answers the code point at text[i] and advances i past it.
char32_t NextWide(std::wstring_view text, size_t& i) {
  char32_t c = static_cast<char32_t>(text[i++]);
  if (IsHighSurrogate(c) && i < text.size() && IsLowSurrogate(static_cast<char32_t>(text[i]))) {
    char32_t low = static_cast<char32_t>(text[i++]);
    return 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
  }
  if (IsSurrogate(c) || c > 0x10FFFF) return kReplacement;
  return c;
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Decodes one UTF-8 sequence at text[i]. A malformed sequence yields
// U+FFFD and consumes its maximal valid prefix (at least one byte), the
// substitution practice the Unicode standard recommends, so a decoder
// never swallows the valid character after a broken one.
// `ok` is cleared when the sequence was malformed.
char32_t NextUtf8(std::string_view text, size_t& i, bool& ok) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  uint8_t b0 = byte(i++);
  if (b0 < 0x80) return b0;
  int need;
  char32_t c;
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    ok = false;
    return kReplacement;
  }
  for (int k = 0; k < need; ++k) {
    if (i >= text.size()) {
      ok = false;
      return kReplacement;
    }
    uint8_t b = byte(i);
    uint8_t min = k == 0 ? lo : 0x80, max = k == 0 ? hi : 0xBF;
    if (b < min || b > max) {
      ok = false;
      return kReplacement;
    }
    c = (c << 6) | (b & 0x3F);
    ++i;
  }
  return c;
}

void AppendUtf16LE(std::string& out, char32_t c) {
  const auto unit = [&](char32_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>((u >> 8) & 0xFF);
  };
  if (c < 0x10000) {
    unit(c);
  } else {
    c -= 0x10000;
    unit(0xD800 + (c >> 10));
    unit(0xDC00 + (c & 0x3FF));
  }
}

}  // namespace

std::string WideToUtf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) AppendUtf8(out, NextWide(text, i));
  return out;
}

std::wstring Utf8ToWide(std::string_view text) {
  // Most texts (replies, names, settings) are ASCII: they widen byte by byte.
  bool ascii = true;
  for (unsigned char c : text) ascii = ascii && c < 0x80;
  if (ascii) return std::wstring(text.begin(), text.end());
  std::wstring out;
  out.reserve(text.size());
  bool ok = true;
  for (size_t i = 0; i < text.size();) out += static_cast<wchar_t>(NextUtf8(text, i, ok));
  return out;
}

std::string WideToUtf16LE(std::wstring_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (size_t i = 0; i < text.size();) AppendUtf16LE(out, NextWide(text, i));
  return out;
}

std::wstring Utf16LEToWide(std::string_view bytes) {
  const size_t units = bytes.size() / 2;
  const auto unit = [&](size_t k) {
    return static_cast<char32_t>(static_cast<uint8_t>(bytes[2 * k]) | (static_cast<uint8_t>(bytes[2 * k + 1]) << 8));
  };
  std::wstring out;
  out.reserve(units);
  for (size_t k = 0; k < units; ++k) {
    char32_t c = unit(k);
    if (IsHighSurrogate(c) && k + 1 < units && IsLowSurrogate(unit(k + 1))) {
      c = 0x10000 + ((c - 0xD800) << 10) + (unit(k + 1) - 0xDC00);
      ++k;
    } else if (IsSurrogate(c)) {
      c = kReplacement;
    }
    out += static_cast<wchar_t>(c);
  }
  return out;
}

bool IsValidUtf8(std::string_view text) {
  bool ok = true;
  for (size_t i = 0; i < text.size() && ok;) NextUtf8(text, i, ok);
  return ok;
}

wchar_t AsciiToLower(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

char AsciiToLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCaseAscii(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiToLower(a[i]) != AsciiToLower(b[i])) return false;
  }
  return true;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool EqualsNoCaseAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiToLower(a[i]) != AsciiToLower(b[i])) return false;
  }
  return true;
}
