// IDEA block cipher as published: 64-bit blocks, a 128-bit key, eight
// rounds and an output transformation. Key and blocks are read and written
// as 16-bit words, most significant byte first. The subkeys are derived
// anew in every call; nothing is kept between blocks.
#pragma once

#include <cstdint>

class IdeaCipher {
 public:
  // Encrypts (or, with `encrypt` false, decrypts) one block; always true.
  // `in` and `out` may be the same block.
  static bool Crypt(const uint8_t key[16], const uint8_t in[8], uint8_t out[8], bool encrypt);
};
