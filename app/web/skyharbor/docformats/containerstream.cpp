#include "app/web/skyharbor/docformats/containerstream.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

// Files this long or longer are refused whole, as by the file check.
constexpr uint64_t kTooLong = 0xFFFFFFFFu;

}  // namespace

CContainerStream::CContainerStream() : m_header{} {}

CContainerStream::~CContainerStream() { StopHasher(true); }

void CContainerStream::Restart() {
  StopHasher(true);
  m_md5.Init();
  m_nTotal = 0;
  m_bHashing = true;
  m_nFill = 0;
  m_nFilled = 0;
  m_nQueued = 0;
  m_nNext = 0;
}

void CContainerStream::Update(const void* data, size_t length) {
  const BYTE* p = static_cast<const BYTE*>(data);
  if (m_nTotal < AESFILE_HEADER_SIZE) {
    const size_t n = std::min<size_t>(length, AESFILE_HEADER_SIZE - m_nTotal);
    std::memcpy(m_header + m_nTotal, p, n);
    m_nTotal += n;
    p += n;
    length -= n;
    ContainerHeader h;
    if (m_nTotal == AESFILE_HEADER_SIZE && ReadContainerHeader(m_header, &h) != AESFILE_S_OK) m_bHashing = false;
  }
  m_nTotal += length;
  if (!m_bHashing || m_nTotal >= kTooLong) {
    m_bHashing = false;
    return;
  }
  while (length > 0) {
    if (!m_blocks[m_nFill]) m_blocks[m_nFill].reset(new BYTE[kBlockSize]);
    const size_t n = std::min(length, kBlockSize - m_nFilled);
    std::memcpy(m_blocks[m_nFill].get() + m_nFilled, p, n);
    m_nFilled += n;
    p += n;
    length -= n;
    if (m_nFilled == kBlockSize) QueueFilledBlock();
  }
}

void CContainerStream::TakeBlock(std::unique_ptr<BYTE[]>* block, size_t length, size_t capacity) {
  // Only payload is taken: the header is read from the bytes.
  if (capacity != kBlockSize || length == 0 || length > kBlockSize || m_nTotal < AESFILE_HEADER_SIZE ||
      !m_bHashing) {
    Update(block->get(), length);
    return;
  }
  m_nTotal += length;
  if (m_nTotal >= kTooLong) {
    m_bHashing = false;
    return;
  }
  // A block that Update began goes to the hasher as it is, ahead of this
  // one (blocks need not be full).
  if (m_nFilled > 0) QueueFilledBlock();
  // The block being filled is neither queued nor hashed: its buffer is free.
  std::swap(m_blocks[m_nFill], *block);
  m_nFilled = length;
  QueueFilledBlock();
}

int CContainerStream::Finish(uint64_t* length) {
  if (length) *length = m_nTotal;
  if (m_bHashing && m_nFilled > 0) QueueFilledBlock();
  StopHasher(false);
  BYTE digest[_def_AESFILE_MD5LEN];
  m_md5.Final(digest);
  if (m_nTotal >= kTooLong) return AESFILE_E_ERROR;
  if (m_nTotal < AESFILE_HEADER_SIZE) return AESFILE_S_NOTCONTAINER;
  ContainerHeader h;
  const int nResult = ReadContainerHeader(m_header, &h);
  if (nResult != AESFILE_S_OK) return nResult;
  if (!ContainerSizesAgree(h, m_nTotal)) return AESFILE_S_NOTCONTAINER;
  return std::memcmp(digest, h.digest, sizeof(digest)) == 0 ? AESFILE_S_OK : AESFILE_S_NOTCONTAINER;
}

void CContainerStream::HashBlock(const BYTE* data, size_t length) { m_md5.Update(data, length); }

// Hands the block being filled to the hasher and waits, when every block
// is queued, until the oldest is done.
void CContainerStream::QueueFilledBlock() {
  m_lengths[m_nFill] = m_nFilled;
  if (m_bInline) {
    HashBlock(m_blocks[m_nFill].get(), m_nFilled);
    m_nFilled = 0;
    return;
  }
  if (!m_hasher.joinable()) {
    m_bStop = m_bAbort = false;
    try {
      m_hasher = std::thread([this] { HasherLoop(); });
    } catch (...) {
      m_bInline = true;
      HashBlock(m_blocks[m_nFill].get(), m_nFilled);
      m_nFilled = 0;
      return;
    }
  }
  std::unique_lock<std::mutex> lock(m_lock);
  ++m_nQueued;
  m_cv.notify_all();
  m_nFill = (m_nFill + 1) % kBlocks;
  m_nFilled = 0;
  m_cv.wait(lock, [this] { return m_nQueued < kBlocks; });
}

void CContainerStream::HasherLoop() {
  std::unique_lock<std::mutex> lock(m_lock);
  for (;;) {
    m_cv.wait(lock, [this] { return m_bAbort || m_nQueued > 0 || m_bStop; });
    if (m_bAbort || m_nQueued == 0) return;
    const size_t index = m_nNext;
    lock.unlock();
    HashBlock(m_blocks[index].get(), m_lengths[index]);
    lock.lock();
    m_nNext = (m_nNext + 1) % kBlocks;
    --m_nQueued;
    m_cv.notify_all();
  }
}

void CContainerStream::StopHasher(bool abort) {
  if (!m_hasher.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    (abort ? m_bAbort : m_bStop) = true;
  }
  m_cv.notify_all();
  m_hasher.join();
}
