/*
 * Decodes and shortens URL-encoded text, parses integers strictly, scales pixel sizes and forwards
 * exit requests. The text routines keep no state between calls. The exit call is one shared bare
 * pointer, so an installed object must outlive its use here or be replaced by null first.
 */
#include "app/web/skytray/comm_utils.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "app/web/skytray/tray_app.h"
#include "platform/text.h"

namespace {

IExitCall* g_exitCall = nullptr;

}  // namespace

std::wstring UrlDecodeUtf8(const std::wstring& text) {
  // Plain ASCII without escapes decodes to itself (most names a poll reads).
  bool plain = true;
  for (wchar_t c : text) plain = plain && c < 0x80 && c != L'%' && c != L'+';
  if (plain) return text;
  const std::string in = WideToUtf8(text);
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < in.size()) {
      int hi = HexDigitValue(in[i + 1]);
      int lo = HexDigitValue(in[i + 2]);
      // A malformed escape and %00 both become 0 and are dropped, so no NUL from an escape gets
      // into the result.
      int v = hi < 0 || lo < 0 ? 0 : hi * 16 + lo;
      if (v != 0) out += static_cast<char>(v);
      i += 2;
    } else {
      out += c;
    }
  }
  if (!IsValidUtf8(out)) return std::wstring();
  return Utf8ToWide(out);
}

// With "%E4%BD%A0" and a limit of 7, the cut first backs off the split escape to 6. The walk back
// then passes BD and finds E4, which needs three bytes where two remain, so the result is empty.
void CutUrlEncoded(std::wstring& text, size_t maxChars) {
  if (text.size() <= maxChars) return;
  size_t n = maxChars;
  if (n >= 1 && text[n - 1] == L'%') {
    n -= 1;
  } else if (n >= 2 && text[n - 2] == L'%') {
    n -= 2;
  }
  // The escaped bytes just before the cut: continuation bytes back to the
  // lead byte of their character, which goes too when its sequence is short.
  auto byteAt = [&](size_t end) {
    if (end < 3 || text[end - 3] != L'%' || text[end - 2] > 0x7F || text[end - 1] > 0x7F) return -1;
    int hi = HexDigitValue(static_cast<char>(text[end - 2]));
    int lo = HexDigitValue(static_cast<char>(text[end - 1]));
    return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
  };
  size_t end = n;
  for (int continuation = 0; continuation < 4; ++continuation, end -= 3) {
    int b = byteAt(end);
    if (b < 0 || b < 0x80) break;
    if ((b & 0xC0) == 0x80) continue;
    int length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    if (length > continuation + 1) n = end - 3;
    break;
  }
  text.resize(n);
}

int32_t StrToIntDef(const std::wstring& text, int32_t def) {
  if (text.empty() || text.size() > 32) return def;
  size_t i = 0;
  bool negative = false;
  if (text[0] == L'-' || text[0] == L'+') {
    negative = text[0] == L'-';
    i = 1;
  }
  if (i == text.size()) return def;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    wchar_t c = text[i];
    if (c < L'0' || c > L'9') return def;
    v = v * 10 + (c - L'0');
    // The bound is checked per digit so the 64-bit sum cannot overflow. It lets 2147483648 through
    // because "-2147483648" is valid; the final range check rejects the positive one.
    if (v > static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1) return def;
  }
  if (negative) v = -v;
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return def;
  return static_cast<int32_t>(v);
}

int ScaleByDpi(int n) {
  int p = Screen ? Screen->PixelsPerInch() : 96;
  if (p == 96) return n;
  // MulDiv: rounded to the nearest, halves away from zero.
  return static_cast<int>(std::llround(static_cast<double>(n) * p / 96.0));
}

void SetExitCall(IExitCall* call) { g_exitCall = call; }
IExitCall* GetExitCall() { return g_exitCall; }

void ExitWindowsWithPrivilege(uint32_t flags) {
  if (g_exitCall) g_exitCall->ExitWindows(flags);
}
