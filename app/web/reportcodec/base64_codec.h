// Base64 of RFC 4648 section 4 (standard alphabet, "=" padding).
#pragma once

#include "byte_seq.h"

class Base64Codec {
 public:
  // False for null data or size 0 (out untouched); else out is replaced by
  // the 4 * ceil(size / 3) characters of the text, without NUL.
  static bool Encode(const uint8_t* data, unsigned size, ByteSeq* out);
  // False for a null text, length 0 or a length that is not a multiple of
  // 4, and for characters outside the alphabet or "=" anywhere but in the
  // last two places (out untouched); else out is replaced by the bytes.
  static bool Decode(const char* text, unsigned length, ByteSeq* out);
};
