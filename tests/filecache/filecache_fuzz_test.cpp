// Damaged cache.txt files: Load never crashes, never lists a name outside
// the files folder, never lists a name twice, and never deletes a file
// outside the files folder, whatever the bytes.
#include <random>

#include "filecache_fixture.h"

namespace filecache_test {
namespace {

const wchar_t* const kNames[] = {L"a", L"b", L"c", L"d"};

std::string Seed() {
  std::list<CacheEntry> entries;
  entries.push_back({L"a", L"u1", L"2024-01-01", 0});
  entries.push_back({L"../victim", L"u2", L"\U0001F600", 0});
  entries.push_back({L"b", L"u1", std::wstring(1500, L'x'), 0});  // crosses a 4096 boundary
  entries.push_back({L"c", L"\u5f20", L"", 0});
  entries.push_back({L"d", L"u3", L"t\r", 0});
  return EncodeCacheIndex(entries);
}

std::string Mutate(std::string bytes, std::mt19937& rng) {
  auto pick = [&](size_t n) { return n == 0 ? size_t{0} : std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  const int rounds = 1 + static_cast<int>(pick(8));
  for (int r = 0; r < rounds; ++r) {
    switch (pick(7)) {
      case 0:  // flip a byte
        if (!bytes.empty()) bytes[pick(bytes.size())] = static_cast<char>(pick(256));
        break;
      case 1:  // a line feed unit anywhere, aligned or not
        bytes.insert(pick(bytes.size() + 1), std::string("\n\0", 2));
        break;
      case 2:  // cut
        bytes.resize(pick(bytes.size() + 1));
        break;
      case 3:  // a lone surrogate or a NUL unit
        bytes.insert(pick(bytes.size() + 1), pick(2) ? std::string("\x00\xD8", 2) : std::string("\0\0", 2));
        break;
      case 4: {  // repeat a chunk
        const size_t from = pick(bytes.size() + 1);
        const size_t len = pick(bytes.size() - from + 1);
        bytes.insert(pick(bytes.size() + 1), bytes.substr(from, len));
        break;
      }
      case 5:  // a separator unit
        bytes.insert(pick(bytes.size() + 1), pick(2) ? std::string("/\0", 2) : std::string("\\\0", 2));
        break;
      default: {  // random garbage
        std::string junk(pick(64), '\0');
        for (char& ch : junk) ch = static_cast<char>(pick(256));
        bytes.insert(pick(bytes.size() + 1), junk);
        break;
      }
    }
  }
  return bytes;
}

TEST_F(FileCacheTest, FuzzedIndexNeverHurts) {
  std::mt19937 rng(20240501);
  const std::string seed = Seed();
  for (int iteration = 0; iteration < 1500; ++iteration) {
    SCOPED_TRACE(iteration);
    WriteBytes(m_base / "victim", "keep");
    for (const wchar_t* name : kNames) MakeFile(name, 10);
    const std::string bytes = iteration == 0 ? seed : Mutate(seed, rng);
    WriteBytes(IndexPath(), bytes);

    ASSERT_EQ(m_cache->Clear(FALSE), S_OK);
    const int budget = std::uniform_int_distribution<int>(0, 50)(rng);
    m_cache->SetMaxSize(budget);
    ASSERT_EQ(m_cache->Load(), S_OK);
    ASSERT_EQ(m_cache->SetPinnedFiles(L""), S_OK);  // evicts, as at every start

    std::list<CacheEntry> entries;
    uint64_t used = 0;
    Impl()->Snapshot(&entries, &used);
    std::set<std::wstring> names;
    uint64_t sum = 0;
    for (const CacheEntry& entry : entries) {
      EXPECT_TRUE(IsPlainCacheName(entry.filename)) << WideToUtf8(entry.filename);
      EXPECT_TRUE(names.insert(entry.filename).second) << WideToUtf8(entry.filename);
      EXPECT_TRUE(HasFile(entry.filename)) << WideToUtf8(entry.filename);
      sum += entry.size;
    }
    EXPECT_EQ(used, sum);
    // The most recently used entry is kept even alone over the budget.
    EXPECT_TRUE(used <= static_cast<uint64_t>(budget) || entries.size() == 1) << used << " " << budget;
    ASSERT_EQ(ReadBytes(m_base / "victim"), "keep");
    if (iteration == 0 && budget >= 40) {
      EXPECT_EQ(entries.size(), 4u);
    }
    // Whatever was loaded can be written and read back the same.
    ASSERT_EQ(m_cache->Save(), S_OK);
    ASSERT_EQ(m_cache->Clear(FALSE), S_OK);
    m_cache->SetMaxSize(1 << 20);
    ASSERT_EQ(m_cache->Load(), S_OK);
    std::list<CacheEntry> reloaded = Entries();
    ASSERT_EQ(reloaded.size(), entries.size());
    for (auto a = entries.begin(), b = reloaded.begin(); a != entries.end(); ++a, ++b) {
      EXPECT_EQ(a->filename, b->filename);
      EXPECT_EQ(a->username, b->username);
      EXPECT_EQ(a->lastmodified, b->lastmodified);
    }
  }
}

}  // namespace
}  // namespace filecache_test
