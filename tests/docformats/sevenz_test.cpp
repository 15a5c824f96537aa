// Single-entry 7z archives, checked with the real 7z tool: our archives pass
// `7zz t` and extract byte for byte; archives the tool makes read as they
// should.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>

#include "app/web/skyharbor/docformats/sevenzreader.h"
#include "app/web/skyharbor/docformats/sevenzwriter.h"
#include "docformats_test_util.h"
#include "platform/text.h"

using namespace doctest;

namespace {

uint64_t Le64(const std::string& s, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | BYTE(s[at + i]);
  return v;
}

// Reads a 7z NUM at `pos` (the reading side of the format, written here
// from its definition).
uint64_t ReadNum(const std::string& s, size_t* pos) {
  BYTE first = BYTE(s[(*pos)++]);
  int extra = 0;
  while (extra < 8 && (first & (0x80 >> extra))) ++extra;
  uint64_t value = 0;
  for (int i = 0; i < extra; ++i) value |= uint64_t{BYTE(s[(*pos)++])} << (8 * i);
  if (extra < 8) value |= uint64_t(first & ((0x80 >> extra) - 1)) << (8 * extra);
  return value;
}

std::string Bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s += static_cast<char>(b);
  return s;
}

bool Pack(const std::string& path, const std::wstring& name, const std::string& doc) {
  return CompressBufferTo7z(W(path).c_str(), name.c_str(), doc.data(), doc.size()) == 1;
}

std::string Extract(const std::string& archive, bool* ok) {
  uint64_t size = ~uint64_t{0};
  *ok = false;
  if (Extract7zToBuffer(W(archive).c_str(), nullptr, &size) != 1) return {};
  std::string out(size, '\0');
  uint64_t capacity = size;
  if (Extract7zToBuffer(W(archive).c_str(), reinterpret_cast<BYTE*>(out.data()), &capacity) != 1) return {};
  *ok = capacity == size;
  return out;
}

// "Key = value" lines of `7zz l -slt` for each item, in archive order.
std::vector<std::map<std::string, std::string>> ListItems(const std::string& archive) {
  RunResult r = RunTool({"7zz", "l", "-slt", archive});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  std::vector<std::map<std::string, std::string>> items;
  std::istringstream in(r.output.substr(r.output.find("----------")));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Path = ", 0) == 0) items.emplace_back();
    size_t eq = line.find(" = ");
    if (!items.empty() && eq != std::string::npos) items.back()[line.substr(0, eq)] = line.substr(eq + 3);
  }
  return items;
}

class SevenZipTest : public ::testing::Test {
 protected:
  TempDir dir;
};

}  // namespace

TEST_F(SevenZipTest, OurArchivesPassTheToolAndExtractByteForByte) {
  struct Case {
    std::wstring name;
    std::string doc;
  };
  std::vector<Case> cases = {
      {L"empty.txt", ""},
      {L"a", "x"},
      {L"report 2024.docx", TextBytes(100000, 1)},
      {L"\x6587\x6863 \x1F600.bin", RandomBytes(300000, 2)},  // CJK and a character beyond the BMP
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc.size());
    std::string archive = dir / "a.7z";
    ASSERT_TRUE(Pack(archive, c.name, c.doc));
    RunResult t = RunTool({"7zz", "t", archive});
    EXPECT_EQ(t.exitCode, 0) << t.output;

    auto items = ListItems(archive);
    ASSERT_EQ(items.size(), 1u);
    std::string nameUtf8 = WideToUtf8(c.name);
    EXPECT_EQ(items[0]["Path"], nameUtf8);
    EXPECT_EQ(items[0]["Size"], std::to_string(c.doc.size()));
    EXPECT_EQ(items[0]["Attributes"], "A");
    if (!c.doc.empty()) {
      EXPECT_EQ(items[0]["Method"], "LZMA:24");
    }

    std::string outDir = dir / "x";
    RunResult x = RunTool({"7zz", "x", "-y", "-o" + outDir, archive});
    ASSERT_EQ(x.exitCode, 0) << x.output;
    EXPECT_EQ(ReadFile(outDir + "/" + nameUtf8), c.doc);

    bool ok = false;
    EXPECT_EQ(Extract(archive, &ok), c.doc);
    EXPECT_TRUE(ok);
    std::filesystem::remove_all(outDir);
  }
  EXPECT_EQ(dir.List(), std::set<std::string>{"a.7z"});
}

TEST_F(SevenZipTest, HeaderLayoutAndNumBoundaries) {
  // The document's length as CodersUnpackSize, in the 7z NUM encoding.
  struct Case {
    size_t length;
    std::string num;
  };
  const std::vector<Case> cases = {
      {0, Bytes({0x00})},
      {127, Bytes({0x7F})},
      {128, Bytes({0x80, 0x80})},
      {200, Bytes({0x80, 0xC8})},
      {16383, Bytes({0xBF, 0xFF})},
      {16384, Bytes({0xC0, 0x00, 0x40})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::string doc = RandomBytes(c.length, static_cast<uint32_t>(c.length) + 7);
    std::string path = dir / "n.7z";
    auto before = std::chrono::system_clock::now();
    ASSERT_TRUE(Pack(path, L"a", doc));
    std::string a = ReadFile(path);
    ASSERT_GE(a.size(), 32u);

    EXPECT_EQ(a.substr(0, 8), Bytes({'7', 'z', 0xBC, 0xAF, 0x27, 0x1C, 0x00, 0x03}));
    uint32_t startCrc = BYTE(a[8]) | BYTE(a[9]) << 8 | BYTE(a[10]) << 16 | uint32_t(BYTE(a[11])) << 24;
    EXPECT_EQ(startCrc, crc32(0, reinterpret_cast<const Bytef*>(a.data()) + 12, 20));
    uint64_t packSize = Le64(a, 12);
    uint64_t headerSize = Le64(a, 20);
    ASSERT_EQ(32 + packSize + headerSize, a.size());
    std::string header = a.substr(32 + packSize);
    uint32_t headerCrc = BYTE(a[28]) | BYTE(a[29]) << 8 | BYTE(a[30]) << 16 | uint32_t(BYTE(a[31])) << 24;
    EXPECT_EQ(headerCrc, crc32(0, reinterpret_cast<const Bytef*>(header.data()), header.size()));

    // Byte for byte, with the pack size read back through the NUM reader.
    size_t pos = 6;
    ASSERT_EQ(header.substr(0, 6), Bytes({0x01, 0x04, 0x06, 0x00, 0x01, 0x09}));
    EXPECT_EQ(ReadNum(header, &pos), packSize);
    std::string expectedRest =
        Bytes({0x00, 0x07, 0x0B, 0x01, 0x00, 0x01, 0x23, 0x03, 0x01, 0x01, 0x05, 0x5D, 0x00, 0x00, 0x00, 0x01,
               0x0C}) +
        c.num + Bytes({0x00, 0x08, 0x00, 0x00, 0x05, 0x01,
                       // Names: one code unit gives the property size 5
                       0x11, 0x05, 0x00, 'a', 0x00, 0x00, 0x00,
                       // MTime: 8 bytes checked below
                       0x14, 0x0A, 0x01, 0x00});
    ASSERT_EQ(header.substr(pos, expectedRest.size()), expectedRest);
    pos += expectedRest.size();
    uint64_t filetime = Le64(header, pos);
    pos += 8;
    EXPECT_EQ(header.substr(pos), Bytes({0x15, 0x06, 0x01, 0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00}));
    // FILETIME: 100 ns units since 1601; close to now.
    int64_t unixSeconds = static_cast<int64_t>(filetime / 10000000) - 11644473600LL;
    int64_t nowSeconds = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
    EXPECT_LE(std::llabs(unixSeconds - nowSeconds), 120);

    RunResult t = RunTool({"7zz", "t", path});
    EXPECT_EQ(t.exitCode, 0) << t.output;
  }
}

TEST_F(SevenZipTest, EntryNamesUpToTheHeaderBuffer) {
  // 2L + 2 name bytes and at most 80 further bytes fit 65,536.
  std::wstring longest(32727, L'n');
  std::string good = dir / "good.7z";
  ASSERT_TRUE(Pack(good, longest, "doc"));
  RunResult t = RunTool({"7zz", "t", good});
  EXPECT_EQ(t.exitCode, 0) << t.output;
  bool ok = false;
  EXPECT_EQ(Extract(good, &ok), "doc");

  // One code unit more is refused, and the good file stays as it was.
  std::string before = ReadFile(good);
  EXPECT_FALSE(Pack(good, longest + L"n", "other"));
  EXPECT_FALSE(Pack(good, std::wstring(100000, L'n'), "other"));
  EXPECT_EQ(ReadFile(good), before);
  EXPECT_EQ(dir.List(), std::set<std::string>{"good.7z"});
}

TEST_F(SevenZipTest, FailedWritesLeaveTheGoodArchive) {
  std::string path = dir / "doc.7z";
  ASSERT_TRUE(Pack(path, L"doc", "the good version"));
  std::string good = ReadFile(path);
  // Learn the packed size of a document, so that a limit can fall between
  // the packed stream and the end of the header.
  std::string doc = RandomBytes(20000, 6);
  std::wstring longName(2000, L'h');
  ASSERT_TRUE(Pack(dir / "probe.7z", longName, doc));
  uint64_t packEnd = 32 + [&] {
    std::string a = ReadFile(dir / "probe.7z");
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | BYTE(a[12 + i]);
    return v;
  }();
  std::remove((dir / "probe.7z").c_str());
  {
    FileSizeLimit limit(packEnd + 100);
    EXPECT_FALSE(Pack(path, L"doc", RandomBytes(200000, 5)));  // fails inside the packed stream
    EXPECT_FALSE(Pack(path, longName, doc));                   // fails writing the header
  }
  EXPECT_EQ(ReadFile(path), good);
  EXPECT_EQ(dir.List(), std::set<std::string>{"doc.7z"});
}

TEST_F(SevenZipTest, DamagedStartHeaderOrHeaderIsRefused) {
  std::string path = dir / "a.7z";
  std::string doc = TextBytes(5000, 3);
  ASSERT_TRUE(Pack(path, L"doc.txt", doc));
  const std::string good = ReadFile(path);
  struct Case {
    const char* name;
    size_t offset;
  };
  // A flip in the stored CRC, in the fields it covers, in the signature and
  // in the header itself.
  for (const Case& c : {Case{"start header CRC", 9}, Case{"next header size", 20}, Case{"next header CRC", 29},
                        Case{"signature", 2}, Case{"header", good.size() - 5}}) {
    SCOPED_TRACE(c.name);
    std::string bad = good;
    bad[c.offset] ^= 0x10;
    WriteFile(path, bad);
    uint64_t size = ~uint64_t{0};
    EXPECT_EQ(Extract7zToBuffer(W(path).c_str(), nullptr, &size), 0);
    EXPECT_EQ(size, ~uint64_t{0});
    AesFileBuffer entry;
    size_t length = 0;
    EXPECT_EQ(Extract7zMemoryToBuffer(bad.data(), bad.size(), ~uint64_t{0}, &entry, &length), E7zExtract::kNotArchive);
  }
  uint64_t size = 0;
  EXPECT_EQ(Extract7zToBuffer(W(dir / "missing.7z").c_str(), nullptr, &size), 0);
}

TEST_F(SevenZipTest, BufferOneByteShortIsLeftUntouched) {
  std::string path = dir / "a.7z";
  std::string doc = TextBytes(3000, 4);
  ASSERT_TRUE(Pack(path, L"doc.txt", doc));
  std::string buffer(doc.size() - 1, '\xAA');
  uint64_t size = buffer.size();
  EXPECT_EQ(Extract7zToBuffer(W(path).c_str(), reinterpret_cast<BYTE*>(buffer.data()), &size), 0);
  EXPECT_EQ(buffer, std::string(doc.size() - 1, '\xAA'));
  EXPECT_EQ(size, doc.size() - 1);

  // A larger buffer takes the entry and keeps the rest.
  std::string larger(doc.size() + 10, '\xAA');
  size = larger.size();
  ASSERT_EQ(Extract7zToBuffer(W(path).c_str(), reinterpret_cast<BYTE*>(larger.data()), &size), 1);
  EXPECT_EQ(size, larger.size());
  EXPECT_EQ(larger, doc + std::string(10, '\xAA'));
}

TEST_F(SevenZipTest, ArchivesMadeByTheTool) {
  std::string src = dir / "src";
  std::filesystem::create_directories(src + "/adir");
  WriteFile(src + "/file.txt", TextBytes(20000, 11));
  WriteFile(src + "/f1.txt", TextBytes(30000, 12));
  WriteFile(src + "/f2.txt", TextBytes(25000, 13));
  WriteFile(src + "/f3.txt", TextBytes(35000, 14));
  WriteFile(src + "/empty.txt", "");
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after "7zz a -t7z <archive>"
    bool extractable;               // false: the size is known, the data cannot be decoded
  };
  const std::vector<Case> cases = {
      {"directory first", {"adir", "file.txt"}, true},
      {"solid folder of three files", {"-ms=on", "f1.txt", "f2.txt", "f3.txt"}, true},
      {"compressed header", {"-mhc=on", "-m0=PPMd", "file.txt", "f1.txt"}, true},
      {"plain header", {"-mhc=off", "file.txt"}, true},
      {"empty file", {"empty.txt"}, true},
      {"password", {"-psecret", "file.txt"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string archive = dir / "tool.7z";
    std::remove(archive.c_str());
    std::vector<std::string> argv = {"7zz", "a", "-t7z", archive};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // Run from inside src so the entry names are relative.
    std::vector<std::string> inSrc = {"sh", "-c", "cd \"$0\" && exec \"$@\"", src};
    inSrc.insert(inSrc.end(), argv.begin(), argv.end());
    RunResult made = RunTool(inSrc);
    ASSERT_EQ(made.exitCode, 0) << made.output;

    // The entry concerned: the first item in archive order that is no folder.
    auto items = ListItems(archive);
    std::string first;
    for (auto& item : items) {
      if (item["Attributes"].rfind("D", 0) != 0) {
        first = item["Path"];
        break;
      }
    }
    ASSERT_FALSE(first.empty());
    if (std::string(c.name) == "directory first") {
      ASSERT_EQ(items[0]["Attributes"].substr(0, 1), "D");
    }
    const std::string expected = ReadFile(src + "/" + first);

    uint64_t size = ~uint64_t{0};
    ASSERT_EQ(Extract7zToBuffer(W(archive).c_str(), nullptr, &size), 1);
    EXPECT_EQ(size, expected.size());
    std::string out(expected.size(), '\0');
    uint64_t capacity = out.size();
    std::string bytes = ReadFile(archive);
    AesFileBuffer entry;
    size_t length = 0;
    E7zExtract memory = Extract7zMemoryToBuffer(bytes.data(), bytes.size(), ~uint64_t{0}, &entry, &length);
    if (c.extractable) {
      ASSERT_EQ(Extract7zToBuffer(W(archive).c_str(), reinterpret_cast<BYTE*>(out.data()), &capacity), 1);
      EXPECT_EQ(out, expected);
      ASSERT_EQ(memory, E7zExtract::kOk);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(entry.get()), length), expected);
      ASSERT_EQ(Extract7zToFile(W(archive).c_str(), W(dir / "entry").c_str()), 1);
      EXPECT_EQ(ReadFile(dir / "entry"), expected);
    } else {
      EXPECT_EQ(Extract7zToBuffer(W(archive).c_str(), reinterpret_cast<BYTE*>(out.data()), &capacity), 0);
      EXPECT_EQ(memory, E7zExtract::kFailed);
    }
  }

  // Encrypted names: not even the size can be read.
  std::string archive = dir / "names.7z";
  RunResult made = RunTool({"7zz", "a", "-t7z", "-psecret", "-mhe=on", archive, src + "/file.txt"});
  ASSERT_EQ(made.exitCode, 0) << made.output;
  uint64_t size = ~uint64_t{0};
  EXPECT_EQ(Extract7zToBuffer(W(archive).c_str(), nullptr, &size), 0);

  // Only a folder: no entry to take.
  archive = dir / "dironly.7z";
  made = RunTool({"7zz", "a", "-t7z", archive, src + "/adir"});
  ASSERT_EQ(made.exitCode, 0) << made.output;
  EXPECT_EQ(Extract7zToBuffer(W(archive).c_str(), nullptr, &size), 0);
}

TEST_F(SevenZipTest, DamagedDataOfAToolArchiveFailsItsCrc) {
  std::string src = dir / "f.txt";
  WriteFile(src, RandomBytes(20000, 21));
  std::string archive = dir / "crc.7z";
  RunResult made = RunTool({"7zz", "a", "-t7z", "-m0=Copy", archive, src});
  ASSERT_EQ(made.exitCode, 0) << made.output;
  std::string bytes = ReadFile(archive);
  bytes[32 + 100] ^= 1;  // inside the stored data
  WriteFile(archive, bytes);
  std::string out(20000, '\0');
  uint64_t capacity = out.size();
  EXPECT_EQ(Extract7zToBuffer(W(archive).c_str(), reinterpret_cast<BYTE*>(out.data()), &capacity), 0);
}

TEST_F(SevenZipTest, PackingAFileAndPackingInMemory) {
  std::string doc = TextBytes(50000, 31);
  std::string folder = dir / "docs";
  std::filesystem::create_directories(folder);
  WriteFile(folder + "/plan.txt", doc);
  // The entry name is the source path after its first separator.
  std::string archive = dir / "file.7z";
  ASSERT_EQ(CompressFileTo7z(W(archive).c_str(), W(folder + "/plan.txt").c_str()), 1);
  auto items = ListItems(archive);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["Path"], (folder + "/plan.txt").substr(1));
  bool ok = false;
  EXPECT_EQ(Extract(archive, &ok), doc);
  EXPECT_EQ(CompressFileTo7z(W(archive).c_str(), W(dir / "missing").c_str()), 0);

  AesFileBuffer memory;
  size_t length = 0;
  ASSERT_EQ(CompressBufferTo7zInMemory(L"plan.txt", doc.data(), doc.size(), &memory, &length), 1);
  std::string inMemory(reinterpret_cast<char*>(memory.get()), length);
  WriteFile(dir / "mem.7z", inMemory);
  RunResult t = RunTool({"7zz", "t", dir / "mem.7z"});
  EXPECT_EQ(t.exitCode, 0) << t.output;
  EXPECT_EQ(Extract(dir / "mem.7z", &ok), doc);
}

namespace {

// Input that hands out at most `piece` bytes per read and fails once
// `failAt` bytes have been read.
struct PieceStream {
  ISeqInStream vt;
  const std::string* doc;
  size_t pos;
  size_t piece;
  size_t failAt;
};

SRes PieceStreamRead(void* p, void* buf, size_t* size) {
  PieceStream* s = static_cast<PieceStream*>(p);
  if (s->pos >= s->failAt) return SZ_ERROR_READ;
  size_t n = std::min({*size, s->piece, s->doc->size() - s->pos});
  std::memcpy(buf, s->doc->data() + s->pos, n);
  s->pos += n;
  *size = n;
  return SZ_OK;
}

}  // namespace

// A document larger than the steps the encoder is fed and drained in,
// arriving in odd pieces: the archive still passes the tool and extracts
// byte for byte. A read that fails midway fails the whole archive.
TEST_F(SevenZipTest, LargeInputInPiecesAndAFailingRead) {
  const std::string doc = RandomBytes(3 << 19, 41) + TextBytes(1 << 19, 42);  // 2 MiB, packs to over 1.5 MiB
  PieceStream in = {{PieceStreamRead}, &doc, 0, 4097, SIZE_MAX};
  StringOutput out;
  ASSERT_EQ(Write7z(&out, L"big.bin", &in.vt, doc.size()), SZ_OK);
  EXPECT_EQ(in.pos, doc.size());
  EXPECT_GT(out.bytes.size(), size_t{3} << 19);
  WriteFile(dir / "big.7z", out.bytes);
  RunResult t = RunTool({"7zz", "t", dir / "big.7z"});
  EXPECT_EQ(t.exitCode, 0) << t.output;
  bool ok = false;
  EXPECT_TRUE(Extract(dir / "big.7z", &ok) == doc);
  EXPECT_TRUE(ok);

  PieceStream failing = {{PieceStreamRead}, &doc, 0, 1 << 16, (1 << 20) + 5};
  StringOutput discarded;
  EXPECT_EQ(Write7z(&discarded, L"big.bin", &failing.vt, doc.size()), SZ_ERROR_READ);
}
