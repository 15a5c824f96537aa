// IDEA against published known-answer vectors, and decryption as the
// inverse of encryption.
#include "app/web/reportcodec/idea_cipher.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

std::string Hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

void FromHex(const char* hex, uint8_t* out) {
  for (size_t i = 0; hex[2 * i] != 0; ++i) out[i] = static_cast<uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
}

struct Vector {
  const char* key;
  const char* plain;
  const char* cipher;
};

// The first is the example of the cipher's original description; the
// others are from the NESSIE test vector set for IDEA.
const Vector kVectors[] = {
    {"00010002000300040005000600070008", "0000000100020003", "11FBED2B01986DE5"},
    {"80000000000000000000000000000000", "0000000000000000", "B1F5F7F87901370F"},
    {"00000000000000000000000000000000", "8000000000000000", "8001000180008000"},
};

TEST(IdeaCipher, KnownAnswerVectorsBothWays) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.key);
    uint8_t key[16], plain[8], cipher[8], out[8];
    FromHex(v.key, key);
    FromHex(v.plain, plain);
    FromHex(v.cipher, cipher);
    ASSERT_TRUE(IdeaCipher::Crypt(key, plain, out, true));
    EXPECT_EQ(Hex(out, 8), v.cipher);
    ASSERT_TRUE(IdeaCipher::Crypt(key, cipher, out, false));
    EXPECT_EQ(Hex(out, 8), v.plain);
  }
}

TEST(IdeaCipher, DecryptInvertsEncryptForRandomKeysAndBlocks) {
  std::mt19937 rng(7);
  for (int i = 0; i < 500; ++i) {
    uint8_t key[16], block[8], work[8];
    for (auto& b : key) b = static_cast<uint8_t>(rng());
    for (auto& b : block) b = static_cast<uint8_t>(rng());
    if (i % 50 == 0) std::fill(key, key + 16, 0);  // all-zero subkeys stand for 65536
    IdeaCipher::Crypt(key, block, work, true);
    IdeaCipher::Crypt(key, work, work, false);  // in place
    ASSERT_EQ(Hex(work, 8), Hex(block, 8));
  }
}

}  // namespace
