// The container cipher and format, checked against FIPS-197, openssl and
// Python's hashlib.
#include "app/web/skyharbor/docformats/aesfile.h"

#include <gtest/gtest.h>

#include <cstring>

#include "app/web/skyharbor/docformats/docalloc.h"
#include "app/web/skyharbor/docformats/filekey.h"
#include "docformats_test_util.h"

using namespace doctest;

namespace {

// Digits in the login's order (low digit first in each pair), mixed case.
const wchar_t kKeyText[] = L"0f1E2d3C4b5A69788796a5B4c3D2e1F00112233445566778899aAbBcCdDeEfF0";
// The same 64 digits as the wide text above, because the reference script takes its key as a
// narrow argument. Both must stay identical, or the script and CAesFile would encrypt under
// different keys and each comparison of whole containers would fail.
const char kKeyTextNarrow[] = "0f1E2d3C4b5A69788796a5B4c3D2e1F00112233445566778899aAbBcCdDeEfF0";
const wchar_t kOtherKeyText[] = L"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

std::string Hex(const BYTE* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// Expects an even number of digits and room in `out` for half as many bytes: 64 digits fill a
// 32-byte key. The loop tests for the terminator only at every second digit.
void Unhex(const char* hex, BYTE* out) {
  for (size_t i = 0; hex[2 * i]; ++i) out[i] = static_cast<BYTE>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
}

// Builds the containers of `plains` with openssl and hashlib, in one run.
std::vector<std::string> ReferenceContainers(const TempDir& dir, const std::vector<std::string>& plains,
                                             int bufSize = -1, int version = 1) {
  // Key, payload size and version are given once and apply to the whole list; one pair of input
  // and output paths per document follows.
  std::vector<std::string> argv = {"python3", SourceDir() + "/reference_container.py", kKeyTextNarrow,
                                   std::to_string(bufSize), std::to_string(version)};
  for (size_t i = 0; i < plains.size(); ++i) {
    WriteFile(dir / ("ref_plain" + std::to_string(i)), plains[i]);
    argv.push_back(dir / ("ref_plain" + std::to_string(i)));
    argv.push_back(dir / ("ref_container" + std::to_string(i)));
  }
  RunResult r = RunTool(argv);
  // EXPECT rather than ASSERT, because gtest's fatal assertions only compile in functions that
  // return void.
  EXPECT_EQ(r.exitCode, 0) << r.output;
  std::vector<std::string> containers;
  for (size_t i = 0; i < plains.size(); ++i) {
    containers.push_back(ReadFile(dir / ("ref_container" + std::to_string(i))));
    // The inputs and outputs are removed again because tests compare the folder's full listing,
    // which must hold nothing but their own files.
    std::remove((dir / ("ref_plain" + std::to_string(i))).c_str());
    std::remove((dir / ("ref_container" + std::to_string(i))).c_str());
  }
  return containers;
}

std::string ReferenceContainer(const TempDir& dir, const std::string& plain, int bufSize = -1, int version = 1) {
  return ReferenceContainers(dir, {plain}, bufSize, version)[0];
}

// Overwrites four bytes in place, low byte first, so `s` must already reach at + 4. PutLe32(s, 43,
// 49) stores 31 00 00 00 in hexadecimal at offsets 43 to 46.
void PutLe32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

// Each test gets its own folder and an object that already holds the key. A failed ASSERT in SetUp
// keeps the test body from running without one.
class AesFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(SetFileKey(aes, kKeyText), S_OK); }
  TempDir dir;
  CAesFile aes;
};

}  // namespace

// Exercises the block functions by themselves, without an object or a container. Encryption is
// held against the published ciphertext first; only then does the decryption schedule, expanded
// separately from the same key, have to lead back to the plain block.
TEST(AesBlockTest, Fips197Vectors) {
  // FIPS-197 Appendix C.3 (AES-256).
  BYTE key[32], plain[16], expected[16], out[16];
  Unhex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", key);
  Unhex("00112233445566778899aabbccddeeff", plain);
  Unhex("8ea2b7ca516745bfeafc49904b496089", expected);
  CAesFile::KeySchedule enc, dec;
  CAesFile::ExpandEncryptKey(key, &enc);
  CAesFile::ExpandDecryptKey(key, &dec);
  CAesFile::EncryptBlock(enc, plain, out);
  EXPECT_EQ(Hex(out, 16), Hex(expected, 16));
  CAesFile::DecryptBlock(dec, out, out);  // in place
  EXPECT_EQ(Hex(out, 16), Hex(plain, 16));

  // FIPS-197 Appendix A.3: words 8 and 59 of the expanded key.
  Unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", key);
  CAesFile::ExpandEncryptKey(key, &enc);
  BYTE word[4];
  std::memcpy(word, &enc.rk[8], 4);  // words keep the key's byte order in memory
  EXPECT_EQ(Hex(word, 4), "9ba35411");
  // AES-256 uses 14 rounds and so 15 round keys of 4 words, indexes 0 to 59. Word 59 is therefore
  // the last one, while word 8 is the first that is derived and not copied from the 8 words of the
  // key.
  std::memcpy(word, &enc.rk[59], 4);
  EXPECT_EQ(Hex(word, 4), "706c631e");
}

TEST_F(AesFileTest, ContainersMatchOpensslAndHashlib) {
  // 2^18 and 2^18 + 1 sit on the boundary of the chunks the payload is processed in.
  const std::vector<size_t> lengths = {0, 1, 15, 16, 17, 32, 33, 1 << 18, (1 << 18) + 1, (1 << 20) + 3};
  std::vector<std::string> plains;
  for (size_t n : lengths) plains.push_back(RandomBytes(n, static_cast<uint32_t>(n)));
  const std::vector<std::string> references = ReferenceContainers(dir, plains);
  for (size_t i = 0; i < lengths.size(); ++i) {
    const size_t n = lengths[i];
    const std::string& plain = plains[i];
    SCOPED_TRACE(n);
    std::string path = dir / "doc";
    WriteFile(path, plain);
    ASSERT_EQ(aes.EncodeFile(W(path).c_str()), AESFILE_S_OK);
    std::string container = ReadFile(path);
    // Comparing whole files works because the format has no random part: the same key and document
    // must give the same bytes.
    ASSERT_EQ(container, references[i]);

    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The encoded file must be open to its owner alone; the mask drops the file type bits from the
    // mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(dir.List(), std::set<std::string>{"doc"});  // no temporary file left

    unsigned bufSize = 0, fileSize = 0;
    AesFileBuffer payload;
    ASSERT_EQ(CAesFile::ReadEncodedFile(W(path).c_str(), &bufSize, &fileSize, &payload), AESFILE_S_OK);
    EXPECT_EQ(fileSize, n);
    // The payload is rounded up to whole 16-byte blocks: 17 gives 32, 16 stays 16 and 0 stays 0.
    // Unlike PKCS#7, no extra block is added to a length that already fits.
    EXPECT_EQ(bufSize, (n + 15) / 16 * 16);
    // The header takes 47 bytes, and ReadEncodedFile hands out what follows as it is stored, still
    // encrypted.
    EXPECT_EQ(std::memcmp(payload.get(), container.data() + 47, bufSize), 0);

    ASSERT_EQ(aes.DecodeFile(W(path).c_str(), W(dir / "out").c_str()), AESFILE_S_OK);
    EXPECT_EQ(ReadFile(dir / "out"), plain);
    AesFileBuffer doc;
    unsigned length = 0;
    ASSERT_EQ(aes.DecodeFileToMemory(W(path).c_str(), &doc, &length), AESFILE_S_OK);
    ASSERT_EQ(length, n);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(doc.get()), length), plain);

    // Decoding in place comes last because it replaces the container that the steps before it
    // read.
    ASSERT_EQ(aes.DecodeFileInPlace(W(path).c_str()), AESFILE_S_OK);
    EXPECT_EQ(ReadFile(path), plain);
    // Otherwise the listing check in the next round would find this file beside "doc".
    std::remove((dir / "out").c_str());
  }
}

// The memory route must produce what the reference gives for a document that needs padding: 1000
// bytes become a payload of 1008.
TEST_F(AesFileTest, EncodeBufferToFileWritesTheSameContainer) {
  std::string plain = TextBytes(1000, 3);
  ASSERT_EQ(aes.EncodeBufferToFile(reinterpret_cast<const BYTE*>(plain.data()), plain.size(),
                                   W(dir / "c").c_str()),
            AESFILE_S_OK);
  EXPECT_EQ(ReadFile(dir / "c"), ReferenceContainer(dir, plain));
}

TEST_F(AesFileTest, VersionsAndPaddingTheReaderAccepts) {
  std::string plain = "hello";
  // A larger payload than needed (N 5, M 32) with a matching digest.
  std::string big = ReferenceContainer(dir, plain, 32, 1);
  // Version 0 passes; only versions above 1 are refused.
  std::string v0 = ReferenceContainer(dir, plain, 16, 0);
  // Both containers state N 5, so 27 bytes of padding must be dropped from the first and 11 from
  // the second.
  for (const std::string* c : {&big, &v0}) {
    WriteFile(dir / "c", *c);
    unsigned bufSize = 0, fileSize = 0;
    EXPECT_EQ(CAesFile::ReadEncodedFile(W(dir / "c").c_str(), &bufSize, &fileSize), AESFILE_S_OK);
    EXPECT_EQ(fileSize, 5u);
    ASSERT_EQ(aes.DecodeFile(W(dir / "c").c_str(), W(dir / "d").c_str()), AESFILE_S_OK);
    EXPECT_EQ(ReadFile(dir / "d"), plain);
  }

  // Version 2 is refused before the sizes are looked at.
  std::string v2 = ReferenceContainer(dir, plain, 16, 2);
  // A wrong length alone would give AESFILE_S_NOTCONTAINER, so the version error below shows which
  // check comes first.
  v2 += "trailing bytes that break the length";
  WriteFile(dir / "c", v2);
  EXPECT_EQ(CAesFile::CheckEncodedFile(W(dir / "c").c_str()), AESFILE_E_VERSION);
  // Removes the output of the loop above, so that the file's absence afterwards proves the refused
  // decode wrote none.
  std::remove((dir / "d").c_str());
  EXPECT_EQ(aes.DecodeFile(W(dir / "c").c_str(), W(dir / "d").c_str()), AESFILE_E_VERSION);
  EXPECT_FALSE(Exists(dir / "d"));
}

// Each case breaks a different condition for being a container. None of them is an error: the
// decoders answer with a success code of their own and hand over the source bytes as they are.
TEST_F(AesFileTest, DamagedOrForeignFilesAreNoContainerAndPassUnchanged) {
  const std::string good = ReferenceContainer(dir, RandomBytes(40, 9));  // N 40, M 48
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::vector<Case> cases;
  // One byte short of a full 47-byte header.
  cases.push_back({"46 bytes", good.substr(0, 46)});
  std::string magic = good;
  magic[0] = 't';
  cases.push_back({"other magic", magic});
  cases.push_back({"one byte longer", good + "x"});
  std::string mBelowN = good;
  PutLe32(mBelowN, 39, 64);  // N 64 > M 48, length still 47 + M
  cases.push_back({"M below N", mBelowN});
  std::string mOdd = good + "x";
  PutLe32(mOdd, 43, 49);  // M 49 with a matching length
  cases.push_back({"M not a multiple of 16", mOdd});
  std::string digest = good;
  // Offset 60 is byte 13 of the payload. Flipping one bit there leaves the header and all sizes
  // intact, so only the digest can tell.
  digest[60] ^= 1;
  cases.push_back({"payload differs from digest", digest});
  cases.push_back({"plain text", "just a plain document, no container at all\n"});
  cases.push_back({"empty", ""});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir / "src", c.bytes);
    unsigned bufSize = 0, fileSize = 0;
    // Starts out non-null, so the check below shows that the reader clears the buffer and doesn't
    // merely leave it alone.
    AesFileBuffer payload(static_cast<BYTE*>(malloc(1)));
    EXPECT_EQ(CAesFile::ReadEncodedFile(W(dir / "src").c_str(), &bufSize, &fileSize, &payload),
              AESFILE_S_NOTCONTAINER);
    EXPECT_EQ(payload, nullptr);
    WriteFile(dir / "dst", "old content");
    EXPECT_EQ(aes.DecodeFile(W(dir / "src").c_str(), W(dir / "dst").c_str()), AESFILE_S_NOTCONTAINER);
    EXPECT_EQ(ReadFile(dir / "dst"), c.bytes);
    AesFileBuffer doc;
    // No case is 99 bytes long, so a length that was never set would be noticed, even for the
    // empty file.
    unsigned length = 99;
    EXPECT_EQ(aes.DecodeFileToMemory(W(dir / "src").c_str(), &doc, &length), AESFILE_S_NOTCONTAINER);
    ASSERT_EQ(length, c.bytes.size());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(doc.get()), length), c.bytes);
  }
}

// A file that cannot be opened is an error, unlike one that is no container, and no empty
// destination may be left behind.
TEST_F(AesFileTest, MissingFilesFail) {
  unsigned bufSize = 0, fileSize = 0;
  EXPECT_EQ(CAesFile::ReadEncodedFile(W(dir / "none").c_str(), &bufSize, &fileSize), AESFILE_E_ERROR);
  EXPECT_EQ(aes.EncodeFile(W(dir / "none").c_str()), AESFILE_E_ERROR);
  EXPECT_EQ(aes.DecodeFile(W(dir / "none").c_str(), W(dir / "d").c_str()), AESFILE_E_ERROR);
  EXPECT_TRUE(dir.List().empty());
}

// The two directions differ without a key: encoding leaves the document plain and reports a
// success code, while decoding a real container is an error and yields neither file nor buffer.
TEST(AesFileKeyTest, WithoutKeyFilesStayAsTheyAre) {
  TempDir dir;
  CAesFile aes;
  WriteFile(dir / "doc", "plain document");
  EXPECT_EQ(aes.EncodeFile(W(dir / "doc").c_str()), AESFILE_S_NOKEY);
  EXPECT_EQ(ReadFile(dir / "doc"), "plain document");

  CAesFile keyed;
  ASSERT_EQ(SetFileKey(keyed, kKeyText), S_OK);
  ASSERT_EQ(keyed.EncodeFile(W(dir / "doc").c_str()), AESFILE_S_OK);
  EXPECT_EQ(CAesFile::CheckEncodedFile(W(dir / "doc").c_str()), AESFILE_S_OK);  // no key needed
  EXPECT_EQ(aes.DecodeFile(W(dir / "doc").c_str(), W(dir / "d").c_str()), AESFILE_E_NOKEY);
  EXPECT_FALSE(Exists(dir / "d"));
  AesFileBuffer doc;
  unsigned length = 0;
  EXPECT_EQ(aes.DecodeFileToMemory(W(dir / "doc").c_str(), &doc, &length), AESFILE_E_NOKEY);
  EXPECT_EQ(doc, nullptr);
}

TEST(AesFileKeyTest, KeyTextRules) {
  TempDir dir;
  CAesFile aes;
  BYTE raw[32];
  EXPECT_EQ(aes.SetKey(raw, 31), AESFILE_E_ERROR);
  EXPECT_EQ(aes.SetKey(raw, 33), AESFILE_E_ERROR);

  std::wstring text = kKeyText;
  std::wstring bad = text;
  bad[10] = L'g';
  std::wstring space = text;
  // The last of the 64 positions, so the check of the digits has to reach the end of the text.
  space[63] = L' ';
  std::wstring wide = text;
  wide[5] = L'\x0663';  // an Arabic-Indic digit is no hexadecimal digit
  for (const std::wstring& t : {text.substr(0, 63), text + L"0", bad, space, wide, std::wstring()}) {
    EXPECT_EQ(SetFileKey(aes, t.c_str()), E_FAIL) << t.size();
  }
  EXPECT_EQ(SetFileKey(aes, nullptr), E_FAIL);
  WriteFile(dir / "doc", "x");
  EXPECT_EQ(aes.EncodeFile(W(dir / "doc").c_str()), AESFILE_S_NOKEY);  // no key was set

  // Upper- and lower-case digits give the same key; a refused text keeps it.
  std::wstring upper, lower;
  for (wchar_t c : text) {
    upper += static_cast<wchar_t>(towupper(c));
    lower += static_cast<wchar_t>(towlower(c));
  }
  ASSERT_EQ(SetFileKey(aes, upper.c_str()), S_OK);
  ASSERT_EQ(aes.EncodeFile(W(dir / "doc").c_str()), AESFILE_S_OK);
  CAesFile other;
  ASSERT_EQ(SetFileKey(other, lower.c_str()), S_OK);
  EXPECT_EQ(SetFileKey(other, bad.c_str()), E_FAIL);
  ASSERT_EQ(other.DecodeFile(W(dir / "doc").c_str(), W(dir / "d").c_str()), AESFILE_S_OK);
  EXPECT_EQ(ReadFile(dir / "d"), "x");
  // A new key replaces the old one.
  ASSERT_EQ(SetFileKey(other, kOtherKeyText), S_OK);
  // Decoding under the wrong key still reports success: the digest covers the payload as stored
  // and is checked without a key. Only the content shows the difference.
  ASSERT_EQ(other.DecodeFile(W(dir / "doc").c_str(), W(dir / "d").c_str()), AESFILE_S_OK);
  EXPECT_NE(ReadFile(dir / "d"), "x");
}

// All three writes need at least 256 KiB and so run into the 64 KiB limit midway. The reference
// container is written before the limit applies, and the limit ends with its scope.
TEST_F(AesFileTest, FailedWritesNeverDestroyTheOldFile) {
  std::string plain = RandomBytes(256 * 1024, 4);
  WriteFile(dir / "doc", plain);
  WriteFile(dir / "dst", "previous good copy");
  std::string container = ReferenceContainer(dir, plain);
  WriteFile(dir / "container", container);
  {
    FileSizeLimit limit(64 * 1024);  // the disk "fills up" after 64 KiB
    EXPECT_EQ(aes.EncodeFile(W(dir / "doc").c_str()), AESFILE_E_ERROR);
    EXPECT_EQ(aes.EncodeBufferToFile(reinterpret_cast<const BYTE*>(plain.data()), plain.size(),
                                     W(dir / "dst").c_str()),
              AESFILE_E_ERROR);
    EXPECT_EQ(aes.DecodeFile(W(dir / "container").c_str(), W(dir / "dst").c_str()), AESFILE_E_ERROR);
  }
  EXPECT_EQ(ReadFile(dir / "doc"), plain);
  EXPECT_EQ(ReadFile(dir / "dst"), "previous good copy");
  // The partly written output must be gone as well.
  EXPECT_EQ(dir.List(), (std::set<std::string>{"doc", "dst", "container"}));
}

TEST_F(AesFileTest, FilesOf4GiBAreRefusedBeforeAnyAllocation) {
  // Sparse files: nothing is written to the disk. Reading needs 32-bit
  // sizes; encoding also needs room for the padding.
  struct Case {
    const char* name;
    uint64_t size;
    bool readable;
  };
  // 2^32 itself no longer fits 32 bits. In the second case M 0xFFFFFFF0 fits, but with the 47
  // header bytes the file is 0x10000001F long. The third size fits, yet rounding it up to a
  // multiple of 16 gives 2^32, so only encoding has to refuse it.
  for (const Case& c : {Case{"4 GiB", uint64_t{1} << 32, false},
                        Case{"container beyond 4 GiB", 0xFFFFFFF0ull + 47, false},
                        Case{"padding would overflow", 0xFFFFFFF1ull, true}}) {
    SCOPED_TRACE(c.name);
    std::string path = dir / "big";
    {
      // The magic fills bytes 0 to 18, the version follows at 19, N at 39 and M at 43. With these
      // set, a refusal cannot be put down to a foreign header.
      std::string header(47, '\0');
      std::memcpy(header.data(), "Tarnwell_FileHeader", 19);
      PutLe32(header, 19, 1);
      PutLe32(header, 39, 0xFFFFFFF0u);
      PutLe32(header, 43, 0xFFFFFFF0u);
      WriteFile(path, header);
      ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(c.size)), 0);
    }
    ResetLargestDocAllocation();
    if (!c.readable) {
      unsigned bufSize = 0, fileSize = 0;
      EXPECT_EQ(CAesFile::ReadEncodedFile(W(path).c_str(), &bufSize, &fileSize), AESFILE_E_ERROR);
      AesFileBuffer doc;
      unsigned length = 0;
      EXPECT_EQ(aes.DecodeFileToMemory(W(path).c_str(), &doc, &length), AESFILE_E_ERROR);
    }
    EXPECT_EQ(aes.EncodeFile(W(path).c_str()), AESFILE_E_ERROR);
    // A buffer sized from the file or its header would show up here as nearly 4 GiB.
    EXPECT_LE(LargestDocAllocation(), 1u);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The refused encode must leave the file at its full size, with no temporary file beside it.
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), c.size);
    EXPECT_EQ(dir.List(), std::set<std::string>{"big"});
  }
}
