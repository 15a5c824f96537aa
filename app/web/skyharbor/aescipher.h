// The AES-256 cipher under the document container (FIPS-197, 14 rounds).
//
// Two implementations of the same block functions:
//  - table code: four 256-entry word tables per direction, derived from the
//    stored S-box the first time a key is expanded; runs on every CPU and is
//    the reference the other is tested against;
//  - AES-NI: the CPU's AES instructions, eight blocks in flight per step.
// The process picks one the first time it is asked (ActiveAesEngine): the
// AES instructions when the CPU has them, unless SKYHARBOR_NO_AESNI is set
// to anything but "" or "0", which keeps the table code (tests and
// benchmarks use it to run the fallback on any machine).
//
// Key schedules are those of CAesFile::KeySchedule: 15 round keys of four
// words, each word holding its four bytes little-endian, so the round keys
// lie in memory byte for byte as FIPS-197 lists them and both
// implementations read the same schedule. The decryption schedule is that
// of the equivalent inverse cipher (FIPS-197, 5.3.5).
#pragma once

#include <cstddef>
#include <cstdint>

namespace aescipher {

// ECB over `blocks` consecutive 16-byte blocks; in and out may be the same
// buffer but must not otherwise overlap.
using BlocksFn = void (*)(const uint32_t rk[60], const uint8_t* in, uint8_t* out, size_t blocks);

struct Engine {
  const char* name;  // "tables" or "aes-ni"
  BlocksFn encrypt;
  BlocksFn decrypt;
};

const Engine& TableEngine();
// Null when this CPU has no AES instructions.
const Engine* AesNiEngine();
// The engine the container uses in this process; chosen once.
const Engine& ActiveAesEngine();

void ExpandEncryptKey(const uint8_t key[32], uint32_t rk[60]);
void ExpandDecryptKey(const uint8_t key[32], uint32_t rk[60]);

}  // namespace aescipher
