#include "app/web/skyharbor/docformats/docalloc.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace {

std::atomic<size_t> g_largest{0};

void Record(size_t size) {
  size_t seen = g_largest.load(std::memory_order_relaxed);
  while (size > seen && !g_largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
}

// Documents are written once from end to end (decrypted, decoded) and read
// once: on 2 MiB pages a block faults in with a 512th of the page faults.
// Only the whole 2 MiB pages inside the block are marked.
void* OnHugePages(void* block, size_t size) {
  constexpr uintptr_t kHugePage = uintptr_t{1} << 21;
  if (block && size >= 2 * kHugePage) {
    const uintptr_t from = (reinterpret_cast<uintptr_t>(block) + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t to = (reinterpret_cast<uintptr_t>(block) + size) & ~(kHugePage - 1);
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
  }
  return block;
}

}  // namespace

void* DocAlloc(size_t size) {
  Record(size);
  return OnHugePages(std::malloc(size ? size : 1), size);
}

void* DocRealloc(void* block, size_t size) {
  Record(size);
  return OnHugePages(std::realloc(block, size ? size : 1), size);
}

size_t LargestDocAllocation() { return g_largest.load(std::memory_order_relaxed); }

void ResetLargestDocAllocation() { g_largest.store(0, std::memory_order_relaxed); }
