/*
 * Turns a container's encrypted payload into ordered plaintext pieces through a small ring of
 * slots. A producer thread fills the slots while Next hands them out, and each Next call gives
 * back the slot of the previous piece. The counters and flags under m_lock, signalled through
 * m_cv, keep the two sides apart. If no thread can be started, Next and Finish make the chunks
 * themselves. ReadAt bypasses the ring, and Finish hashes whatever is left before it compares the
 * digest.
 */
#include "app/web/skyharbor/docformats/payloadstream.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "app/web/skyharbor/docformats/docalloc.h"

CPayloadStream::CPayloadStream(const CDocReadFile& file, const ContainerHeader& h, const CAesFile::KeySchedule& ks)
    : m_file(file),
      m_h(h),
      m_ks(ks),
      m_nStride(std::min<size_t>(kChunk, h.dwBufSize)),
      m_nSlots(std::min(kSlots, ChunkCount())),
      m_slots(static_cast<BYTE*>(DocAlloc(m_nSlots * m_nStride))) {
  if (!m_slots) {
    m_bFailed = true;
    return;
  }
  // The producer starts at once, so the first chunks are ready by the time
  // the reader has looked at the archive's headers.
  try {
    m_producer = std::thread([this] { ProducerLoop(); });
    m_bThreaded = true;
  } catch (...) {
    m_bThreaded = false;
  }
}

CPayloadStream::~CPayloadStream() {
  // The producer writes the slots and reads m_ks, so it has to be joined before either is wiped.
  Stop();
  if (m_slots) explicit_bzero(m_slots.get(), m_nSlots * m_nStride);
  explicit_bzero(&m_ks, sizeof(m_ks));
}

bool CPayloadStream::Produce(size_t index, BYTE* slot, bool hashOnly) {
  const size_t offset = index * kChunk;
  // Only the last chunk can be shorter: a 600000-byte payload gives 262144, 262144 and 75712.
  const size_t length = std::min<size_t>(kChunk, m_h.dwBufSize - offset);
  if (!m_file.ReadAt(AESFILE_HEADER_SIZE + offset, slot, length)) return false;
  // The digest is over the encrypted bytes, so hashing comes before the in-place decryption, and
  // chunks must be produced in index order.
  m_md5.Update(slot, length);
  if (!hashOnly) CAesFile::DecryptBlocks(m_ks, slot, slot, length / 16);
  return true;
}

void CPayloadStream::ProducerLoop() {
  const size_t count = ChunkCount();
  for (size_t i = 0; i < count; ++i) {
    bool hashOnly = false;
    {
      std::unique_lock<std::mutex> lock(m_lock);
      // The subtraction cannot wrap: m_nReleased never passes m_nNext, which never passes the
      // chunks produced.
      m_cv.wait(lock, [&] { return m_bAbort || m_bHashOnly || i - m_nReleased < m_nSlots; });
      if (m_bAbort) return;
      hashOnly = m_bHashOnly;
    }
    // Its slot is free: the reader released chunk i - kSlots, or is
    // done with every slot.
    const bool ok = Produce(i, Slot(i), hashOnly);
    std::lock_guard<std::mutex> lock(m_lock);
    if (!ok) {
      m_bFailed = true;
      m_cv.notify_all();
      return;
    }
    m_nProduced = i + 1;
    m_cv.notify_all();
  }
}

bool CPayloadStream::ReadAt(uint64_t offset, BYTE* out, size_t length) {
  if (!m_slots || offset > m_h.dwFileSize || length > m_h.dwFileSize - offset) return false;
  // ECB: any whole blocks decrypt on their own. The padded payload holds
  // the block that the document's last byte lies in.
  const uint64_t from = offset & ~uint64_t{15};
  // For offset 20 and length 10, from is 16 and to is 32: one block is read and the copy starts at
  // its byte 4.
  const uint64_t to = (offset + length + 15) & ~uint64_t{15};
  std::vector<BYTE> blocks(static_cast<size_t>(to - from));
  bool ok = blocks.empty() || m_file.ReadAt(AESFILE_HEADER_SIZE + from, blocks.data(), blocks.size());
  if (ok && length) {
    CAesFile::DecryptBlocks(m_ks, blocks.data(), blocks.data(), blocks.size() / 16);
    std::memcpy(out, blocks.data() + (offset - from), length);
  }
  if (!blocks.empty()) explicit_bzero(blocks.data(), blocks.size());
  return ok;
}

bool CPayloadStream::Next(const BYTE** data, size_t* length) {
  const size_t count = ChunkCount();
  if (!m_slots) return false;
  if (!m_bThreaded) {
    if (m_nNext >= count || !Produce(m_nNext, m_slots.get(), false)) return false;
    *data = m_slots.get();
  } else {
    std::unique_lock<std::mutex> lock(m_lock);
    m_nReleased = m_nNext;  // the piece handed over last
    m_cv.notify_all();
    if (m_nNext >= count) return false;
    m_cv.wait(lock, [&] { return m_nProduced > m_nNext || m_bFailed; });
    // Tests the count, not m_bFailed, so chunks finished before a failed read are still handed
    // over.
    if (m_nProduced <= m_nNext) return false;
    *data = Slot(m_nNext);
  }
  *length = std::min<size_t>(kChunk, m_h.dwBufSize - m_nNext * kChunk);
  ++m_nNext;
  return true;
}

int CPayloadStream::Finish() {
  if (!m_slots) return AESFILE_E_ERROR;
  const size_t count = ChunkCount();
  bool ok = true;
  if (m_bThreaded) {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_bHashOnly = true;
      m_nReleased = m_nNext;
    }
    m_cv.notify_all();
    if (m_producer.joinable()) m_producer.join();
    // After the join these fields and m_md5 can be used without the lock.
    ok = !m_bFailed && m_nProduced == count;
  } else {
    // Without a thread the chunks handed over were hashed as they went.
    for (size_t i = m_nNext; ok && i < count; ++i) ok = Produce(i, m_slots.get(), true);
  }
  if (!ok) return AESFILE_E_ERROR;
  BYTE digest[_def_AESFILE_MD5LEN];
  m_md5.Final(digest);
  return std::memcmp(digest, m_h.digest, sizeof(digest)) == 0 ? AESFILE_S_OK : AESFILE_S_NOTCONTAINER;
}

void CPayloadStream::Stop() {
  if (!m_producer.joinable()) return;
  {
    // Setting the flag under the lock keeps the producer from missing the wake-up between its test
    // and its wait.
    std::lock_guard<std::mutex> lock(m_lock);
    m_bAbort = true;
  }
  m_cv.notify_all();
  m_producer.join();
}
