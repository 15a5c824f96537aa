// Heap blocks for documents read into memory (container payloads, decoded
// documents, archive entries).
//
// Every such block comes from here so that the largest single request can
// be observed: a damaged file must never make the readers allocate by a
// size it merely declares. Blocks are released with free (AesFileBuffer).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

void* DocAlloc(size_t size);                 // at least one byte; null on failure
void* DocRealloc(void* block, size_t size);  // null on failure, block kept
// The largest size requested since the last reset, across all threads.
size_t LargestDocAllocation();
void ResetLargestDocAllocation();

// Faults a fresh block's pages in, in order, on a thread of its own, while
// one writer fills the block from its start: the kernel clears each new page
// on that thread instead of in the writer's way (a tenth of decoding a large
// document). It keeps at most kAhead bytes ahead of what the writer
// reported, so a block sized by a lying header is not committed much past
// what was written. It never changes a byte of the block, and the block
// must stay where it is until the faulter is destroyed. Without the kernel's
// populate call, or without a thread, it does nothing.
class CPageFaulter {
 public:
  static constexpr size_t kAhead = size_t{8} << 20;
  static constexpr size_t kStep = size_t{2} << 20;

  CPageFaulter(void* block, size_t size);
  ~CPageFaulter();
  CPageFaulter(const CPageFaulter&) = delete;
  CPageFaulter& operator=(const CPageFaulter&) = delete;

  // The writer has filled the block's first `written` bytes.
  void Advance(size_t written);

 private:
  void Loop();

  char* const m_block;
  const size_t m_size;
  std::mutex m_lock;  // guards the two below
  std::condition_variable m_cv;
  size_t m_written = 0;
  bool m_stop = false;
  std::thread m_thread;
};
