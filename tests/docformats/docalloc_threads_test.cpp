// The page faulter that clears a decoded document's pages beside the
// decoder: it keeps its distance ahead of the writer and never changes a
// byte. Residency is read from the kernel (mincore).
#include "app/web/skyharbor/docformats/docalloc.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace {

bool Resident(const char* block, size_t offset) {
  const uintptr_t page = reinterpret_cast<uintptr_t>(block + offset) & ~uintptr_t{4095};
  unsigned char v = 0;
  return mincore(reinterpret_cast<void*>(page), 4096, &v) == 0 && (v & 1);
}

// Polls for up to five seconds.
bool BecomesResident(const char* block, size_t offset) {
  for (int i = 0; i < 5000 && !Resident(block, offset); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return Resident(block, offset);
}

}  // namespace

TEST(PageFaulterTest, FaultsAheadOfTheWriterAndKeepsEveryByte) {
  const size_t size = 4 * CPageFaulter::kAhead;
  void* mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  char* block = static_cast<char*>(mem);
  // What the writer has written already (its pages are in).
  const size_t written = CPageFaulter::kAhead / 2 + 123;
  for (size_t i = 0; i < written; ++i) block[i] = static_cast<char>(i * 7 + 1);
  {
    CPageFaulter faulter(block, size);
    faulter.Advance(0);
    ASSERT_TRUE(BecomesResident(block, CPageFaulter::kAhead - 1));
    // No further than its distance ahead of the writer (a huge page at the
    // edge may reach one step beyond), given time to overrun it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(Resident(block, CPageFaulter::kAhead + 2 * CPageFaulter::kStep));
    faulter.Advance(size);
    EXPECT_TRUE(BecomesResident(block, size - 1));
  }
  bool same = true;
  for (size_t i = 0; i < written; ++i) same = same && block[i] == static_cast<char>(i * 7 + 1);
  EXPECT_TRUE(same);
  bool zero = true;
  for (size_t i = written; i < size; ++i) zero = zero && block[i] == 0;
  EXPECT_TRUE(zero);
  munmap(mem, size);
}
