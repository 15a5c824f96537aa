// Reading a cached document back into memory: container, then 7z entry,
// single ZIP entry or raw bytes; and the ZIP reading layer beneath it. ZIP
// archives come from Python's zipfile and the 7z tool.
#include "app/web/skyharbor/docformats/cachedecode.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>

#include "app/web/skyharbor/docformats/docalloc.h"
#include "app/web/skyharbor/docformats/filekey.h"
#include "app/web/skyharbor/docformats/payloadstream.h"
#include "app/web/skyharbor/docformats/sevenzreader.h"
#include "app/web/skyharbor/docformats/sevenzwriter.h"
#include "app/web/skyharbor/docformats/zipreader.h"
#include "docformats_test_util.h"

extern "C" {
#include <lzma/LzmaDec.h>
}

using namespace doctest;

namespace {

const wchar_t kKeyText[] = L"8899aabbccddeeff00112233445566778899aabbccddeeff0011223344556677";

// Writes a ZIP archive with Python's zipfile: entries name=content, deflated
// unless `stored`.
void MakeZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries,
             bool stored = false) {
  std::vector<std::string> argv = {
      "python3", "-c",
      "import sys, zipfile\n"
      "method = zipfile.ZIP_STORED if sys.argv[2] == 'stored' else zipfile.ZIP_DEFLATED\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', method) as z:\n"
      "    for i in range(3, len(sys.argv), 2):\n"
      "        z.writestr(sys.argv[i], open(sys.argv[i + 1], 'rb').read())\n",
      path, stored ? "stored" : "deflated"};
  int i = 0;
  for (const auto& [name, content] : entries) {
    std::string contentPath = path + ".part" + std::to_string(i++);
    WriteFile(contentPath, content);
    argv.push_back(name);
    argv.push_back(contentPath);
  }
  RunResult r = RunTool(argv);
  ASSERT_EQ(r.exitCode, 0) << r.output;
  for (int j = 0; j < i; ++j) std::remove((path + ".part" + std::to_string(j)).c_str());
}

class CacheDecodeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(SetFileKey(aes, kKeyText), S_OK); }

  // Decodes and checks that no file appeared or vanished in the folder.
  bool Decode(const std::string& path, std::string* out) {
    auto before = dir.List();
    unsigned length = 12345;
    AesFileBuffer doc = DecodeCacheFileToMemory(aes, W(path).c_str(), &length);
    EXPECT_EQ(dir.List(), before);
    if (!doc) return false;
    out->assign(reinterpret_cast<char*>(doc.get()), length);
    return true;
  }

  // Reads the container at `path` through the streamed path itself (not the
  // general read that the cached-document reader falls back to).
  E7zExtract DecodeStreamed(const std::string& path, std::string* out) {
    AesFileBuffer entry;
    size_t entryLength = 0;
    E7zExtract streamed = E7zExtract::kNotArchive;
    EXPECT_EQ(aes.DecodeFileStreamed(W(path).c_str(),
                                     [&](IPayloadSource& source) {
                                       streamed = Extract7zStreamToBuffer(source, ~uint64_t{0}, &entry, &entryLength);
                                       return streamed != E7zExtract::kNotArchive;
                                     }),
              AESFILE_S_OK);
    if (streamed == E7zExtract::kOk) out->assign(reinterpret_cast<const char*>(entry.get()), entryLength);
    return streamed;
  }

  TempDir dir;
  CAesFile aes;
};

}  // namespace

TEST_F(CacheDecodeTest, EachKindOfCachedFileGivesTheDocument) {
  const std::string doc = TextBytes(40000, 1);
  const std::string other = RandomBytes(3000, 2);
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;  // writes the cache file
    std::string expected;
  };
  auto pack7z = [&](const std::string& path) {
    ASSERT_EQ(CompressBufferTo7z(W(path).c_str(), L"doc.txt", doc.data(), doc.size()), 1);
  };
  auto encode = [&](const std::string& path) { ASSERT_EQ(aes.EncodeFile(W(path).c_str()), AESFILE_S_OK); };
  std::string twoEntries;  // filled by its case, expected as the archive's own bytes
  const std::vector<Case> cases = {
      {"container of a 7z archive", [&](const std::string& p) { pack7z(p); encode(p); }, doc},
      {"container of a single-entry ZIP", [&](const std::string& p) { MakeZip(p, {{"doc.txt", doc}}); encode(p); },
       doc},
      {"container of raw bytes", [&](const std::string& p) { WriteFile(p, other); encode(p); }, other},
      {"plain 7z archive", pack7z, doc},
      {"plain stored ZIP", [&](const std::string& p) { MakeZip(p, {{"a.bin", other}}, true); }, other},
      {"plain text", [&](const std::string& p) { WriteFile(p, "plain text"); }, "plain text"},
      {"empty file", [&](const std::string& p) { WriteFile(p, ""); }, ""},
      {"container of an empty document", [&](const std::string& p) { WriteFile(p, ""); encode(p); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir / "cachefile";
    c.make(path);
    std::string out;
    ASSERT_TRUE(Decode(path, &out));
    EXPECT_EQ(out, c.expected);
  }

  // A ZIP archive with two entries, or none, is answered as it is.
  for (size_t n : {2u, 0u}) {
    SCOPED_TRACE(n);
    std::string path = dir / "cachefile";
    std::vector<std::pair<std::string, std::string>> entries = {{"a.txt", doc}, {"b.txt", other}};
    entries.resize(n);
    MakeZip(path, entries);
    std::string zipBytes = ReadFile(path);
    encode(path);
    std::string out;
    ASSERT_TRUE(Decode(path, &out));
    EXPECT_EQ(out, zipBytes);
  }
}

TEST_F(CacheDecodeTest, ArchiveFromTheToolWithAFolderFirst) {
  std::string src = dir / "src";
  std::filesystem::create_directories(src + "/adir");
  WriteFile(src + "/file.txt", "entry after a folder");
  std::string archive = dir / "tool.7z";
  RunResult made = RunTool({"sh", "-c", "cd \"$0\" && exec 7zz a -t7z \"$1\" adir file.txt", src, archive});
  ASSERT_EQ(made.exitCode, 0) << made.output;
  ASSERT_EQ(aes.EncodeFile(W(archive).c_str()), AESFILE_S_OK);
  std::string out;
  ASSERT_TRUE(Decode(archive, &out));
  EXPECT_EQ(out, "entry after a folder");
}

TEST_F(CacheDecodeTest, FailuresAnswerNothing) {
  std::string src = dir / "f.bin";
  WriteFile(src, RandomBytes(20000, 3));
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  };
  const std::vector<Case> cases = {
      {"no such file", [](const std::string&) {}},
      {"container of an unsupported version",
       [&](const std::string& p) {
         WriteFile(p, "document");
         ASSERT_EQ(aes.EncodeFile(W(p).c_str()), AESFILE_S_OK);
         std::string c = ReadFile(p);
         c[19] = 2;
         WriteFile(p, c);
       }},
      {"7z entry that fails its CRC",
       [&](const std::string& p) {
         RunResult r = RunTool({"7zz", "a", "-t7z", "-m0=Copy", p + ".7z", src});
         ASSERT_EQ(r.exitCode, 0) << r.output;
         std::string a = ReadFile(p + ".7z");
         std::remove((p + ".7z").c_str());
         a[32 + 50] ^= 1;
         WriteFile(p, a);
       }},
      {"ZIP entry that fails its CRC",
       [&](const std::string& p) {
         MakeZip(p, {{"a.bin", ReadFile(src)}}, true);
         std::string z = ReadFile(p);
         z[30 + 5 + 100] ^= 1;  // inside the stored data after the local header and name
         WriteFile(p, z);
       }},
      {"encrypted ZIP entry",
       [&](const std::string& p) {
         RunResult r = RunTool({"7zz", "a", "-tzip", "-psecret", p + ".zip", src});
         ASSERT_EQ(r.exitCode, 0) << r.output;
         std::rename((p + ".zip").c_str(), p.c_str());
       }},
      {"ZIP entry whose stated length is wrong",
       [&](const std::string& p) {
         MakeZip(p, {{"a.bin", ReadFile(src)}}, true);
         std::string z = ReadFile(p);
         size_t central = z.find("PK\x01\x02");
         ASSERT_NE(central, std::string::npos);
         z[central + 27] = 0x7F;  // uncompressed size 20000 becomes 0x7F004E20
         WriteFile(p, z);
       }},
      {"7z signature, start header broken",
       [&](const std::string& p) {
         ASSERT_EQ(CompressBufferTo7z(W(p).c_str(), L"doc.txt", "document", 8), 1);
         std::string a = ReadFile(p);
         a[20] ^= 1;  // the start header CRC no longer holds
         WriteFile(p, a);
       }},
      {"ZIP signature, archive cut short",
       [&](const std::string& p) {
         MakeZip(p, {{"a.bin", ReadFile(src)}}, true);
         WriteFile(p, ReadFile(p).substr(0, 100));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir / "cachefile";
    std::remove(path.c_str());
    c.make(path);
    std::string out;
    EXPECT_FALSE(Decode(path, &out));
  }

  // Without a key a container cannot be read.
  CAesFile noKey;
  std::string path = dir / "cachefile";
  WriteFile(path, "document");
  ASSERT_EQ(aes.EncodeFile(W(path).c_str()), AESFILE_S_OK);
  unsigned length = 0;
  EXPECT_EQ(DecodeCacheFileToMemory(noKey, W(path).c_str(), &length), nullptr);

  // 4 GiB: refused before anything is allocated (a sparse file).
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(uint64_t{1} << 32)), 0);
  ResetLargestDocAllocation();
  EXPECT_EQ(DecodeCacheFileToMemory(aes, W(path).c_str(), &length), nullptr);
  EXPECT_LE(LargestDocAllocation(), 1u);
}

namespace {

// Our own archive of `doc`, whose header states `declared` as the entry's
// length (both CRCs hold).
std::string ArchiveDeclaring(const std::string& doc, uint64_t declared) {
  CMemoryInStream in;
  MemoryInStream_Init(&in, doc.data(), doc.size());
  StringOutput out;
  EXPECT_EQ(Write7z(&out, L"doc.txt", &in.vt, declared), SZ_OK);
  return out.bytes;
}

}  // namespace

// Our own archives are unpacked straight into a buffer sized from the
// header, so a header that lies about the entry's length must fail, and
// must not make the reader allocate by the lie.
TEST_F(CacheDecodeTest, OwnArchiveWhoseHeaderStatesTheWrongLength) {
  const std::string doc = TextBytes(200000, 4);
  const std::string path = dir / "cachefile";
  auto store = [&](const std::string& archive) {
    ASSERT_EQ(aes.EncodeBufferToFile(reinterpret_cast<const BYTE*>(archive.data()), archive.size(), W(path).c_str()),
              AESFILE_S_OK);
  };
  struct Case {
    const char* name;
    uint64_t declared;
  };
  const Case cases[] = {
      {"one byte too long", doc.size() + 1},
      {"a gigabyte too long", uint64_t{1} << 30},
      {"one byte too short", doc.size() - 1},
      {"half as long", doc.size() / 2},
      {"nothing", 0},
      {"4 GiB", uint64_t{1} << 32},
      {"absurd", uint64_t{1} << 62},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store(ArchiveDeclaring(doc, c.declared));
    ResetLargestDocAllocation();
    std::string out;
    EXPECT_FALSE(Decode(path, &out));
    EXPECT_LT(LargestDocAllocation(), size_t{4} << 20);
  }

  // Honest archives through the same path: an empty entry, and one that
  // packs so tightly that its buffer is not sized from the header alone.
  const std::string zeros(6u << 20, '\0');
  for (const std::string* honest : {&doc, &zeros, static_cast<const std::string*>(nullptr)}) {
    const std::string content = honest ? *honest : std::string();
    SCOPED_TRACE(content.size());
    store(ArchiveDeclaring(content, content.size()));
    std::string out;
    ASSERT_TRUE(Decode(path, &out));
    EXPECT_TRUE(out == content);
  }
}

namespace {

// The capacity, short of the declared length, that the reader's buffer
// ends up with for a stream of `packed` bytes when it does not trust the
// header: it starts at 64 times the packed size and 1 MiB, and doubles while
// at most half the declared length (the next step is the declared length).
uint64_t LastPartialCapacity(uint64_t packed, uint64_t declared) {
  uint64_t capacity = packed * 64 + (uint64_t{1} << 20);
  while (capacity <= declared / 2) capacity *= 2;
  return capacity;
}

// The packed stream's length: in our archives it is all that lies between
// the start header and the header.
uint64_t PackedLength(const std::string& archive) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<BYTE>(archive[12 + i]);
  return v;
}

void* TestAlloc(void*, size_t size) { return std::malloc(size ? size : 1); }
void TestFree(void*, void* address) { std::free(address); }

// Whether decoding the archive's stream up to `capacity` bytes spends the
// whole stream: what follows then comes from a match that needs no input.
bool SpendsTheStreamBefore(const std::string& archive, uint64_t capacity) {
  const Byte props[LZMA_PROPS_SIZE] = {0x5D, 0, 0, 0, 1};  // the writer's settings
  ISzAlloc alloc = {TestAlloc, TestFree};
  CLzmaDec dec;
  LzmaDec_Construct(&dec);
  if (LzmaDec_AllocateProbs(&dec, props, LZMA_PROPS_SIZE, &alloc) != SZ_OK) return false;
  std::vector<Byte> out(capacity);
  dec.dic = out.data();
  dec.dicBufSize = capacity;
  LzmaDec_Init(&dec);
  SizeT inLength = PackedLength(archive);
  ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
  const SRes res = LzmaDec_DecodeToDic(&dec, capacity, reinterpret_cast<const Byte*>(archive.data()) + 32, &inLength,
                                       LZMA_FINISH_ANY, &status);
  LzmaDec_FreeProbs(&dec, &alloc);
  return res == SZ_OK && dec.dicPos == capacity && inLength == PackedLength(archive) &&
         status == LZMA_STATUS_NOT_FINISHED;
}

}  // namespace

// A run of zeros packs into long matches: when the reader's partly sized
// buffer fills inside the last one, the input is spent but the match is not,
// and the buffer must still grow to take the rest. Each row finds a length
// `gap` bytes past the last partial capacity that its own packed stream
// gives; through the memory reader, the streamed reader and the
// cached-document reader.
TEST_F(CacheDecodeTest, BufferFillsInsideTheLastMatch) {
  struct Row {
    uint64_t firstGuess;
    uint64_t gap;
  };
  for (const Row& row : {Row{4u << 20, 30}, Row{4u << 20, 50}, Row{8u << 20, 260}}) {
    SCOPED_TRACE(testing::Message() << row.firstGuess << " + " << row.gap);
    uint64_t length = row.firstGuess;
    AesFileBuffer archive;
    size_t archiveLength = 0;
    std::string bytes;
    for (int round = 0;; ++round) {
      ASSERT_LT(round, 10) << "no stable length";
      const std::string zeros(length, '\0');
      ASSERT_EQ(CompressBufferTo7zInMemory(L"zeros.bin", zeros.data(), zeros.size(), &archive, &archiveLength), 1);
      bytes.assign(reinterpret_cast<const char*>(archive.get()), archiveLength);
      const uint64_t next = LastPartialCapacity(PackedLength(bytes), length) + row.gap;
      if (next == length) break;
      length = next;
    }
    const uint64_t packed = PackedLength(bytes);
    const uint64_t capacity = LastPartialCapacity(packed, length);
    ASSERT_GT(length, packed * 64 + (uint64_t{1} << 20));  // not sized from the header alone
    ASSERT_LT(length - capacity, 273u);                     // within the longest match
    ASSERT_TRUE(SpendsTheStreamBefore(bytes, capacity));
    const std::string zeros(length, '\0');

    const std::string plain = dir / "zeros.7z";
    WriteFile(plain, bytes);
    RunResult t = RunTool({"7zz", "t", plain});
    ASSERT_EQ(t.exitCode, 0) << t.output;

    AesFileBuffer entry;
    size_t entryLength = 0;
    EXPECT_EQ(Extract7zMemoryToBuffer(bytes.data(), bytes.size(), ~uint64_t{0}, &entry, &entryLength), E7zExtract::kOk);
    EXPECT_TRUE(std::string(reinterpret_cast<const char*>(entry.get()), entryLength) == zeros);

    const std::string path = dir / "cachefile";
    ASSERT_EQ(aes.EncodeBufferToFile(archive.get(), archiveLength, W(path).c_str()), AESFILE_S_OK);
    std::string out;
    EXPECT_EQ(DecodeStreamed(path, &out), E7zExtract::kOk);
    EXPECT_TRUE(out == zeros);
    out.clear();
    EXPECT_TRUE(Decode(path, &out));
    EXPECT_TRUE(out == zeros);
  }
}

TEST(ZipReaderTest, OpenCountAndReadTheEntry) {
  TempDir dir;
  std::string content = TextBytes(100000, 5);
  MakeZip(dir / "one.zip", {{"only.txt", content}});
  MakeZip(dir / "three.zip", {{"a", "1"}, {"b", "2"}, {"c", "3"}});
  WriteFile(dir / "plain", "no archive");

  CZipReader zip;
  uint64_t count = 0;
  ASSERT_TRUE(zip.Open(W(dir / "one.zip")));
  ASSERT_TRUE(zip.GetEntryCount(&count));
  EXPECT_EQ(count, 1u);
  AesFileBuffer data;
  size_t length = 0;
  // An entry as long as the limit, or longer, is refused before any allocation.
  ResetLargestDocAllocation();
  EXPECT_FALSE(zip.ReadFirstEntry(content.size(), &data, &length));
  EXPECT_EQ(LargestDocAllocation(), 0u);
  ASSERT_TRUE(zip.ReadFirstEntry(content.size() + 1, &data, &length));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data.get()), length), content);

  ASSERT_TRUE(zip.Open(W(dir / "three.zip")));
  ASSERT_TRUE(zip.GetEntryCount(&count));
  EXPECT_EQ(count, 3u);
  ASSERT_TRUE(zip.ReadFirstEntry(100, &data, &length));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data.get()), length), "1");

  EXPECT_FALSE(zip.Open(W(dir / "plain")));
  EXPECT_FALSE(zip.IsOpen());
  EXPECT_FALSE(zip.Open(W(dir / "missing")));
  std::string bytes = ReadFile(dir / "one.zip");
  ASSERT_TRUE(zip.OpenMemory(bytes.data(), bytes.size()));
  ASSERT_TRUE(zip.ReadFirstEntry(~uint64_t{0}, &data, &length));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data.get()), length), content);
}

// Our own containers are decrypted on a second thread while the archive
// decodes: a document of many chunks (the read-ahead ring wraps, LZMA
// symbols straddle chunk edges) comes back whole.
// A container whose stored digest no longer matches is no container of
// ours, even though its payload still decodes: the file's own bytes, as
// for any other file that is no container.
TEST_F(CacheDecodeTest, OwnContainerOfManyChunks) {
  const std::string doc = TextBytes(1u << 20, 5) + RandomBytes((9u << 18) + 77, 6) + TextBytes(4099, 7);
  const std::string path = dir / "cachefile";
  ASSERT_EQ(CompressBufferTo7z(W(path).c_str(), L"doc.txt", doc.data(), doc.size()), 1);
  ASSERT_EQ(aes.EncodeFile(W(path).c_str()), AESFILE_S_OK);
  ASSERT_GT(ReadFile(path).size(), CPayloadStream::kSlots * CPayloadStream::kChunk);  // the ring wraps
  std::string out;
  ASSERT_TRUE(Decode(path, &out));
  EXPECT_TRUE(out == doc);
  out.clear();
  ASSERT_EQ(DecodeStreamed(path, &out), E7zExtract::kOk);
  EXPECT_TRUE(out == doc);

  std::string container = ReadFile(path);
  container[23] ^= 1;  // the stored digest
  WriteFile(path, container);
  ASSERT_TRUE(Decode(path, &out));
  EXPECT_TRUE(out == container);
}
