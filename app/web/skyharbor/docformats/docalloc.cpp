#include "app/web/skyharbor/docformats/docalloc.h"

#include <atomic>
#include <cstdlib>

namespace {

std::atomic<size_t> g_largest{0};

void Record(size_t size) {
  size_t seen = g_largest.load(std::memory_order_relaxed);
  while (size > seen && !g_largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
}

}  // namespace

void* DocAlloc(size_t size) {
  Record(size);
  return std::malloc(size ? size : 1);
}

void* DocRealloc(void* block, size_t size) {
  Record(size);
  return std::realloc(block, size ? size : 1);
}

size_t LargestDocAllocation() { return g_largest.load(std::memory_order_relaxed); }

void ResetLargestDocAllocation() { g_largest.store(0, std::memory_order_relaxed); }
