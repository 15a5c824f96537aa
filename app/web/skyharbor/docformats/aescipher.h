// The AES-256 cipher under the document container (FIPS-197, 14 rounds).
//
// Three implementations (engines) of the same block functions:
//  - table code: four 256-entry word tables per direction, derived from the
//    stored S-box the first time a key is expanded; runs on every CPU and is
//    the reference the others are tested against;
//  - AVX2 (aesvector.cpp): the S-box computed with vector shuffles, eight
//    blocks in flight per step, no table looked up by secret data; for CPUs
//    with AVX2 but without AES instructions;
//  - AES-NI: the CPU's AES instructions, eight blocks in flight per step.
// The process picks one the first time it is asked (ActiveAesEngine): the
// engine SKYHARBOR_AES_ENGINE names ("tables", "avx2", "aes-ni") when this
// CPU can run it; else AES-NI when the CPU has it and SKYHARBOR_NO_AESNI is
// unset, "" or "0"; else AVX2 when the CPU has it; else the table code.
// Tests and benchmarks use the switches to run every engine on one machine.
//
// Key schedules are those of CAesFile::KeySchedule: 15 round keys of four
// words, each word holding its four bytes little-endian, so the round keys
// lie in memory byte for byte as FIPS-197 lists them and both
// implementations read the same schedule. The decryption schedule is that
// of the equivalent inverse cipher (FIPS-197, 5.3.5).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace aescipher {

// ECB over `blocks` consecutive 16-byte blocks; in and out may be the same
// buffer but must not otherwise overlap.
using BlocksFn = void (*)(const uint32_t rk[60], const uint8_t* in, uint8_t* out, size_t blocks);

struct Engine {
  const char* name;  // "tables", "avx2" or "aes-ni"
  BlocksFn encrypt;
  BlocksFn decrypt;
};

const Engine& TableEngine();
// Null when this CPU has no AES instructions.
const Engine* AesNiEngine();
// Null when this CPU has no AVX2.
const Engine* Avx2Engine();
// The engines this CPU can run, the table code first.
std::vector<const Engine*> AvailableEngines();
// The engine the container uses in this process; chosen once.
const Engine& ActiveAesEngine();

// Multiplication in GF(2^8) modulo the AES polynomial x^8 + x^4 + x^3 + x + 1;
// the engines derive their tables with it.
uint8_t GfMul(uint8_t a, uint8_t b);

void ExpandEncryptKey(const uint8_t key[32], uint32_t rk[60]);
void ExpandDecryptKey(const uint8_t key[32], uint32_t rk[60]);

}  // namespace aescipher
