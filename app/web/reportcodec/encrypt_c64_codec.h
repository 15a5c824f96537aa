// The EncryptC64 codec: IDEA in ECB mode over the data padded with zero
// bytes to a multiple of 16, three check bytes (two MD5 bytes of the
// ciphertext and a flag), a bit exchange between ciphertext and check, and
// a text of 64 URL-safe symbols. The constants are in codec_constants.h.
// No state; every function stands alone.
#pragma once

#include "byte_seq.h"

class EncryptC64Codec {
 public:
  // False for null data, size 0 or a null key (out untouched); else out is
  // replaced by the text (ASCII, no NUL).
  static bool Encode(const uint8_t* data, unsigned size, const uint8_t key[16], uint8_t flag, ByteSeq* out);
  // False for a null text, a text of 20 symbols or fewer, a failing check,
  // a length that is not a multiple of 8 or a null key; else out is
  // replaced by the plaintext, the zero padding included.
  static bool Decode(const char* text, unsigned length, const uint8_t key[16], uint8_t flag, ByteSeq* out);

  // 6-bit groups, least significant bits first, (4 * count + 2) div 3
  // symbols; the last group filled up with zero bits.
  static void ToC64Text(const uint8_t* bytes, unsigned count, ByteSeq* out);
  // 3 * (length div 4) bytes, plus (length mod 4) - 1 when the remainder is
  // not 0. A character outside the alphabet counts as 63.
  static void FromC64Text(const char* text, unsigned length, ByteSeq* out);

  // Appends MD5(buffer) at the two check positions and the flag, then
  // scrambles. False for fewer than 5 bytes.
  static bool AppendCheck(ByteSeq* buffer, uint8_t flag);
  // Unscrambles, checks the flag and the two MD5 bytes and removes the
  // three check bytes. False for fewer than 8 bytes or a failed check.
  static bool VerifyAndStripCheck(ByteSeq* buffer, uint8_t flag);
  // Exchanges bits of the data with bits of the last three (check) bytes by
  // the exchange rule for the data length; its own inverse.
  static void Scramble(ByteSeq* buffer);
};
