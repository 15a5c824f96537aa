// cache.txt byte for byte: bytes written by Python or by hand, read by
// Load and written back by Save.
#include "filecache_fixture.h"

namespace filecache_test {
namespace {

// UTF-16LE of ASCII text, by hand.
std::string Ascii16(const std::string& text) {
  std::string bytes;
  for (char c : text) {
    bytes += c;
    bytes += '\0';
  }
  return bytes;
}

// The golden index: an MD5-named file, CJK and a character beyond the BMP,
// an empty stamp and a carriage return that belongs to the user name.
TEST_F(FileCacheTest, GoldenIndexLoadsAndSavesByteForByte) {
  const fs::path golden = m_base / "golden.bin";
  RunPython(
      "entries = [('9e107d9d372bb6826bd81d3542a419d6', '2024-05-01 10:00:00', 'alice'),\n"
      "           ('\\u6587\\u4ef6.7z', 'Fri \\U0001F600', '\\u5f20\\u4e09'),\n"
      "           ('b', '', 'bob\\r')]\n"
      "data = ''.join(f + '\\n' + m + '\\n' + u + '\\n' for f, m, u in entries).encode('utf-16-le')\n"
      "open('" + golden.string() + "', 'wb').write(data)\n",
      m_base);
  const std::string bytes = ReadBytes(golden);
  ASSERT_FALSE(bytes.empty());

  MakeFile(L"9e107d9d372bb6826bd81d3542a419d6", 10);
  MakeFile(L"\u6587\u4ef6.7z", 20);
  MakeFile(L"b", 30);
  WriteBytes(IndexPath(), bytes);

  ASSERT_EQ(m_cache->Load(), S_OK);
  const std::list<CacheEntry> entries = Entries();
  ASSERT_EQ(entries.size(), 3u);
  auto it = entries.begin();
  EXPECT_EQ(it->filename, L"9e107d9d372bb6826bd81d3542a419d6");
  EXPECT_EQ(it->lastmodified, L"2024-05-01 10:00:00");
  EXPECT_EQ(it->username, L"alice");
  EXPECT_EQ(it->size, 10u);
  ++it;
  EXPECT_EQ(it->filename, L"\u6587\u4ef6.7z");
  EXPECT_EQ(it->lastmodified, L"Fri \U0001F600");
  EXPECT_EQ(it->username, L"\u5f20\u4e09");
  ++it;
  EXPECT_EQ(it->lastmodified, L"");
  EXPECT_EQ(it->username, L"bob\r");
  EXPECT_EQ(Used(), 60u);

  fs::remove(IndexPath());
  ASSERT_EQ(m_cache->Save(), S_OK);
  EXPECT_EQ(ReadBytes(IndexPath()), bytes);

  // The same index built by Adds, least recently used first.
  ASSERT_EQ(m_cache->Clear(FALSE), S_OK);
  ASSERT_EQ(m_cache->Add(L"b", L"bob\r", L""), S_OK);
  ASSERT_EQ(m_cache->Add(L"\u6587\u4ef6.7z", L"\u5f20\u4e09", L"Fri \U0001F600"), S_OK);
  ASSERT_EQ(m_cache->Add(L"9e107d9d372bb6826bd81d3542a419d6", L"alice", L"2024-05-01 10:00:00"), S_OK);
  EXPECT_EQ(ReadBytes(IndexPath()), bytes);
}

TEST_F(FileCacheTest, HandWrittenIndexAndEmptyIndex) {
  MakeFile(L"a", 1);
  ASSERT_EQ(m_cache->Add(L"a", L"u", L"1"), S_OK);
  EXPECT_EQ(ReadBytes(IndexPath()), std::string("a\0\n\0" "1\0\n\0" "u\0\n\0", 12));
  ASSERT_EQ(m_cache->Clear(TRUE), S_OK);
  ASSERT_TRUE(fs::exists(IndexPath()));
  EXPECT_EQ(fs::file_size(IndexPath()), 0u);
}

// Load reads 4096-byte pieces: a surrogate pair placed on every position
// around the first boundary, including split across it, comes out whole.
TEST_F(FileCacheTest, CharacterBeyondBmpAcrossReadBoundary) {
  MakeFile(L"f1", 3);
  MakeFile(L"f2", 4);
  const std::string pair("\x3D\xD8\x00\xDE", 4);  // U+1F600 as D83D DE00
  // "f1\n" takes 6 bytes; the pair starts at 6 + 2k.
  for (size_t k = 2040; k <= 2048; ++k) {
    SCOPED_TRACE(6 + 2 * k);
    const std::string bytes = Ascii16("f1\n") + Ascii16(std::string(k, 'x')) + pair + Ascii16("y\nu\n") +
                              Ascii16("f2\nt\nv\n");
    WriteBytes(IndexPath(), bytes);
    ASSERT_EQ(m_cache->Clear(FALSE), S_OK);
    ASSERT_EQ(m_cache->Load(), S_OK);
    const std::list<CacheEntry> entries = Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_TRUE(entries.front().lastmodified == std::wstring(k, L'x') + L"\U0001F600y");
    EXPECT_EQ(entries.front().username, L"u");
    EXPECT_EQ(entries.back().filename, L"f2");
    ASSERT_EQ(m_cache->Save(), S_OK);
    EXPECT_TRUE(ReadBytes(IndexPath()) == bytes);
  }
}

TEST_F(FileCacheTest, IncompleteTrailingGroupsAreIgnored) {
  MakeFile(L"a", 5);
  MakeFile(L"x", 5);
  const std::string whole = Ascii16("a\nt\nu\n");
  const struct {
    const char* what;
    std::string tail;
  } cases[] = {
      {"nothing", ""},
      {"one line", Ascii16("x\n")},
      {"two lines", Ascii16("x\nt\n")},
      {"third line without line feed", Ascii16("x\nt\nu")},
      {"odd last byte", Ascii16("x\nt\nu") + std::string(1, '\n')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteBytes(IndexPath(), whole + c.tail);
    ASSERT_EQ(m_cache->Clear(FALSE), S_OK);
    ASSERT_EQ(m_cache->Load(), S_OK);
    EXPECT_EQ(Names(), std::vector<std::wstring>{L"a"});
  }
}

// Pieces of any size, even single bytes that split code units, give the
// same entries as the whole file at once.
TEST(CacheIndexReaderTest, PieceSizeDoesNotMatter) {
  std::list<CacheEntry> entries;
  entries.push_back({.filename = L"n\u00e9", .username = L"\U0001F600", .lastmodified = L"\u4e2d"});
  entries.push_back({.filename = L"b", .username = L"c\r", .lastmodified = L""});
  const std::string bytes = EncodeCacheIndex(entries) + Ascii16("z\n");
  for (size_t piece : {size_t{1}, size_t{3}, bytes.size()}) {
    SCOPED_TRACE(piece);
    std::vector<CacheEntry> got;
    CacheIndexReader reader([&](CacheEntry&& e) { got.push_back(std::move(e)); });
    for (size_t i = 0; i < bytes.size(); i += piece) reader.Feed(std::string_view(bytes).substr(i, piece));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].filename, L"n\u00e9");
    EXPECT_EQ(got[0].lastmodified, L"\u4e2d");
    EXPECT_EQ(got[0].username, L"\U0001F600");
    EXPECT_EQ(got[1].username, L"c\r");
  }
}

}  // namespace
}  // namespace filecache_test
