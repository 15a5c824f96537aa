#include "app/web/skyharbor/docformats/filekey.h"

#include <cstring>
#include <cwchar>

#include "skyhaven/writelog.h"

namespace {

int HexDigitValue(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

// The 32 key bytes, or false when a character is not a hexadecimal digit.
bool IsHexKeyText(const wchar_t* text, BYTE key[32]) {
  for (int i = 0; i < 32; ++i) {
    int low = HexDigitValue(text[2 * i]);
    int high = HexDigitValue(text[2 * i + 1]);
    if (low < 0 || high < 0) return false;
    key[i] = static_cast<BYTE>(low | (high << 4));
  }
  return true;
}

}  // namespace

HRESULT SetFileKey(CAesFile& aesFile, const wchar_t* lpStrFileKey) {
  HRESULT hr = E_FAIL;
  BYTE abyKey[32] = {};
  {
    CHECK_BOOL(lpStrFileKey);
    CHECK_BOOL(wcslen(lpStrFileKey) == 64);
    // Before, any other character went into the key as some arbitrary
    // value; a key nobody can reproduce must not encrypt documents.
    CHECK_BOOL(IsHexKeyText(lpStrFileKey, abyKey));
    int nr = aesFile.SetKey(abyKey, sizeof(abyKey));
    ERROR_CHECK_BOOL(AESFILE_E_ERROR < nr);
    hr = S_OK;
  }
Exit0:
  explicit_bzero(abyKey, sizeof(abyKey));
  return hr;
}
