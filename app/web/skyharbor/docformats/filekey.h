// The session's document key from the login's key text.
#pragma once

#include "app/web/skyharbor/docformats/aesfile.h"
#include "platform/wintypes.h"

// Sets the 32-byte key of `aesFile` from exactly 64 hexadecimal digits
// (either case). Byte i is made of characters 2i and 2i + 1, the FIRST of
// the pair giving the LOW four bits. S_OK, or E_FAIL for a missing text, a
// length other than 64, or a character that is not a hexadecimal digit (the
// old key then stays in place). The storage add-in owns this step of the
// login; the text itself is never logged.
HRESULT SetFileKey(CAesFile& aesFile, const wchar_t* lpStrFileKey);
