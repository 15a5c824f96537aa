#include "app/web/skyharbor/docformats/docalloc.h"

#include <sys/mman.h>

#include <algorithm>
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

CPageFaulter::CPageFaulter(void* block, size_t size) : m_block(static_cast<char*>(block)), m_size(size) {
  try {
    m_thread = std::thread([this] { Loop(); });
  } catch (...) {
  }
}

CPageFaulter::~CPageFaulter() {
  if (!m_thread.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_stop = true;
  }
  m_cv.notify_all();
  m_thread.join();
}

void CPageFaulter::Advance(size_t written) {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_written = written;
  }
  m_cv.notify_all();
}

void CPageFaulter::Loop() {
  constexpr uintptr_t kPage = 4096;
  const uintptr_t start = reinterpret_cast<uintptr_t>(m_block);
  for (size_t done = 0; done < m_size;) {
    {
      std::unique_lock<std::mutex> lock(m_lock);
      m_cv.wait(lock, [&] { return m_stop || done < m_written + kAhead; });
      if (m_stop) return;
    }
    const size_t to = std::min(m_size, done + kStep);
    // Whole pages around the range: their other bytes belong to the same
    // mapping, and populating changes no content.
    const uintptr_t from = (start + done) & ~(kPage - 1);
    const uintptr_t end = (start + to + kPage - 1) & ~(kPage - 1);
    if (madvise(reinterpret_cast<void*>(from), end - from, MADV_POPULATE_WRITE) != 0) return;
    done = to;
  }
}
