// MD5 digest (RFC 1321) with lower-case hexadecimal output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class CMD5 {
 public:
  CMD5();
  virtual ~CMD5();

  // Starts a new digest; the constructor and Final call it.
  void Init();
  void Update(const void* data, size_t length);
  // Finishes the digest, wipes the working state and starts afresh, so the
  // same object can hash the next input.
  void Final(uint8_t digest[16]);
  // Finishes and answers 32 lower-case hexadecimal digits.
  std::wstring FinalHex();

 private:
  void Transform(const uint8_t block[64]);
  uint32_t m_state[4];
  uint64_t m_count;  // bytes
  uint8_t m_buffer[64];
};

// MD5 of the UTF-16LE form of `text` (no byte-order mark, no terminator),
// as 32 lower-case hex digits. Characters beyond the BMP count as their
// surrogate pairs. A null text hashes like the empty one.
std::wstring MD5String(const wchar_t* text);
// MD5 of raw bytes as 32 lower-case hex digits.
std::wstring MD5Buffer(const void* data, size_t length);
// The same into `out`, which holds at least 33 wide characters (the digits
// and a terminating NUL); answers `out`.
wchar_t* MD5Buffer(const unsigned char* data, unsigned count, wchar_t* out);
// MD5 of raw bytes as 16 bytes.
void MD5Raw(const void* data, size_t length, uint8_t digest[16]);
// The 32 lower-case hex digits of a 16-byte digest.
std::wstring MD5Hex(const uint8_t digest[16]);
