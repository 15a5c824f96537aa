// The constants of the EncryptC64 report text (encoder version "E2").
//
// The statistics service that decodes our reports must use exactly these
// values; changing any of them changes every report text. They live here
// and nowhere else, and the reference encoder in tests/reportcodec is
// written from this description, not from our code.
//
//   key word        The cipher key is the MD5 digest (16 raw bytes) of the
//                   UTF-8 bytes of the key word. The word is a deployment
//                   setting (`ReportKeyWord` in shcfg.ini, environment
//                   SKYHARBOR_REPORT_KEY_WORD); kDefaultKeyWord is only its
//                   default. The codec core takes the word as an argument.
//   check flag      kCheckFlag, the third check byte.
//   check positions kCheckPos1, kCheckPos2: the first two check bytes are
//                   the bytes of MD5(ciphertext) at these indices.
//   exchange rule   For a buffer of n ciphertext bytes followed by the three
//                   check bytes, let W be the 24 check bits (check byte 0 is
//                   bits 0..7), K = min(24, 8n), step = 8n div K and
//                   offset = n mod step. For j = 0 .. K-1, data bit
//                   j*step + offset is exchanged with bit (7*j) mod 24 of W.
//                   Data bit k is bit k mod 8 (from the least significant)
//                   of byte k div 8. n = 0 exchanges nothing.
//   symbol order    kSymbols[v] is the symbol of the 6-bit value v.
#pragma once

#include <cstdint>

namespace c64 {

inline constexpr char kDefaultKeyWord[] = "skh";
inline constexpr wchar_t kKeyWordSetting[] = L"ReportKeyWord";
inline constexpr char kKeyWordEnv[] = "SKYHARBOR_REPORT_KEY_WORD";

inline constexpr uint8_t kCheckFlag = 0xA5;
inline constexpr unsigned kCheckPos1 = 5;
inline constexpr unsigned kCheckPos2 = 12;

inline constexpr char kSymbols[] = "faSU4A-yZR2YOkTHz8IgdDePusWqV6bwXoF0KCrlB5vnMQ37cJ_iE1LxtmjN9pGh";
static_assert(sizeof(kSymbols) == 65, "64 symbols");

inline constexpr unsigned kCheckBits = 24;
inline constexpr unsigned kCheckBitStride = 7;  // coprime with 24: a permutation

// Number of bit pairs the exchange rule has for n ciphertext bytes.
constexpr unsigned ExchangePairCount(uint64_t n) { return n * 8 < kCheckBits ? static_cast<unsigned>(n * 8) : kCheckBits; }
// Pair j (j < ExchangePairCount(n)): the data bit index and the check bit index.
constexpr uint64_t ExchangeDataBit(uint64_t n, unsigned j) {
  const uint64_t step = (n * 8) / ExchangePairCount(n);
  return j * step + n % step;
}
constexpr unsigned ExchangeCheckBit(unsigned j) { return (j * kCheckBitStride) % kCheckBits; }

}  // namespace c64
