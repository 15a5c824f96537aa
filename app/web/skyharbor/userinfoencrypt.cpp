/*
 * Scrambles or unscrambles a buffer in place with a key stream built from the hardware identity
 * text. Each output depends on the bytes before it, so a buffer must be undone whole, from its
 * first byte and in one call.
 */
#include "userinfoencrypt.h"

#include <cstring>

#include "addin/twstorage/hardwareid.h"
#include "platform/text.h"
#include "skyhaven/writelog.h"

namespace {

// Key copy, position and counter of one pass over a buffer.
class CUserInfoKeyStream {
 public:
  explicit CUserInfoKeyStream(const std::string& keyBytes) {
    std::memcpy(m_key, keyBytes.data(), sizeof(m_key));
    unsigned sum = 0;
    for (BYTE b : m_key) sum += b;
    // Only the low 8 bits count: 32 digits "2" sum to 1600, so the counter starts at 64.
    m_counter = static_cast<BYTE>(sum);
  }
  ~CUserInfoKeyStream() { std::memset(m_key, 0, sizeof(m_key)); }

  // With that key, 0x41 becomes 0x81, then 0xB3 after the XOR and 0xCE rotated; 0xCE then alters
  // key byte 1.
  BYTE Scramble(BYTE b) {
    b = static_cast<BYTE>(b + m_counter++);
    b ^= m_key[m_pos];
    m_pos = (m_pos + 1) % kKeySize;
    b = static_cast<BYTE>((b << 2) | (b >> 6));
    m_key[m_pos] ^= b;
    return b;
  }
  BYTE Unscramble(BYTE e) {
    BYTE b = static_cast<BYTE>((e >> 2) | (e << 6));
    b ^= m_key[m_pos];
    m_pos = (m_pos + 1) % kKeySize;
    // Mixes in the scrambled byte, as Scramble does, so both directions evolve the same key.
    m_key[m_pos] ^= e;
    return static_cast<BYTE>(b - m_counter++);
  }

  static constexpr size_t kKeySize = 64;

 private:
  BYTE m_key[kKeySize];
  size_t m_pos = 0;
  BYTE m_counter = 0;
};

}  // namespace

HRESULT CryptUserInfoWithId(BYTE* pBuf, DWORD dwLen, BOOL bEncrypt, const std::string& hardwareId) {
  HRESULT hr = S_OK;
  {
    ERROR_CHECK_BOOLEX(pBuf && dwLen);
    // The identity text as UTF-16LE: 32 characters, 64 bytes.
    std::string keyBytes = WideToUtf16LE(Utf8ToWide(hardwareId));
    // The constructor copies exactly 64 bytes, so other lengths are padded or cut.
    keyBytes.resize(CUserInfoKeyStream::kKeySize, '\0');
    CUserInfoKeyStream stream(keyBytes);
    for (DWORD i = 0; i < dwLen; ++i) pBuf[i] = bEncrypt ? stream.Scramble(pBuf[i]) : stream.Unscramble(pBuf[i]);
  }
Exit0:
  return hr;
}

HRESULT CryptUserInfo(BYTE* pBuf, DWORD dwLen, BOOL bEncrypt) {
  return CryptUserInfoWithId(pBuf, dwLen, bEncrypt, GetHardwareId());
}
HRESULT EncryptUserInfo(BYTE* pBuf, DWORD dwLen) { return CryptUserInfo(pBuf, dwLen, TRUE); }
HRESULT DecryptUserInfo(BYTE* pBuf, DWORD dwLen) { return CryptUserInfo(pBuf, dwLen, FALSE); }
// Scrambled text may contain zero characters, so the length comes from the BSTR, not a terminator.
HRESULT EncryptUserInfoBstr(BSTR text) {
  return CryptUserInfo(reinterpret_cast<BYTE*>(text), static_cast<DWORD>(SysStringLen(text) * sizeof(wchar_t)), TRUE);
}
HRESULT DecryptUserInfoBstr(BSTR text) {
  return CryptUserInfo(reinterpret_cast<BYTE*>(text), static_cast<DWORD>(SysStringLen(text) * sizeof(wchar_t)), FALSE);
}
