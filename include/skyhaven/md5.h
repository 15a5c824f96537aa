// MD5 digest (RFC 1321) with lower-case hexadecimal output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class CMD5 {
 public:
  CMD5();
  void Update(const void* data, size_t length);
  // Finishes the digest; the object must not be updated afterwards.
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
// as 32 lower-case hex digits.
std::wstring MD5String(const wchar_t* text);
// MD5 of raw bytes as 32 lower-case hex digits.
std::wstring MD5Buffer(const void* data, size_t length);
// MD5 of raw bytes as 16 bytes.
void MD5Raw(const void* data, size_t length, uint8_t digest[16]);
