#include "app/web/skyharbor/docformats/aescipher.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define SH_AESCIPHER_X86 1
#endif

namespace aescipher {
namespace {

// ---------------------------------------------------------------------------
// Round tables. Only the S-box is stored; every other table is derived from
// it once, the first time a key is expanded.

const uint8_t kSbox[256] = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
    0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
    0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
    0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
    0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
    0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
    0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
    0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
    0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
    0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
    0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
    0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
    0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
    0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
    0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
    0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16,
};

const uint8_t kRcon[7] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40};

// Words hold the four rows of a column, row 0 in the low byte, so blocks
// load and store without byte swapping on little-endian machines.
alignas(64) uint32_t g_Te[4][256];
alignas(64) uint32_t g_Td[4][256];
alignas(64) uint8_t g_InvSbox[256];
std::once_flag g_tablesOnce;

uint32_t Rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

void BuildTables() {
  for (int x = 0; x < 256; ++x) g_InvSbox[kSbox[x]] = static_cast<uint8_t>(x);
  for (int x = 0; x < 256; ++x) {
    uint8_t s = kSbox[x];
    uint32_t te = uint32_t{GfMul(s, 2)} | uint32_t{s} << 8 | uint32_t{s} << 16 | uint32_t{GfMul(s, 3)} << 24;
    uint8_t si = g_InvSbox[x];
    uint32_t td = uint32_t{GfMul(si, 14)} | uint32_t{GfMul(si, 9)} << 8 | uint32_t{GfMul(si, 13)} << 16 |
                  uint32_t{GfMul(si, 11)} << 24;
    for (int t = 0; t < 4; ++t) {
      g_Te[t][x] = t ? Rotl(te, 8 * t) : te;
      g_Td[t][x] = t ? Rotl(td, 8 * t) : td;
    }
  }
}

void EnsureTables() { std::call_once(g_tablesOnce, BuildTables); }

inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void Store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "round keys and tables assume little-endian words");

uint32_t SubWord(uint32_t w) {
  return uint32_t{kSbox[w & 0xff]} | uint32_t{kSbox[(w >> 8) & 0xff]} << 8 |
         uint32_t{kSbox[(w >> 16) & 0xff]} << 16 | uint32_t{kSbox[w >> 24]} << 24;
}

// ---------------------------------------------------------------------------
// Table code. The rounds are unrolled so that every round key is a fixed
// offset and the state stays in registers.

inline uint32_t B0(uint32_t w) { return w & 0xff; }
inline uint32_t B1(uint32_t w) { return (w >> 8) & 0xff; }
inline uint32_t B2(uint32_t w) { return (w >> 16) & 0xff; }
inline uint32_t B3(uint32_t w) { return w >> 24; }

// One block in either direction: T are the round tables and S the S-box
// of that direction. ShiftRows gives column c of the next state row j of
// column c + j, and InvShiftRows row j of column c - j (step 3 = -1 mod 4).
template <int kStep>
inline void CipherOne(const uint32_t (&T)[4][256], const uint8_t* S, const uint32_t* rk, const uint8_t* in,
                      uint8_t* out) {
  uint32_t s[4], t[4];
  for (int c = 0; c < 4; ++c) s[c] = Load32(in + 4 * c) ^ rk[c];
#pragma GCC unroll 13
  for (int r = 1; r < 14; ++r) {
#pragma GCC unroll 4
    for (int c = 0; c < 4; ++c) {
      t[c] = T[0][B0(s[c])] ^ T[1][B1(s[(c + kStep) & 3])] ^ T[2][B2(s[(c + 2 * kStep) & 3])] ^
             T[3][B3(s[(c + 3 * kStep) & 3])] ^ rk[4 * r + c];
    }
    for (int c = 0; c < 4; ++c) s[c] = t[c];
  }
#pragma GCC unroll 4
  for (int c = 0; c < 4; ++c) {
    uint32_t w = uint32_t{S[B0(s[c])]} | uint32_t{S[B1(s[(c + kStep) & 3])]} << 8 |
                 uint32_t{S[B2(s[(c + 2 * kStep) & 3])]} << 16 | uint32_t{S[B3(s[(c + 3 * kStep) & 3])]} << 24;
    Store32(out + 4 * c, w ^ rk[56 + c]);
  }
}

void EncryptTables(const uint32_t rk[60], const uint8_t* in, uint8_t* out, size_t blocks) {
  for (size_t i = 0; i < blocks; ++i) CipherOne<1>(g_Te, kSbox, rk, in + 16 * i, out + 16 * i);
}

void DecryptTables(const uint32_t rk[60], const uint8_t* in, uint8_t* out, size_t blocks) {
  for (size_t i = 0; i < blocks; ++i) CipherOne<3>(g_Td, g_InvSbox, rk, in + 16 * i, out + 16 * i);
}

// ---------------------------------------------------------------------------
// AES-NI. One AESENC has a latency of several cycles but the CPU starts one
// or two per cycle, so eight independent blocks go through each round
// together. Only these functions use the instructions; nothing else in the
// program is built for them.

#ifdef SH_AESCIPHER_X86

#define SH_AESNI __attribute__((target("aes,sse2")))

SH_AESNI inline __m128i RoundKey(const uint32_t* rk, int round) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(rk + 4 * round));
}

SH_AESNI inline __m128i LoadBlock(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

SH_AESNI inline void StoreBlock(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Runs one direction: Round is AESENC or AESDEC, Last the final round.
template <__m128i (*Round)(__m128i, __m128i), __m128i (*Last)(__m128i, __m128i)>
SH_AESNI inline void NiBlocks(const uint32_t rk[60], const uint8_t* in, uint8_t* out, size_t blocks) {
  constexpr int kLanes = 8;
  for (; blocks >= kLanes; blocks -= kLanes, in += 16 * kLanes, out += 16 * kLanes) {
    __m128i b[kLanes];
    __m128i k = RoundKey(rk, 0);
#pragma GCC unroll 8
    for (int j = 0; j < kLanes; ++j) b[j] = _mm_xor_si128(LoadBlock(in + 16 * j), k);
#pragma GCC unroll 13
    for (int r = 1; r < 14; ++r) {
      k = RoundKey(rk, r);
#pragma GCC unroll 8
      for (int j = 0; j < kLanes; ++j) b[j] = Round(b[j], k);
    }
    k = RoundKey(rk, 14);
#pragma GCC unroll 8
    for (int j = 0; j < kLanes; ++j) StoreBlock(out + 16 * j, Last(b[j], k));
  }
  for (; blocks > 0; --blocks, in += 16, out += 16) {
    __m128i b = _mm_xor_si128(LoadBlock(in), RoundKey(rk, 0));
#pragma GCC unroll 13
    for (int r = 1; r < 14; ++r) b = Round(b, RoundKey(rk, r));
    StoreBlock(out, Last(b, RoundKey(rk, 14)));
  }
}

SH_AESNI __m128i AesEnc(__m128i b, __m128i k) { return _mm_aesenc_si128(b, k); }
SH_AESNI __m128i AesEncLast(__m128i b, __m128i k) { return _mm_aesenclast_si128(b, k); }
SH_AESNI __m128i AesDec(__m128i b, __m128i k) { return _mm_aesdec_si128(b, k); }
SH_AESNI __m128i AesDecLast(__m128i b, __m128i k) { return _mm_aesdeclast_si128(b, k); }

SH_AESNI void EncryptNi(const uint32_t rk[60], const uint8_t* in, uint8_t* out, size_t blocks) {
  NiBlocks<AesEnc, AesEncLast>(rk, in, out, blocks);
}

SH_AESNI void DecryptNi(const uint32_t rk[60], const uint8_t* in, uint8_t* out, size_t blocks) {
  NiBlocks<AesDec, AesDecLast>(rk, in, out, blocks);
}

bool CpuHasAesNi() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("aes");
}

#endif  // SH_AESCIPHER_X86

bool AesNiRefused() {
  const char* v = std::getenv("SKYHARBOR_NO_AESNI");
  return v && *v && std::strcmp(v, "0") != 0;
}

// The engine SKYHARBOR_AES_ENGINE names, when this CPU can run it.
const Engine* RequestedEngine() {
  const char* v = std::getenv("SKYHARBOR_AES_ENGINE");
  if (!v || !*v) return nullptr;
  for (const Engine* e : AvailableEngines()) {
    if (std::strcmp(e->name, v) == 0) return e;
  }
  return nullptr;
}

}  // namespace

uint8_t GfMul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b) {
    if (b & 1) r ^= a;
    a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
    b >>= 1;
  }
  return r;
}

const Engine& TableEngine() {
  static const Engine engine = {"tables", EncryptTables, DecryptTables};
  return engine;
}

const Engine* AesNiEngine() {
#ifdef SH_AESCIPHER_X86
  static const Engine engine = {"aes-ni", EncryptNi, DecryptNi};
  static const bool available = CpuHasAesNi();
  return available ? &engine : nullptr;
#else
  return nullptr;
#endif
}

std::vector<const Engine*> AvailableEngines() {
  std::vector<const Engine*> engines = {&TableEngine()};
  for (const Engine* e : {Avx2Engine(), AesNiEngine()}) {
    if (e) engines.push_back(e);
  }
  return engines;
}

const Engine& ActiveAesEngine() {
  static const Engine* active = [] {
    if (const Engine* e = RequestedEngine()) return e;
    const Engine* ni = AesNiRefused() ? nullptr : AesNiEngine();
    const Engine* avx2 = Avx2Engine();
    return ni ? ni : avx2 ? avx2 : &TableEngine();
  }();
  return *active;
}

// ---------------------------------------------------------------------------
// Key expansion

void ExpandEncryptKey(const uint8_t key[32], uint32_t rk[60]) {
  EnsureTables();
  uint32_t* w = rk;
  for (int i = 0; i < 8; ++i) w[i] = Load32(key + 4 * i);
  for (int i = 8; i < 60; ++i) {
    uint32_t t = w[i - 1];
    if (i % 8 == 0) {
      t = SubWord(Rotl(t, 24)) ^ kRcon[i / 8 - 1];  // RotWord is a right turn in this byte order
    } else if (i % 8 == 4) {
      t = SubWord(t);
    }
    w[i] = w[i - 8] ^ t;
  }
}

void ExpandDecryptKey(const uint8_t key[32], uint32_t rk[60]) {
  uint32_t enc[60];
  ExpandEncryptKey(key, enc);
  for (int r = 0; r <= 14; ++r) {
    for (int c = 0; c < 4; ++c) {
      uint32_t w = enc[4 * (14 - r) + c];
      if (r != 0 && r != 14) {
        // InvMixColumns of the round key: the Td tables undo the S-box first.
        w = g_Td[0][kSbox[w & 0xff]] ^ g_Td[1][kSbox[(w >> 8) & 0xff]] ^ g_Td[2][kSbox[(w >> 16) & 0xff]] ^
            g_Td[3][kSbox[w >> 24]];
      }
      rk[4 * r + c] = w;
    }
  }
  explicit_bzero(enc, sizeof(enc));
}

}  // namespace aescipher
