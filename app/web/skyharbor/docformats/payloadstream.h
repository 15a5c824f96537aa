// A container's payload, decrypted, for a reader that takes it in order
// (a decoder) while a second thread reads, hashes and decrypts the chunks
// ahead of it: decoding starts at once, the digest costs the reader no
// time, and the payload is never held whole.
//
// The digest covers every payload byte, so it is known only at Finish:
// whatever the reader made of the bytes counts only once Finish answered
// AESFILE_S_OK. One thread calls a stream's methods; the helper thread is
// its own business and ends by Finish or the destructor.
// Memory: at most kSlots chunks of kChunk bytes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "app/web/skyharbor/docformats/aesfile.h"
#include "app/web/skyharbor/docformats/docfile.h"
#include "skyhaven/md5.h"

// What a reader of a decrypted payload sees.
class IPayloadSource {
 public:
  // The document's length N (the payload past it is padding).
  virtual uint64_t Length() const = 0;
  // Document bytes [offset, offset + length), decrypted on the caller's
  // thread; false past N or on a read failure.
  virtual bool ReadAt(uint64_t offset, BYTE* out, size_t length) = 0;
  // The next decrypted piece of the payload, in order from its start (the
  // last piece may run into the padding past N); valid until the next
  // call. False once every piece was handed over, or on a read failure.
  virtual bool Next(const BYTE** data, size_t* length) = 0;

 protected:
  ~IPayloadSource() = default;
};

class CPayloadStream final : public IPayloadSource {
 public:
  static constexpr size_t kChunk = size_t{1} << 18;  // a multiple of 16
  static constexpr size_t kSlots = 8;

  // `file` is an open container whose header `h` agreed with its length;
  // it must outlive the stream. `ks` is the decryption schedule (copied,
  // wiped at the end).
  CPayloadStream(const CDocReadFile& file, const ContainerHeader& h, const CAesFile::KeySchedule& ks);
  ~CPayloadStream();
  CPayloadStream(const CPayloadStream&) = delete;
  CPayloadStream& operator=(const CPayloadStream&) = delete;

  uint64_t Length() const override { return m_h.dwFileSize; }
  bool ReadAt(uint64_t offset, BYTE* out, size_t length) override;
  bool Next(const BYTE** data, size_t* length) override;

  // Reads and hashes what the reader left, then: AESFILE_S_OK when the
  // digest held, AESFILE_S_NOTCONTAINER when it differs, AESFILE_E_ERROR
  // on a short read.
  int Finish();

 private:
  size_t ChunkCount() const { return (m_h.dwBufSize + kChunk - 1) / kChunk; }
  BYTE* Slot(size_t chunk) const { return m_slots.get() + chunk % m_nSlots * m_nStride; }
  // Reads, hashes and (unless `hashOnly`) decrypts chunk `index` into `slot`.
  bool Produce(size_t index, BYTE* slot, bool hashOnly);
  void ProducerLoop();
  void Stop();

  const CDocReadFile& m_file;
  const ContainerHeader m_h;
  CAesFile::KeySchedule m_ks;
  // A short payload gets slots of its own size: no reader allocates much
  // more than the file it reads.
  const size_t m_nStride;  // bytes per slot
  const size_t m_nSlots;
  AesFileBuffer m_slots;
  CMD5 m_md5;             // the producer's while it runs

  // Consumer side.
  size_t m_nNext = 0;         // chunks handed over so far
  bool m_bThreaded = false;   // else chunks are made on the caller's thread

  std::mutex m_lock;  // guards the five below
  std::condition_variable m_cv;
  size_t m_nProduced = 0;   // chunks ready (decrypted) or hashed
  size_t m_nReleased = 0;   // chunks the consumer is done with
  bool m_bFailed = false;   // a read failed
  bool m_bHashOnly = false; // the consumer is done: hash the rest only
  bool m_bAbort = false;
  std::thread m_producer;
};
