// One container object shared by concurrent routes: keys are set while
// documents are encoded and decoded. Run under TSan, this shows that no
// operation reads a key schedule while it is being replaced, and that the
// process-wide round tables are built exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "app/web/skyharbor/docformats/cachedecode.h"
#include "app/web/skyharbor/docformats/filekey.h"
#include "app/web/skyharbor/docformats/payloadstream.h"
#include "app/web/skyharbor/docformats/sevenzwriter.h"
#include "docformats_test_util.h"

using namespace doctest;

TEST(AesFileThreadsTest, KeysChangeWhileDocumentsAreEncodedAndDecoded) {
  const wchar_t* key = L"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  TempDir dir;
  CAesFile shared;
  CAesFile second;
  std::atomic<bool> stop{false};

  // Two objects take their first key at the same moment: the round tables
  // are built once for both.
  std::thread firstKey([&] { EXPECT_EQ(SetFileKey(second, key), S_OK); });
  ASSERT_EQ(SetFileKey(shared, key), S_OK);
  firstKey.join();

  std::thread setter([&] {
    while (!stop.load()) EXPECT_EQ(SetFileKey(shared, key), S_OK);
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < 3; ++w) {
    workers.emplace_back([&, w] {
      std::string doc = RandomBytes(4096 + w, w);
      std::string path = dir / ("doc" + std::to_string(w));
      for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(shared.EncodeBufferToFile(reinterpret_cast<const BYTE*>(doc.data()), doc.size(),
                                            W(path).c_str()),
                  AESFILE_S_OK);
        AesFileBuffer out;
        unsigned length = 0;
        ASSERT_EQ(second.DecodeFileToMemory(W(path).c_str(), &out, &length), AESFILE_S_OK);
        ASSERT_EQ(std::string(reinterpret_cast<char*>(out.get()), length), doc);
      }
    });
  }
  for (auto& t : workers) t.join();
  stop = true;
  setter.join();
}

// get_file decodes our own containers while a second thread reads ahead:
// several at once, of more chunks than the read-ahead ring holds, and one
// whose digest fails (handed over as the file's own bytes).
TEST(AesFileThreadsTest, OwnContainersDecodeOnSeveralThreadsAtOnce) {
  TempDir dir;
  CAesFile aes;
  ASSERT_EQ(SetFileKey(aes, L"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"), S_OK);
  const std::string doc = RandomBytes(CPayloadStream::kSlots * CPayloadStream::kChunk + 1000, 9);
  const std::string good = dir / "good", bad = dir / "bad";
  for (const std::string& path : {good, bad}) {
    ASSERT_EQ(CompressBufferTo7z(W(path).c_str(), L"doc.bin", doc.data(), doc.size()), 1);
    ASSERT_EQ(aes.EncodeFile(W(path).c_str()), AESFILE_S_OK);
  }
  std::string badBytes = ReadFile(bad);
  badBytes[23] ^= 1;  // the stored digest
  WriteFile(bad, badBytes);
  std::vector<std::thread> workers;
  for (int w = 0; w < 3; ++w) {
    workers.emplace_back([&, w] {
      const std::string& path = w == 2 ? bad : good;
      unsigned length = 0;
      AesFileBuffer out = DecodeCacheFileToMemory(aes, W(path).c_str(), &length);
      ASSERT_TRUE(out);
      EXPECT_TRUE(std::string(reinterpret_cast<char*>(out.get()), length) == (w == 2 ? badBytes : doc));
    });
  }
  for (auto& t : workers) t.join();
}
