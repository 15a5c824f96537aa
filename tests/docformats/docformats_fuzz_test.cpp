// Damaged files through every reader: containers, 7z archives (ours and the
// tool's), ZIP archives. Nothing may crash, and no document buffer may be
// larger than the file it came from: declared sizes are never trusted with
// an allocation. A bounded, seeded random walk keeps the run reproducible.
#include <gtest/gtest.h>

#include <zlib.h>

#include <random>

#include "app/web/skyharbor/docformats/cachedecode.h"
#include "app/web/skyharbor/docformats/docalloc.h"
#include "app/web/skyharbor/docformats/filekey.h"
#include "app/web/skyharbor/docformats/sevenzreader.h"
#include "app/web/skyharbor/docformats/sevenzwriter.h"
#include "app/web/skyharbor/docformats/zipreader.h"
#include "docformats_test_util.h"

using namespace doctest;

namespace {

const wchar_t kKeyText[] = L"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr int kIterationsPerSeed = 400;

std::string Mutate(const std::string& seed, std::mt19937& rng) {
  std::string s = seed;
  int operations = 1 + rng() % 4;
  for (int i = 0; i < operations && !s.empty(); ++i) {
    // Half of the damage goes to the places where sizes and offsets live:
    // the first 64 and the last 128 bytes.
    size_t at;
    switch (rng() % 3) {
      case 0: at = rng() % std::min<size_t>(s.size(), 64); break;
      case 1: at = s.size() - 1 - rng() % std::min<size_t>(s.size(), 128); break;
      default: at = rng() % s.size(); break;
    }
    switch (rng() % 6) {
      case 0: s[at] ^= static_cast<char>(1 << (rng() % 8)); break;
      case 1: s[at] = static_cast<char>(rng()); break;
      case 2: {  // a large or extreme 32- or 64-bit value
        static const uint64_t values[] = {0xFFFFFFFFull, 0xFFFFFFF0ull, 0x7FFFFFFFull, 0x80000000ull,
                                          ~uint64_t{0}, uint64_t{1} << 40, 0};
        uint64_t v = rng() % 2 ? values[rng() % 7] : (uint64_t{rng()} << 32 | rng());
        int width = rng() % 2 ? 4 : 8;
        for (int b = 0; b < width && at + b < s.size(); ++b) s[at + b] = static_cast<char>(v >> (8 * b));
        break;
      }
      case 3: s.resize(rng() % s.size()); break;
      case 4: s += RandomBytes(1 + rng() % 64, rng()); break;
      default: s[at] = static_cast<char>(0x80 | (rng() % 0x7F)); break;  // a NUM that claims more bytes
    }
  }
  return s;
}

void PutLe(std::string& s, size_t at, uint64_t v, int width) {
  for (int b = 0; b < width && at + b < s.size(); ++b) s[at + b] = static_cast<char>(v >> (8 * b));
}

uint64_t GetLe(const std::string& s, size_t at, int width) {
  uint64_t v = 0;
  for (int b = width - 1; b >= 0; --b) v = v << 8 | static_cast<BYTE>(s[at + b]);
  return v;
}

// Damage that the CRCs cannot catch: after the mutation, the 7z header CRC
// and start header CRC are made to match again, so the readers must cope
// with whatever the header now declares.
void Fix7zCrcs(std::string& s) {
  if (s.size() < 32) return;
  uint64_t offset = GetLe(s, 12, 8), size = GetLe(s, 20, 8);
  if (offset <= s.size() && size <= s.size() - 32 && 32 + offset + size <= s.size()) {
    PutLe(s, 28, crc32(0, reinterpret_cast<const Bytef*>(s.data()) + 32 + offset, static_cast<uInt>(size)), 4);
  }
  PutLe(s, 8, crc32(0, reinterpret_cast<const Bytef*>(s.data()) + 12, 20), 4);
}

// Our archives state the document's length once, as the NUM after the
// LZMA properties. Replaces it (the NUMs are spelled out) and repairs the
// sizes and CRCs around it.
void SetOur7zLength(std::string& s, const std::string& num) {
  static const std::string marker("\x05\x5D\x00\x00\x00\x01\x0C", 7);
  size_t at = s.find(marker);
  if (s.size() < 32 || at == std::string::npos) return;
  at += marker.size();
  BYTE first = static_cast<BYTE>(s[at]);
  size_t oldLength = 1;
  while (oldLength < 9 && (first & (0x100 >> oldLength))) ++oldLength;
  s.replace(at, oldLength, num);
  PutLe(s, 20, GetLe(s, 20, 8) + num.size() - oldLength, 8);
  Fix7zCrcs(s);
}

// The same for ZIP: the local header and the central directory agree on
// the uncompressed length, whatever it says.
void SetZipLength(std::string& s, uint32_t length) {
  size_t central = s.find("PK\x01\x02");
  if (s.compare(0, 4, "PK\x03\x04") != 0 || central == std::string::npos) return;
  PutLe(s, 22, length, 4);
  PutLe(s, central + 24, length, 4);
}

class DocFormatsFuzzTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(SetFileKey(aes, kKeyText), S_OK); }

  enum class Repair { kNone, k7z, kOur7z, kZip };

  void Walk(const std::string& seed, uint32_t rngSeed, Repair repair = Repair::kNone) {
    std::mt19937 rng(rngSeed);
    const std::string path = dir / "damaged";
    for (int i = 0; i < kIterationsPerSeed; ++i) {
      std::string bytes = Mutate(seed, rng);
      if (repair == Repair::k7z && rng() % 2) Fix7zCrcs(bytes);
      if (repair == Repair::kOur7z && rng() % 2) {
        static const std::string lengths[] = {
            std::string("\xBF\xFF", 2),                  // 16383
            std::string("\xC0\x00\x40", 3),             // 16384
            std::string("\xF0\xFF\xFF\xFF\x7F", 5),   // 0x7FFFFFFF
            std::string("\xF0\xF0\xFF\xFF\xFF", 5),   // 0xFFFFFFF0
            std::string("\xF1\x00\x00\x00\x00", 5),   // 4 GiB
            std::string("\x8B\xB7", 2),                  // 2999, one byte short
            std::string("\x00", 1)};
        bytes = seed;
        SetOur7zLength(bytes, lengths[rng() % 7]);
      }
      if (repair == Repair::kZip && rng() % 2) {
        static const uint32_t lengths[] = {0xFFFFFFFFu, 0xFFFFFFF0u, 0x7FFFFFFFu, 1u << 20, 100000, 3001, 2999, 0};
        bytes = seed;
        SetZipLength(bytes, rng() % 2 ? lengths[rng() % 8] : rng());
      }
      WriteFile(path, bytes);
      const size_t bound = std::max<size_t>(bytes.size(), 1);
      ResetLargestDocAllocation();

      unsigned bufSize = 0, fileSize = 0;
      AesFileBuffer payload;
      int r = CAesFile::ReadEncodedFile(W(path).c_str(), &bufSize, &fileSize, &payload);
      EXPECT_TRUE(r == AESFILE_S_OK || r == AESFILE_S_NOTCONTAINER || r == AESFILE_E_VERSION) << r;
      AesFileBuffer doc;
      unsigned length = 0;
      aes.DecodeFileToMemory(W(path).c_str(), &doc, &length);

      uint64_t size = ~uint64_t{0};
      if (Extract7zToBuffer(W(path).c_str(), nullptr, &size) == 1 && size <= (1u << 22)) {
        std::string out(size, '\0');
        Extract7zToBuffer(W(path).c_str(), reinterpret_cast<BYTE*>(out.data()), &size);
      }
      AesFileBuffer entry;
      size_t entryLength = 0;
      CZipReader zip;
      uint64_t count = 0;
      if (zip.OpenMemory(bytes.data(), bytes.size()) && zip.GetEntryCount(&count)) {
        zip.ReadFirstEntry(uint64_t{1} << 32, &entry, &entryLength);
      }
      ASSERT_LE(LargestDocAllocation(), bound) << "iteration " << i << ", " << bytes.size() << " bytes";

      // Our own archives are sized from their header when the stream could
      // plausibly expand that far: 64 times the input and 1 MiB at most.
      ResetLargestDocAllocation();
      Extract7zMemoryToBuffer(bytes.data(), bytes.size(), uint64_t{1} << 32, &entry, &entryLength);
      AesFileBuffer result = DecodeCacheFileToMemory(aes, W(path).c_str(), &length);
      ASSERT_LE(LargestDocAllocation(), bound * 64 + (size_t{1} << 20))
          << "iteration " << i << ", " << bytes.size() << " bytes";
    }
  }

  TempDir dir;
  CAesFile aes;
};

}  // namespace

TEST_F(DocFormatsFuzzTest, Containers) {
  WriteFile(dir / "c", RandomBytes(4096 + 5, 1));
  ASSERT_EQ(aes.EncodeFile(W(dir / "c").c_str()), AESFILE_S_OK);
  Walk(ReadFile(dir / "c"), 11);
}

TEST_F(DocFormatsFuzzTest, OurArchives) {
  std::string doc = RandomBytes(3000, 2);
  ASSERT_EQ(CompressBufferTo7z(W(dir / "a").c_str(), L"doc.bin", doc.data(), doc.size()), 1);
  Walk(ReadFile(dir / "a"), 12, Repair::k7z);
  Walk(ReadFile(dir / "a"), 16, Repair::kOur7z);
  // The same inside a container.
  ASSERT_EQ(aes.EncodeFile(W(dir / "a").c_str()), AESFILE_S_OK);
  Walk(ReadFile(dir / "a"), 13);
}

TEST_F(DocFormatsFuzzTest, ToolArchives) {
  WriteFile(dir / "f1", RandomBytes(2000, 3));
  WriteFile(dir / "f2", RandomBytes(1500, 4));
  RunResult r = RunTool({"7zz", "a", "-t7z", "-mhc=on", "-ms=on", dir / "t.7z", dir / "f1", dir / "f2"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  Walk(ReadFile(dir / "t.7z"), 14, Repair::k7z);
}

TEST_F(DocFormatsFuzzTest, ZipArchives) {
  WriteFile(dir / "f1", RandomBytes(3000, 5));
  RunResult r = RunTool({"python3", "-c",
                         "import sys, zipfile\n"
                         "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                         "    z.write(sys.argv[2], 'doc.bin')\n",
                         dir / "z.zip", dir / "f1"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  Walk(ReadFile(dir / "z.zip"), 15, Repair::kZip);
}
