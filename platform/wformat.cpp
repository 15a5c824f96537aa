#include "platform/wformat.h"

#include <locale.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string_view>
#include <vector>

#include "platform/text.h"

// One engine serves both format widths: it walks the format, applies the
// Microsoft meaning of each conversion, and hands numbers to snprintf with
// a cfmt that it rebuilt itself (so no caller text ever reaches the C
// library as a format) in the "C" locale of the calling thread.
namespace {

enum class Size { kDefault, kChar, kShort, kLong32, kLongLong, kSizeT, kIntMax, kPtrDiff, kLongDouble };
enum class Width { kNarrow, kWide, kNatural };  // how a %s/%c argument is passed

struct ConvSpec {
  std::string flags;  // subset of "-+ #0"
  int width = 0;
  int precision = -1;  // -1: none
  Size size = Size::kDefault;
  Width text = Width::kNatural;
  bool Left() const { return flags.find('-') != std::string::npos; }
  bool Zero() const { return flags.find('0') != std::string::npos; }
};

locale_t CLocale() {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return c;
}

// Runs snprintf in the "C" locale of this thread only.
std::string CFormat(const char* cfmt, auto... value) {
  locale_t c = CLocale();
  locale_t old = c != nullptr ? uselocale(c) : nullptr;
  char small[128];
  int n = std::snprintf(small, sizeof small, cfmt, value...);
  std::string out;
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
    out.assign(small, static_cast<size_t>(n));
  } else if (n >= 0) {
    std::vector<char> big(static_cast<size_t>(n) + 1);
    std::snprintf(big.data(), big.size(), cfmt, value...);
    out.assign(big.data(), static_cast<size_t>(n));
  }
  if (old != nullptr) uselocale(old);
  return out;
}

std::string NumberFormat(const ConvSpec& s, const char* lengthModifier, char conversion) {
  std::string cfmt = "%" + s.flags;
  if (s.width > 0) cfmt += std::to_string(s.width);
  if (s.precision >= 0) cfmt += "." + std::to_string(s.precision);
  cfmt += lengthModifier;
  cfmt += conversion;
  return cfmt;
}

// Saturating, so an absurd width in a format cannot overflow an int.
template <class Ch>
int ReadNumber(const Ch*& p) {
  long long v = 0;
  while (*p >= Ch('0') && *p <= Ch('9')) {
    v = v * 10 + (*p - Ch('0'));
    if (v > INT_MAX) v = INT_MAX;
    ++p;
  }
  return static_cast<int>(v);
}

// Length of a UTF-8 text read through at most `precision` bytes (all of it
// for -1); when the limit cuts a sequence, its incomplete tail is left out
// instead of showing up as U+FFFD.
size_t NarrowLength(const char* s, int precision) {
  if (precision < 0) return std::strlen(s);
  size_t n = strnlen(s, static_cast<size_t>(precision));
  if (n < static_cast<size_t>(precision)) return n;
  size_t start = n;
  while (start > 0 && n - start < 4 && (static_cast<unsigned char>(s[start - 1]) & 0xC0) == 0x80) --start;
  if (start == 0) return n;
  unsigned char lead = static_cast<unsigned char>(s[start - 1]);
  size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  size_t have = n - (start - 1);
  return (lead >= 0xC0 && have < need) ? start - 1 : n;
}

template <class Out>
class Formatter {
 public:
  using Ch = typename Out::value_type;
  static constexpr bool kWideOut = sizeof(Ch) == sizeof(wchar_t);

  explicit Formatter(va_list args) { va_copy(m_args, args); }
  ~Formatter() { va_end(m_args); }

  template <class FCh>
  Out Run(const FCh* format) {
    if (format == nullptr) return m_out;
    const FCh* p = format;
    while (*p) {
      if (*p != FCh('%')) {
        m_out += static_cast<Ch>(*p++);
        continue;
      }
      const FCh* start = p++;
      if (!Conversion(p)) {
        // Not a conversion this runtime knows: show the text as written.
        for (const FCh* q = start; q < p; ++q) m_out += static_cast<Ch>(*q);
      }
    }
    return std::move(m_out);
  }

 private:
  // Parses and runs one conversion after '%'; false when the text is no
  // valid conversion (p is left after the text that was read).
  template <class FCh>
  bool Conversion(const FCh*& p) {
    ConvSpec s;
    for (; *p; ++p) {
      char f = static_cast<char>(*p);
      if (*p > 0x7F || std::strchr("-+ #0", f) == nullptr || f == '\0') break;
      if (s.flags.find(f) == std::string::npos) s.flags += f;
    }
    if (*p == FCh('*')) {
      ++p;
      int w = va_arg(m_args, int);
      if (w < 0) {
        if (!s.Left()) s.flags += '-';
        w = w == INT_MIN ? INT_MAX : -w;
      }
      s.width = w;
    } else {
      s.width = ReadNumber(p);
    }
    if (*p == FCh('.')) {
      ++p;
      if (*p == FCh('*')) {
        ++p;
        int prec = va_arg(m_args, int);
        s.precision = prec < 0 ? -1 : prec;
      } else {
        s.precision = ReadNumber(p);
      }
    }
    ReadSize(p, s);
    if (*p == FCh('\0')) return false;
    char conv = *p > 0x7F ? '\0' : static_cast<char>(*p);
    ++p;
    switch (conv) {
      case '%':
        m_out += Ch('%');
        return true;
      case 'd':
      case 'i':
        Signed(s, conv);
        return true;
      case 'u':
      case 'o':
      case 'x':
      case 'X':
        Unsigned(s, conv);
        return true;
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        Float(s, conv);
        return true;
      case 'p':
        Pointer(s);
        return true;
      case 'n':
        (void)va_arg(m_args, void*);  // never written to
        return true;
      case 's':
      case 'S':
        String(s, IsWideArg(s.text, conv == 'S'));
        return true;
      case 'c':
      case 'C':
        Char(s, IsWideArg(s.text, conv == 'C'));
        return true;
      default:
        return false;
    }
  }

  template <class FCh>
  static void ReadSize(const FCh*& p, ConvSpec& s) {
    const auto at = [&](const char* text) {
      for (size_t k = 0; text[k]; ++k) {
        if (p[k] != FCh(text[k])) return false;
      }
      return true;
    };
    if (at("I64")) {
      s.size = Size::kLongLong, p += 3;
    } else if (at("I32")) {
      s.size = Size::kLong32, p += 3;
    } else if (at("I")) {
      s.size = Size::kSizeT, p += 1;
    } else if (at("hh")) {
      s.size = Size::kChar, p += 2;
    } else if (at("h")) {
      s.size = Size::kShort, s.text = Width::kNarrow, p += 1;
    } else if (at("ll")) {
      s.size = Size::kLongLong, s.text = Width::kWide, p += 2;
    } else if (at("l")) {
      s.size = Size::kLong32, s.text = Width::kWide, p += 1;
    } else if (at("w")) {
      s.text = Width::kWide, p += 1;
    } else if (at("z")) {
      s.size = Size::kSizeT, p += 1;
    } else if (at("j")) {
      s.size = Size::kIntMax, p += 1;
    } else if (at("t")) {
      s.size = Size::kPtrDiff, p += 1;
    } else if (at("L")) {
      s.size = Size::kLongDouble, p += 1;
    }
  }

  // Microsoft: an unprefixed %s/%c has the width of the format, the
  // capital letter the other width; h and l/w name it outright.
  static bool IsWideArg(Width text, bool capital) {
    if (text == Width::kWide) return true;
    if (text == Width::kNarrow) return false;
    return kWideOut != capital;
  }

  void Signed(const ConvSpec& s, char conv) {
    long long v;
    switch (s.size) {
      case Size::kChar:
        v = static_cast<signed char>(va_arg(m_args, int));
        break;
      case Size::kShort:
        v = static_cast<short>(va_arg(m_args, int));
        break;
      case Size::kLongLong:
        v = va_arg(m_args, long long);
        break;
      case Size::kSizeT:
      case Size::kPtrDiff:
        v = va_arg(m_args, ptrdiff_t);
        break;
      case Size::kIntMax:
        v = va_arg(m_args, intmax_t);
        break;
      default:  // int, and the Microsoft 32-bit long
        v = va_arg(m_args, int32_t);
        break;
    }
    AppendAscii(CFormat(NumberFormat(s, "ll", conv).c_str(), v));
  }

  void Unsigned(const ConvSpec& s, char conv) {
    unsigned long long v;
    switch (s.size) {
      case Size::kChar:
        v = static_cast<unsigned char>(va_arg(m_args, unsigned));
        break;
      case Size::kShort:
        v = static_cast<unsigned short>(va_arg(m_args, unsigned));
        break;
      case Size::kLongLong:
        v = va_arg(m_args, unsigned long long);
        break;
      case Size::kSizeT:
      case Size::kPtrDiff:
        v = va_arg(m_args, size_t);
        break;
      case Size::kIntMax:
        v = va_arg(m_args, uintmax_t);
        break;
      default:
        v = va_arg(m_args, uint32_t);
        break;
    }
    AppendAscii(CFormat(NumberFormat(s, "ll", conv).c_str(), v));
  }

  void Float(const ConvSpec& s, char conv) {
    if (s.size == Size::kLongDouble) {
      AppendAscii(CFormat(NumberFormat(s, "L", conv).c_str(), va_arg(m_args, long double)));
    } else {
      AppendAscii(CFormat(NumberFormat(s, "", conv).c_str(), va_arg(m_args, double)));
    }
  }

  // Microsoft prints a pointer as all its hex digits in capitals, no "0x".
  void Pointer(const ConvSpec& s) {
    auto v = reinterpret_cast<uintptr_t>(va_arg(m_args, void*));
    std::string digits = CFormat("%0*llX", static_cast<int>(2 * sizeof(void*)), static_cast<unsigned long long>(v));
    Pad(s, digits.size(), false, [&] { AppendAscii(digits); });
  }

  void String(const ConvSpec& s, bool wideArg) {
    if (wideArg) {
      const wchar_t* w = va_arg(m_args, const wchar_t*);
      if (w == nullptr) w = L"(null)";
      size_t n = s.precision < 0 ? std::wcslen(w) : wcsnlen(w, static_cast<size_t>(s.precision));
      if constexpr (kWideOut) {
        Pad(s, n, s.Zero(), [&] { m_out.append(w, n); });
      } else {
        // Precision counts output bytes here; whole characters only.
        std::string text;
        const size_t limit = s.precision < 0 ? SIZE_MAX : static_cast<size_t>(s.precision);
        for (size_t k = 0; k < n; ++k) {
          std::string one = WideToUtf8(std::wstring_view(w + k, 1));
          if (text.size() + one.size() > limit) break;
          text += one;
        }
        Pad(s, text.size(), s.Zero(), [&] { m_out += text; });
      }
    } else {
      const char* a = va_arg(m_args, const char*);
      if (a == nullptr) a = "(null)";
      if constexpr (kWideOut) {
        std::wstring text = Utf8ToWide(std::string_view(a, NarrowLength(a, s.precision)));
        Pad(s, text.size(), s.Zero(), [&] { m_out += text; });
      } else {
        // Bytes to bytes, exactly as C counts them ("%.*s" of a buffer).
        size_t n = s.precision < 0 ? std::strlen(a) : strnlen(a, static_cast<size_t>(s.precision));
        Pad(s, n, s.Zero(), [&] { m_out.append(a, n); });
      }
    }
  }

  void Char(const ConvSpec& s, bool wideArg) {
    // Both widths arrive promoted to int.
    int v = va_arg(m_args, int);
    if (wideArg) {
      wchar_t c = static_cast<wchar_t>(v);
      if constexpr (kWideOut) {
        Pad(s, 1, s.Zero(), [&] { m_out += c; });
      } else {
        std::string text = WideToUtf8(std::wstring_view(&c, 1));
        Pad(s, text.size(), s.Zero(), [&] { m_out += text; });
      }
    } else {
      char c = static_cast<char>(v);
      if constexpr (kWideOut) {
        // A single byte is a character only in the ASCII range of UTF-8.
        wchar_t w = static_cast<unsigned char>(c) < 0x80 ? static_cast<wchar_t>(c) : L'\uFFFD';
        Pad(s, 1, s.Zero(), [&] { m_out += w; });
      } else {
        Pad(s, 1, s.Zero(), [&] { m_out += c; });
      }
    }
  }

  // Microsoft pads text conversions with '0' too when the flag asks.
  template <class Body>
  void Pad(const ConvSpec& s, size_t length, bool zero, Body body) {
    size_t fill = static_cast<size_t>(s.width) > length ? static_cast<size_t>(s.width) - length : 0;
    if (s.Left()) {
      body();
      m_out.append(fill, Ch(' '));
    } else {
      m_out.append(fill, zero ? Ch('0') : Ch(' '));
      body();
    }
  }

  void AppendAscii(const std::string& text) {
    for (char c : text) m_out += static_cast<Ch>(static_cast<unsigned char>(c));
  }

  va_list m_args;
  Out m_out;
};

}  // namespace

std::wstring VFormatW(const wchar_t* format, va_list args) { return Formatter<std::wstring>(args).Run(format); }

std::wstring FormatW(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  std::wstring out = VFormatW(format, args);
  va_end(args);
  return out;
}

std::string VFormatA(const char* format, va_list args) { return Formatter<std::string>(args).Run(format); }

std::string FormatA(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = VFormatA(format, args);
  va_end(args);
  return out;
}
