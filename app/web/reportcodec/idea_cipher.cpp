#include "idea_cipher.h"

namespace {

constexpr int kRounds = 8;
constexpr int kSubkeys = 6 * kRounds + 4;

// Multiplication modulo 2^16 + 1, where 0 stands for 2^16.
uint16_t Mul(uint16_t a, uint16_t b) {
  const uint32_t x = a == 0 ? 0x10000u : a;
  const uint32_t y = b == 0 ? 0x10000u : b;
  const uint32_t p = static_cast<uint32_t>((uint64_t{x} * y) % 0x10001u);
  return static_cast<uint16_t>(p);  // 0x10000 becomes 0
}

// Multiplicative inverse modulo 2^16 + 1 (prime), by Fermat: a^(p-2).
uint16_t MulInv(uint16_t a) {
  uint64_t base = a == 0 ? 0x10000u : a;
  uint64_t result = 1;
  for (uint32_t e = 0x10001u - 2; e != 0; e >>= 1) {
    if (e & 1) result = result * base % 0x10001u;
    base = base * base % 0x10001u;
  }
  return static_cast<uint16_t>(result);
}

uint16_t AddInv(uint16_t a) { return static_cast<uint16_t>(0x10000u - a); }

void EncryptionKeys(const uint8_t key[16], uint16_t z[kSubkeys]) {
  // The 128-bit key, rotated left by 25 bits after every eight subkeys.
  uint8_t k[16];
  for (int i = 0; i < 16; ++i) k[i] = key[i];
  int n = 0;
  while (true) {
    for (int i = 0; i < 8 && n < kSubkeys; ++i) z[n++] = static_cast<uint16_t>((k[2 * i] << 8) | k[2 * i + 1]);
    if (n >= kSubkeys) break;
    uint8_t r[16];
    for (int i = 0; i < 16; ++i) {
      // Rotate left by 25 = 3 bytes and 1 bit.
      const uint8_t hi = k[(i + 3) % 16];
      const uint8_t lo = k[(i + 4) % 16];
      r[i] = static_cast<uint8_t>((hi << 1) | (lo >> 7));
    }
    for (int i = 0; i < 16; ++i) k[i] = r[i];
  }
}

void DecryptionKeys(const uint16_t z[kSubkeys], uint16_t d[kSubkeys]) {
  // Round r of decryption uses the inverted keys of round 9 - r; the two
  // additive keys change places in every round but the first and the last.
  for (int r = 0; r <= kRounds; ++r) {
    const int src = 6 * (kRounds - r);
    const bool swap = r != 0 && r != kRounds;
    d[6 * r + 0] = MulInv(z[src + 0]);
    d[6 * r + 1] = AddInv(z[src + (swap ? 2 : 1)]);
    d[6 * r + 2] = AddInv(z[src + (swap ? 1 : 2)]);
    d[6 * r + 3] = MulInv(z[src + 3]);
    if (r < kRounds) {
      d[6 * r + 4] = z[src - 2];
      d[6 * r + 5] = z[src - 1];
    }
  }
}

}  // namespace

bool IdeaCipher::Crypt(const uint8_t key[16], const uint8_t in[8], uint8_t out[8], bool encrypt) {
  uint16_t z[kSubkeys];
  EncryptionKeys(key, z);
  uint16_t d[kSubkeys];
  const uint16_t* k = z;
  if (!encrypt) {
    DecryptionKeys(z, d);
    k = d;
  }
  uint16_t x1 = static_cast<uint16_t>((in[0] << 8) | in[1]);
  uint16_t x2 = static_cast<uint16_t>((in[2] << 8) | in[3]);
  uint16_t x3 = static_cast<uint16_t>((in[4] << 8) | in[5]);
  uint16_t x4 = static_cast<uint16_t>((in[6] << 8) | in[7]);
  for (int r = 0; r < kRounds; ++r, k += 6) {
    x1 = Mul(x1, k[0]);
    x2 = static_cast<uint16_t>(x2 + k[1]);
    x3 = static_cast<uint16_t>(x3 + k[2]);
    x4 = Mul(x4, k[3]);
    const uint16_t t0 = Mul(static_cast<uint16_t>(x1 ^ x3), k[4]);
    const uint16_t t1 = Mul(static_cast<uint16_t>(t0 + (x2 ^ x4)), k[5]);
    const uint16_t t2 = static_cast<uint16_t>(t0 + t1);
    x1 ^= t1;
    x4 ^= t2;
    const uint16_t a = static_cast<uint16_t>(x2 ^ t2);
    x2 = static_cast<uint16_t>(x3 ^ t1);
    x3 = a;
  }
  // Output transformation: the last round's middle words change back.
  const uint16_t y1 = Mul(x1, k[0]);
  const uint16_t y2 = static_cast<uint16_t>(x3 + k[1]);
  const uint16_t y3 = static_cast<uint16_t>(x2 + k[2]);
  const uint16_t y4 = Mul(x4, k[3]);
  const uint16_t y[4] = {y1, y2, y3, y4};
  for (int i = 0; i < 4; ++i) {
    out[2 * i] = static_cast<uint8_t>(y[i] >> 8);
    out[2 * i + 1] = static_cast<uint8_t>(y[i]);
  }
  return true;
}
