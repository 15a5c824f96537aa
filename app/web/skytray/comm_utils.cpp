#include "app/web/skytray/comm_utils.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "app/web/skytray/tray_app.h"
#include "platform/text.h"

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

IExitCall* g_exitCall = nullptr;

}  // namespace

std::wstring UrlDecodeUtf8(const std::wstring& text) {
  const std::string in = WideToUtf8(text);
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < in.size()) {
      int hi = HexDigit(in[i + 1]);
      int lo = HexDigit(in[i + 2]);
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
