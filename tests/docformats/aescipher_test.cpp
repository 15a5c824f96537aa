// Every AES engine this CPU can run (the table code, AVX2, the CPU's AES
// instructions) against FIPS-197 and openssl, whichever of them this process
// uses for its containers. ctest runs the container tests again with each
// engine forced (SKYHARBOR_AES_ENGINE), so the container is checked on all.
#include "app/web/skyharbor/docformats/aescipher.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "docformats_test_util.h"

using namespace doctest;

namespace {

std::vector<const aescipher::Engine*> Engines() { return aescipher::AvailableEngines(); }

std::vector<uint8_t> Unhex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace

TEST(AesEngineTest, Fips197VectorWithEveryEngine) {
  // FIPS-197 Appendix C.3 (AES-256).
  const auto key = Unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const auto plain = Unhex("00112233445566778899aabbccddeeff");
  const auto cipher = Unhex("8ea2b7ca516745bfeafc49904b496089");
  uint32_t enc[60], dec[60];
  aescipher::ExpandEncryptKey(key.data(), enc);
  aescipher::ExpandDecryptKey(key.data(), dec);
  for (const aescipher::Engine* e : Engines()) {
    SCOPED_TRACE(e->name);
    uint8_t block[16];
    e->encrypt(enc, plain.data(), block, 1);
    EXPECT_EQ(std::vector<uint8_t>(block, block + 16), cipher);
    e->decrypt(dec, block, block, 1);  // in place
    EXPECT_EQ(std::vector<uint8_t>(block, block + 16), plain);
  }
  for (const aescipher::Engine* e : Engines()) std::printf("engine %s ran\n", e->name);
}

// Every byte value through the S-box in every position of a block and both
// directions, beside the table code (the reference, which the vectors above
// and openssl below tie to FIPS-197): the AVX2 engine computes the S-box
// rather than storing it, so a wrong entry would show only for some bytes.
TEST(AesEngineTest, EveryByteValueMatchesTheTableCode) {
  const auto key = Unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  uint32_t enc[60], dec[60];
  aescipher::ExpandEncryptKey(key.data(), enc);
  aescipher::ExpandDecryptKey(key.data(), dec);
  std::vector<uint8_t> in(16 * 256);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i / 16 + 7 * (i % 16));
  std::vector<uint8_t> refEnc(in.size()), refDec(in.size());
  aescipher::TableEngine().encrypt(enc, in.data(), refEnc.data(), 256);
  aescipher::TableEngine().decrypt(dec, in.data(), refDec.data(), 256);
  for (const aescipher::Engine* e : Engines()) {
    SCOPED_TRACE(e->name);
    std::vector<uint8_t> out(in.size());
    e->encrypt(enc, in.data(), out.data(), 256);
    EXPECT_EQ(out, refEnc);
    e->decrypt(dec, in.data(), out.data(), 256);
    EXPECT_EQ(out, refDec);
  }
}

// Block counts around the eight blocks the AES-NI code keeps in flight, on
// a buffer that is not 16-byte aligned, out of place and in place; the byte
// after the last block must stay untouched.
TEST(AesEngineTest, ManyBlocksMatchOpensslWithEveryEngine) {
  TempDir dir;
  const std::string keyHex = "f0e1d2c3b4a5968778695a4b3c2d1e0f00112233445566778899aabbccddeeff";
  const auto key = Unhex(keyHex);
  const size_t kMaxBlocks = 1003;
  const std::string plain = RandomBytes(16 * kMaxBlocks, 77);
  WriteFile(dir / "plain", plain);
  RunResult r = RunTool({"openssl", "enc", "-aes-256-ecb", "-nopad", "-K", keyHex, "-in", dir / "plain", "-out",
                         dir / "cipher"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const std::string reference = ReadFile(dir / "cipher");
  ASSERT_EQ(reference.size(), plain.size());

  uint32_t enc[60], dec[60];
  aescipher::ExpandEncryptKey(key.data(), enc);
  aescipher::ExpandDecryptKey(key.data(), dec);
  for (const aescipher::Engine* e : Engines()) {
    for (size_t blocks : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{16}, size_t{17}, kMaxBlocks}) {
      SCOPED_TRACE(std::string(e->name) + ", " + std::to_string(blocks) + " blocks");
      const size_t n = 16 * blocks;
      std::vector<uint8_t> in(n + 2, 0xA5), out(n + 2, 0x5A);
      std::memcpy(in.data() + 1, plain.data(), n);
      e->encrypt(enc, in.data() + 1, out.data() + 1, blocks);
      EXPECT_EQ(std::memcmp(out.data() + 1, reference.data(), n), 0);
      EXPECT_EQ(out[n + 1], 0x5A);
      EXPECT_EQ(in[n + 1], 0xA5);

      e->encrypt(enc, in.data() + 1, in.data() + 1, blocks);
      EXPECT_EQ(std::memcmp(in.data() + 1, reference.data(), n), 0);
      e->decrypt(dec, in.data() + 1, in.data() + 1, blocks);
      EXPECT_EQ(std::memcmp(in.data() + 1, plain.data(), n), 0);
      e->decrypt(dec, out.data() + 1, out.data() + 1, blocks);
      EXPECT_EQ(std::memcmp(out.data() + 1, plain.data(), n), 0);
      EXPECT_EQ(out[n + 1], 0x5A);
    }
  }
}

// The switches as the README describes them, read by this process: a named
// engine this CPU runs wins; else AES-NI unless refused; else AVX2; else the
// table code.
TEST(AesEngineTest, TheEnvironmentSwitchesChooseTheEngine) {
  const char* named = std::getenv("SKYHARBOR_AES_ENGINE");
  const char* v = std::getenv("SKYHARBOR_NO_AESNI");
  const bool refused = v && *v && std::strcmp(v, "0") != 0;
  std::string expected;
  for (const aescipher::Engine* e : Engines()) {
    if (named && expected.empty() && std::strcmp(named, e->name) == 0) expected = e->name;
  }
  if (expected.empty()) {
    expected = !refused && aescipher::AesNiEngine() ? "aes-ni" : aescipher::Avx2Engine() ? "avx2" : "tables";
  }
  const aescipher::Engine& active = aescipher::ActiveAesEngine();
  EXPECT_EQ(active.name, expected);
  if (named && *named) {
    // A forced run that silently fell back would test the wrong engine.
    EXPECT_TRUE(std::strcmp(named, active.name) == 0 ||
                (std::strcmp(named, "avx2") == 0 && !aescipher::Avx2Engine()) ||
                (std::strcmp(named, "aes-ni") == 0 && !aescipher::AesNiEngine()))
        << "SKYHARBOR_AES_ENGINE=" << named;
  }
  std::printf("containers use the %s engine\n", active.name);
}
