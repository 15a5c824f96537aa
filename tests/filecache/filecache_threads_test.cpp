// Add, Lookup and RemoveByUser from several threads at once. After every
// step of all threads the index must agree with the files: the same names,
// the recorded sizes, the byte count, the budget and the saved cache.txt.
#include <atomic>
#include <barrier>
#include <random>
#include <thread>

#include "filecache_fixture.h"

namespace filecache_test {
namespace {

constexpr int kThreads = 4;
constexpr int kSteps = 150;
constexpr int kBudget = 100;
constexpr int kFilesPerThread = 4;
const wchar_t* const kUsers[] = {L"u0", L"u1", L"u2"};

std::wstring FileName(int thread, int n) { return L"t" + std::to_wstring(thread) + L"_f" + std::to_wstring(n); }

TEST_F(FileCacheTest, ConcurrentAddLookupRemoveByUser) {
  m_cache->SetMaxSize(kBudget);
  std::atomic<int> failures{0};
  std::atomic<int> hits{0};

  auto check = [&]() noexcept {
    std::list<CacheEntry> entries;
    uint64_t used = 0;
    Impl()->Snapshot(&entries, &used);
    std::set<std::wstring> names;
    uint64_t sum = 0;
    bool ok = true;
    for (const CacheEntry& entry : entries) {
      ok &= names.insert(entry.filename).second;
      std::error_code ec;
      ok &= fs::file_size(CachedPath(entry.filename), ec) == entry.size && !ec;
      sum += entry.size;
    }
    ok &= used == sum && used <= static_cast<uint64_t>(kBudget);
    ok &= names == FilesOnDisk();
    ok &= ReadBytes(IndexPath()) == EncodeCacheIndex(entries);
    EXPECT_TRUE(ok) << "index and files disagree";
    if (!ok) ++failures;
  };
  std::barrier step(kThreads, check);

  auto worker = [&](int thread) {
    std::mt19937 rng(1000 + thread);
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    for (int i = 0; i < kSteps && failures == 0; ++i) {
      const int what = pick(10);
      if (what < 5) {
        const std::wstring name = FileName(thread, pick(kFilesPerThread));
        WriteBytes(CachedPath(name), std::string(1 + pick(40), 'x'));
        m_cache->Add(name.c_str(), kUsers[pick(3)], pick(2) ? L"s1" : L"s2");
      } else if (what < 9) {
        const std::wstring name = FileName(pick(kThreads), pick(kFilesPerThread));
        if (m_cache->Lookup(name.c_str(), pick(2) ? L"s1" : L"s2") == S_OK) ++hits;
      } else {
        m_cache->RemoveByUser(kUsers[pick(3)]);
      }
      step.arrive_and_wait();
    }
    step.arrive_and_drop();
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_GT(hits, 0);  // the mix really exercised hits, not only misses
}

}  // namespace
}  // namespace filecache_test
