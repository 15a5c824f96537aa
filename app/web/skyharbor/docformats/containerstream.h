// Checks a container while its bytes arrive (a download), so that its
// digest needs no second read of the file. The payload's MD5 runs on a
// thread of its own, fed in blocks, so that hashing overlaps the transfer
// instead of following it.
//
// One thread at a time calls a stream's methods; the hashing thread is
// its own business and ends by Restart, Finish or the destructor.
// Memory: at most kBlocks blocks of kBlockSize bytes while hashing runs.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "app/web/skyharbor/docformats/aesfile.h"
#include "skyhaven/md5.h"

class CContainerStream {
 public:
  static constexpr size_t kBlockSize = size_t{1} << 20;
  static constexpr size_t kBlocks = 4;

  CContainerStream();
  ~CContainerStream();
  CContainerStream(const CContainerStream&) = delete;
  CContainerStream& operator=(const CContainerStream&) = delete;

  // Forgets every byte given so far: the file starts again from empty.
  void Restart();
  // The file's next bytes, in order.
  void Update(const void* data, size_t length);
  // The same for the first `length` bytes of *block, a buffer of `capacity`
  // bytes: taken without a copy when it can be hashed as one of ours,
  // leaving in *block a free buffer of the same capacity or null; else
  // copied as by Update, leaving *block as it was.
  void TakeBlock(std::unique_ptr<BYTE[]>* block, size_t length, size_t capacity);
  // What CAesFile::CheckEncodedFile answers for a file of exactly the bytes
  // given since the last Restart: 0, 1, -1 or AESFILE_E_VERSION. Stores
  // their count in *length when given. Call Restart before new bytes.
  int Finish(uint64_t* length = nullptr);

 private:
  void HashBlock(const BYTE* data, size_t length);  // on the caller's thread
  void QueueFilledBlock();
  // Ends the hasher: after the queued blocks, or at once when `abort`.
  void StopHasher(bool abort);
  void HasherLoop();

  BYTE m_header[AESFILE_HEADER_SIZE];
  uint64_t m_nTotal = 0;
  bool m_bHashing = true;  // false once the header shows it is no container of ours

  CMD5 m_md5;  // the hasher thread's while it runs
  std::unique_ptr<BYTE[]> m_blocks[kBlocks];
  size_t m_lengths[kBlocks] = {};
  size_t m_nFill = 0;  // block being filled
  size_t m_nFilled = 0;  // its bytes so far

  std::mutex m_lock;  // guards the four below
  std::condition_variable m_cv;
  size_t m_nQueued = 0;  // full blocks before m_nFill (cyclically), oldest first
  size_t m_nNext = 0;    // the oldest of them
  bool m_bStop = false;  // the hasher ends once the queue is empty
  bool m_bAbort = false;  // the hasher ends at once
  std::thread m_hasher;
  bool m_bInline = false;  // no thread could be made: hash on the caller's
};
