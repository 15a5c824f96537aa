// The scrambler of the saved user record (users.ini).
//
// A keyed byte-stream scrambler of the program's own, keyed by the machine's
// hardware identity: a record scrambled here unscrambles into garbage on
// other hardware. It hides the record from casual reading; it is not
// encryption in the cryptographic sense. The key never leaves the process
// and is built anew for every call.
#pragma once

#include <cstddef>
#include <string>

#include "platform/bstr.h"
#include "platform/wintypes.h"

// In place; E_FAIL (buffer unchanged) for a missing buffer or a length of 0.
HRESULT CryptUserInfo(BYTE* pBuf, DWORD dwLen, BOOL bEncrypt);
HRESULT EncryptUserInfo(BYTE* pBuf, DWORD dwLen);
HRESULT DecryptUserInfo(BYTE* pBuf, DWORD dwLen);
HRESULT EncryptUserInfoBstr(BSTR text);
HRESULT DecryptUserInfoBstr(BSTR text);

// The same with the hardware identity text given (32 lower-case hex digits);
// the functions above pass GetHardwareId().
HRESULT CryptUserInfoWithId(BYTE* pBuf, DWORD dwLen, BOOL bEncrypt, const std::string& hardwareId);
