/*
 * Packs one document into a 7z archive that holds a single file as one LZMA stream, either on disk
 * or in a growing memory block. The Compress functions pair an input stream with an output and
 * hand both to Write7z, which pulls blocks through the encoder and appends what comes out. The
 * packed size is known only when encoding ends, so a placeholder start header goes out first, then
 * the stream, then the header, and the start header is filled in last. The order of the header's
 * fields has to match ParseSingleLzmaHeader in the reader; Extract7zStreamToBuffer answers
 * kNotArchive for any other shape.
 */
#include "app/web/skyharbor/docformats/sevenzwriter.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <zlib.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "app/web/skyharbor/docformats/docfile.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace {

const Byte kSignature[6] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
// lc 3, lp 0, pb 2 and a 16 MiB dictionary.
constexpr size_t kLzmaPropsSize = 5;
// The first byte is (pb * 5 + lp) * 9 + lc = (2 * 5 + 0) * 9 + 3 = 93 = 0x5D; the other four are
// the dictionary size, little-endian. They must agree with Lzma7zEncoderOptions, which Create
// checks.
const Byte kLzmaProps[kLzmaPropsSize] = {0x5D, 0x00, 0x00, 0x00, 0x01};
// Steps the document is fed to the encoder in, and its output collected in.
constexpr size_t kStreamBuffer = size_t{1} << 20;
// The most the header needs besides the name's code units and terminator.
constexpr size_t kHeaderOverhead = 80;

// 100 ns units between 1601-01-01 and 1970-01-01.
constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ull;

// Times before 1601 have no representation and become 0. Times between 1601 and 1970 have negative
// units; the unsigned addition wraps round to the right value. One second after 1970 gives
// 116444736010000000.
uint64_t ToFileTime(int64_t seconds, int64_t nanoseconds) {
  int64_t units = seconds * 10000000 + nanoseconds / 100;
  if (units < -static_cast<int64_t>(kFileTimeUnixEpoch)) return 0;
  return kFileTimeUnixEpoch + static_cast<uint64_t>(units);
}

// EncoderAlloc takes a single size, so a product that would wrap round to a small block is refused
// here.
void* LzmaAlloc(void* opaque, size_t nmemb, size_t size) {
  if (size != 0 && nmemb > SIZE_MAX / size) return nullptr;
  return EncoderAlloc(opaque, nmemb * size);
}

void LzmaFree(void* opaque, void* address) { EncoderFree(opaque, address); }

// The stream keeps a pointer to this table and uses it again in lzma_end, so it must outlive every
// encoder.
const lzma_allocator g_encoderAlloc = {LzmaAlloc, LzmaFree, nullptr};

// For codes that are already known to be failures: LZMA_OK would come out as SZ_ERROR_FAIL.
SRes FromLzmaError(lzma_ret ret) {
  switch (ret) {
    case LZMA_MEM_ERROR:
      return SZ_ERROR_MEM;
    case LZMA_OPTIONS_ERROR:
    case LZMA_PROG_ERROR:
      return SZ_ERROR_PARAM;
    default:
      return SZ_ERROR_FAIL;
  }
}

// The encoder of one archive: a raw LZMA1 stream without end marker.
class CLzmaStreamEncoder {
 public:
  CLzmaStreamEncoder() = default;
  // Also correct after a Create that failed halfway: lzma_end accepts a stream that was only
  // initialised, and free accepts null.
  ~CLzmaStreamEncoder() {
    lzma_end(&m_stream);
    std::free(m_in);
    std::free(m_out);
  }
  // A copy would free the same buffers and end the same encoder state a second time.
  CLzmaStreamEncoder(const CLzmaStreamEncoder&) = delete;
  CLzmaStreamEncoder& operator=(const CLzmaStreamEncoder&) = delete;

  // SZ_OK, SZ_ERROR_MEM, or SZ_ERROR_PARAM when the settings would not give
  // the stream the header's five property bytes describe.
  SRes Create() {
    m_options = Lzma7zEncoderOptions();
    lzma_filter props = {LZMA_FILTER_LZMA1, &m_options};
    Byte written[kLzmaPropsSize];
    // The header is written from kLzmaProps, not from the options, so a mismatch would yield an
    // archive that decodes wrongly. Changing lc, lp, pb or the dictionary size in one place only
    // therefore fails here, before any output.
    if (lzma_properties_encode(&props, written) != LZMA_OK || std::memcmp(written, kLzmaProps, kLzmaPropsSize) != 0) {
      return SZ_ERROR_PARAM;
    }
    m_in = static_cast<Byte*>(std::malloc(kStreamBuffer));
    m_out = static_cast<Byte*>(std::malloc(kStreamBuffer));
    if (!m_in || !m_out) return SZ_ERROR_MEM;
    m_stream.allocator = &g_encoderAlloc;
    // The plain LZMA1 filter would make the raw encoder finish with an end marker; the EXT variant
    // obeys ext_flags, which leaves it out.
    const lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &m_options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_ret ret = lzma_raw_encoder(&m_stream, filters);
    return ret == LZMA_OK ? SZ_OK : FromLzmaError(ret);
  }

  // Packs the whole input stream into `out`.
  SRes Encode(ISeqInStream* inStream, I7zOutput* out) {
    lzma_action action = LZMA_RUN;
    m_stream.next_out = m_out;
    m_stream.avail_out = kStreamBuffer;
    for (;;) {
      if (m_stream.avail_in == 0 && action == LZMA_RUN) {
        size_t size = kStreamBuffer;
        if (inStream->Read(inStream, m_in, &size) != SZ_OK) return SZ_ERROR_READ;
        // A read of zero bytes is the only sign of the end, so short reads before it are fine.
        // From then on the action stays LZMA_FINISH and the loop runs until the encoder has
        // flushed everything it holds.
        if (size == 0) action = LZMA_FINISH;
        m_stream.next_in = m_in;
        m_stream.avail_in = size;
      }
      lzma_ret ret = lzma_code(&m_stream, action);
      if (ret != LZMA_OK && ret != LZMA_STREAM_END) return FromLzmaError(ret);
      if (m_stream.avail_out == 0 || ret == LZMA_STREAM_END) {
        size_t length = kStreamBuffer - m_stream.avail_out;
        if (out->Write(m_out, length) != length) return SZ_ERROR_WRITE;
        m_stream.next_out = m_out;
        m_stream.avail_out = kStreamBuffer;
      }
      if (ret == LZMA_STREAM_END) return SZ_OK;
    }
  }

 private:
  lzma_stream m_stream = LZMA_STREAM_INIT;
  lzma_options_lzma m_options{};
  Byte* m_in = nullptr;
  Byte* m_out = nullptr;
};

class C7zFileOutput : public I7zOutput {
 public:
  explicit C7zFileOutput(CDocReplaceFile* file) : m_file(file) {}
  // Reports all or nothing: callers compare the result with the length they passed, so 0 stands
  // for a failed write.
  size_t Write(const void* data, size_t length) override { return m_file->Write(data, length) ? length : 0; }
  bool GetPosition(uint64_t* position) override { return m_file->GetPosition(position); }
  bool WriteAt(uint64_t offset, const void* data, size_t length) override {
    return m_file->WriteAt(offset, data, length);
  }
  // The time is that of the archive file being written, not of the source document.
  bool GetLastWriteTime(uint64_t* filetime) override {
    struct stat st;
    if (fstat(m_file->Descriptor(), &st) != 0) return false;
    *filetime = ToFileTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    return true;
  }

 private:
  CDocReplaceFile* m_file;
};

// Owns its block until Release hands it over; an archive that is abandoned halfway is freed by the
// destructor.
class C7zMemoryOutput : public I7zOutput {
 public:
  ~C7zMemoryOutput() override { std::free(m_data); }
  size_t Write(const void* data, size_t length) override {
    if (length > m_capacity - m_size) {
      size_t capacity = m_capacity ? m_capacity : 1 << 16;
      // Capacity starts at 64 KiB and doubles until the data fits: a first write of 200000 bytes
      // goes 65536, 131072, 262144. Doubling keeps the number of copies low, and the check stops
      // it before size_t overflows.
      while (capacity - m_size < length) {
        if (capacity > SIZE_MAX / 2) return 0;
        capacity *= 2;
      }
      Byte* grown = static_cast<Byte*>(std::realloc(m_data, capacity));
      // A failed realloc leaves the old block valid and still owned by m_data, so the pointer is
      // replaced only on success.
      if (!grown) return 0;
      m_data = grown;
      m_capacity = capacity;
    }
    std::memcpy(m_data + m_size, data, length);
    m_size += length;
    return length;
  }
  bool GetPosition(uint64_t* position) override {
    *position = m_size;
    return true;
  }
  bool WriteAt(uint64_t offset, const void* data, size_t length) override {
    // Overwrites bytes already written and never extends the block. Subtracting from m_size avoids
    // the overflow that offset + length could have.
    if (offset > m_size || length > m_size - offset) return false;
    std::memcpy(m_data + offset, data, length);
    return true;
  }
  bool GetLastWriteTime(uint64_t* filetime) override {
    auto since = GetClock().Now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    *filetime = ToFileTime(ns / 1000000000, ns % 1000000000);
    return true;
  }
  // The caller takes over the block. Clearing the fields keeps the destructor from freeing it as
  // well.
  Byte* Release(size_t* length) {
    Byte* data = m_data;
    *length = m_size;
    m_data = nullptr;
    m_size = m_capacity = 0;
    return data;
  }

 private:
  Byte* m_data = nullptr;
  size_t m_size = 0;
  size_t m_capacity = 0;
};

// Sequential input over a file, counting what it delivered.
struct CFileInStream {
  // Must stay the first member: the encoder passes the address of vt back to FileInStreamRead,
  // which casts it to the whole struct.
  ISeqInStream vt;
  CDocReadFile* file;
  UInt64 delivered;
  bool failed;
};

// Sets `failed` besides returning the error, and counts the bytes so that CompressFileTo7z can
// compare them with the size stated in the header.
SRes FileInStreamRead(void* p, void* buf, size_t* size) {
  CFileInStream* s = static_cast<CFileInStream*>(p);
  long long n = s->file->Read(buf, *size);
  if (n < 0) {
    s->failed = true;
    *size = 0;
    return SZ_ERROR_READ;
  }
  *size = static_cast<size_t>(n);
  s->delivered += static_cast<UInt64>(n);
  return SZ_OK;
}

}  // namespace

// Keeps only the pointer, so the data must stay alive and unchanged until the stream has been
// read.
void MemoryInStream_Init(CMemoryInStream* stream, const void* data, UInt64 size) {
  stream->vt.Read = MemoryInStreamRead;
  stream->data = static_cast<const Byte*>(data);
  stream->size = size;
  stream->pos = 0;
}

SRes MemoryInStreamRead(void* p, void* buf, size_t* size) {
  CMemoryInStream* s = static_cast<CMemoryInStream*>(p);
  UInt64 remaining = s->size - s->pos;
  // Compared before narrowing, so the cast applies only to a value below *size. At the end n is 0,
  // which the encoder takes as the end of the input.
  size_t n = *size < remaining ? *size : static_cast<size_t>(remaining);
  if (n) std::memcpy(buf, s->data + s->pos, n);
  s->pos += n;
  *size = n;
  return SZ_OK;
}

lzma_options_lzma Lzma7zEncoderOptions() {
  lzma_options_lzma options;
  // The preset fills the whole struct, so it has to run before the settings below, which override
  // it.
  lzma_lzma_preset(&options, 5);
  options.dict_size = UInt32{1} << 24;
  options.lc = 3;
  options.lp = 0;
  options.pb = 2;
  options.nice_len = 32;
  options.mf = LZMA_MF_BT4;
  options.mode = LZMA_MODE_NORMAL;
  options.depth = 0;  // the encoder's own for bt4 and 32 fast bytes: 16 + 32 / 2
  options.ext_flags = 0;  // no end marker: the header states the length
  options.ext_size_low = 0;
  options.ext_size_high = 0;
  return options;
}

void* EncoderAlloc(void* p, size_t size) {
  if (size == 0) return nullptr;
  // The match finder's tables (about 160 MB for a 16 MiB dictionary) are
  // walked at random; on 2 MiB pages the walk misses the TLB far less and
  // the tables fault in with far fewer page faults. Still plain heap blocks.
  constexpr size_t kHugePage = size_t{1} << 21;
  if (size >= kHugePage) {
    // aligned_alloc wants a multiple of the alignment: 2 MiB + 1 byte becomes 4 MiB.
    size_t rounded = (size + kHugePage - 1) & ~(kHugePage - 1);
    void* block = std::aligned_alloc(kHugePage, rounded);
    // Only a hint: if the kernel declines, the block works with ordinary pages, hence the ignored
    // result.
    if (block) madvise(block, rounded, MADV_HUGEPAGE);
    return block;
  }
  return std::malloc(size);
}

// Serves both kinds of block, since aligned_alloc memory is released with free too.
void EncoderFree(void* p, void* address) { std::free(address); }

// Keeps the CRC in step with the buffer, byte by byte. A byte that does not fit is dropped and
// sets `overflow`, so callers need not check each write; Write7z tests the flag once before the
// header goes out.
void Write7zByte(C7zHeaderState* h, Byte b) {
  if (h->pos >= sizeof(h->buf)) {
    h->overflow = true;
    return;
  }
  h->buf[h->pos++] = b;
  static const z_crc_t* table = get_crc_table();
  h->crc = static_cast<UInt32>(table[(h->crc ^ b) & 0xFF] ^ (h->crc >> 8));
}

void Write7zNumber(C7zHeaderState* h, UInt64 value) {
  // The first byte's leading one-bits count the bytes that follow; its
  // remaining low bits hold the value's highest part.
  Byte firstByte = 0;
  Byte mask = 0x80;
  int i;
  for (i = 0; i < 8; i++) {
    // With i following bytes the first byte has 7 - i value bits left, 7 * (i + 1) in total.
    // 0x1234 needs 14 bits: i stops at 1, the first byte is 0x80 | 0x12 = 0x92 and 0x34 follows.
    // From 2^56 up the loop runs out, giving 0xFF and eight bytes.
    if (value < (UInt64{1} << (7 * (i + 1)))) {
      firstByte |= static_cast<Byte>(value >> (8 * i));
      break;
    }
    firstByte |= mask;
    mask >>= 1;
  }
  Write7zByte(h, firstByte);
  for (; i > 0; i--) {
    Write7zByte(h, static_cast<Byte>(value));
    value >>= 8;
  }
}

void Write7zUInt32(C7zHeaderState* h, UInt32 value) {
  for (int i = 0; i < 4; i++) Write7zByte(h, static_cast<Byte>(value >> (8 * i)));
}

void Write7zUInt64(C7zHeaderState* h, UInt64 value) {
  for (int i = 0; i < 8; i++) Write7zByte(h, static_cast<Byte>(value >> (8 * i)));
}

void SetUInt32LE(Byte* p, UInt32 value) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<Byte>(value >> (8 * i));
}

void SetUInt64LE(Byte* p, UInt64 value) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<Byte>(value >> (8 * i));
}

// `out` must be empty at the start, since the packed size and the final patch count from offset 0.
// unpackSize goes into the header as given and is not compared with what inStream delivers; that
// is up to the caller.
SRes Write7z(I7zOutput* out, const wchar_t* entryName, ISeqInStream* inStream, UInt64 unpackSize) {
  std::string name = WideToUtf16LE(entryName ? entryName : L"");
  // Refuses an overlong name before anything is written or the encoder's large tables are
  // allocated.
  if (name.size() + 2 + kHeaderOverhead > k7zHeaderBufferSize) return SZ_ERROR_PARAM;

  CLzmaStreamEncoder encoder;
  SRes res = encoder.Create();
  if (res != SZ_OK) return res;
  // Declared outside the block because a goto may not jump forward past an initialisation into its
  // scope; the locals inside the block have ended by Exit0.
  std::unique_ptr<C7zHeaderState> header;
  {

    Byte startHeader[32] = {};
    std::memcpy(startHeader, kSignature, sizeof(kSignature));
    startHeader[6] = 0;
    startHeader[7] = 3;
    if (out->Write(startHeader, sizeof(startHeader)) != sizeof(startHeader)) {
      res = SZ_ERROR_WRITE;
      goto Exit0;
    }

    res = encoder.Encode(inStream, out);
    if (res != SZ_OK) goto Exit0;

    uint64_t position = 0;
    if (!out->GetPosition(&position) || position < 32) {
      res = SZ_ERROR_WRITE;
      goto Exit0;
    }
    // Everything after the 32-byte start header is packed stream at this point, so this must be
    // taken before the header is written.
    UInt64 packSize = position - 32;

    header.reset(new (std::nothrow) C7zHeaderState);
    if (!header) {
      res = SZ_ERROR_MEM;
      goto Exit0;
    }
    C7zHeaderState* h = header.get();
    h->pos = 0;
    h->crc = 0xFFFFFFFF;
    h->overflow = false;

    Write7zByte(h, 0x01);  // Header
    Write7zByte(h, 0x04);  // MainStreamsInfo
    Write7zByte(h, 0x06);  // PackInfo
    Write7zNumber(h, 0);   // pack position
    Write7zNumber(h, 1);   // one pack stream
    Write7zByte(h, 0x09);  // Size
    Write7zNumber(h, packSize);
    Write7zByte(h, 0x00);  // end of PackInfo
    Write7zByte(h, 0x07);  // UnpackInfo
    Write7zByte(h, 0x0B);  // Folder
    Write7zNumber(h, 1);   // one folder
    Write7zByte(h, 0x00);  // not external
    Write7zByte(h, 0x01);  // one coder
    Write7zByte(h, 0x23);  // 3-byte id, simple coder, with properties
    Write7zByte(h, 0x03);  // LZMA
    Write7zByte(h, 0x01);
    Write7zByte(h, 0x01);
    Write7zByte(h, kLzmaPropsSize);
    for (Byte b : kLzmaProps) Write7zByte(h, b);
    Write7zByte(h, 0x0C);  // CodersUnpackSize
    Write7zNumber(h, unpackSize);
    Write7zByte(h, 0x00);  // end of UnpackInfo
    Write7zByte(h, 0x08);  // SubStreamsInfo
    Write7zByte(h, 0x00);
    Write7zByte(h, 0x00);  // end of MainStreamsInfo
    Write7zByte(h, 0x05);  // FilesInfo
    Write7zNumber(h, 1);
    Write7zByte(h, 0x11);  // Names
    // Counts the external byte and the two-byte terminator too: five UTF-16 code units make 10 + 3
    // = 13.
    Write7zNumber(h, name.size() + 3);
    Write7zByte(h, 0x00);  // not external
    for (char c : name) Write7zByte(h, static_cast<Byte>(c));
    Write7zByte(h, 0x00);
    Write7zByte(h, 0x00);
    uint64_t mtime = 0;
    if (!out->GetLastWriteTime(&mtime)) {
      res = SZ_ERROR_WRITE;
      goto Exit0;
    }
    Write7zByte(h, 0x14);  // MTime
    // Two flag bytes and an eight-byte time.
    Write7zNumber(h, 10);
    Write7zByte(h, 0x01);  // all defined
    Write7zByte(h, 0x00);  // not external
    Write7zUInt64(h, mtime);
    Write7zByte(h, 0x15);  // Attributes
    Write7zNumber(h, 6);
    Write7zByte(h, 0x01);  // all defined
    Write7zByte(h, 0x00);  // not external
    Write7zUInt32(h, 0x20);  // archive attribute
    Write7zByte(h, 0x00);  // end of FilesInfo
    Write7zByte(h, 0x00);  // end of Header
    if (h->overflow) {
      res = SZ_ERROR_PARAM;
      goto Exit0;
    }

    if (out->Write(h->buf, h->pos) != h->pos) {
      res = SZ_ERROR_WRITE;
      goto Exit0;
    }

    Byte tail[24];
    SetUInt64LE(tail + 4, packSize);
    SetUInt64LE(tail + 12, h->pos);
    // h->crc holds the running register, which began at all ones; the complement is the finished
    // CRC-32 that zlib's crc32 yields in the reader.
    SetUInt32LE(tail + 20, ~h->crc);
    // Covers the offset, size and CRC fields just set, so it has to come after them.
    SetUInt32LE(tail, static_cast<UInt32>(crc32(0, tail + 4, 20)));
    // Lands on bytes 8 to 31, behind signature and version. Until this succeeds the stored CRC is
    // zero, which does not match the twenty zero bytes after it, so a half-written archive fails
    // Check7zStartHeader.
    if (!out->WriteAt(8, tail, sizeof(tail))) res = SZ_ERROR_WRITE;
  }
Exit0:
  return res;
}

int CompressBufferTo7z(const wchar_t* archivePath, const wchar_t* entryName, const void* data,
                       UInt64 length) {
  CMemoryInStream in;
  MemoryInStream_Init(&in, data, length);
  CDocReplaceFile file(archivePath);
  if (!file.Create()) return 0;
  C7zFileOutput out(&file);
  if (Write7z(&out, entryName, &in.vt, length) != SZ_OK) return 0;
  return file.Commit() ? 1 : 0;
}

int CompressFileTo7z(const wchar_t* archivePath, const wchar_t* sourcePath) {
  std::wstring source(sourcePath);
  size_t separator = source.find_first_of(L"/\\");
  std::wstring entryName = separator == std::wstring::npos ? source : source.substr(separator + 1);

  CDocReadFile file;
  uint64_t size = 0;
  // Done before the archive is created, so an unreadable source leaves the destination alone.
  if (!file.Open(source) || !file.GetSize(&size)) return 0;
  CFileInStream in = {{FileInStreamRead}, &file, 0, false};
  CDocReplaceFile archive(archivePath);
  if (!archive.Create()) return 0;
  C7zFileOutput out(&archive);
  if (Write7z(&out, entryName.c_str(), &in.vt, size) != SZ_OK) return 0;
  // A file that changed its length while it was read would not match the
  // size the header states.
  if (in.failed || in.delivered != size) return 0;
  return archive.Commit() ? 1 : 0;
}

int CompressBufferTo7zInMemory(const wchar_t* entryName, const void* data, UInt64 length,
                               AesFileBuffer* archive, size_t* archiveLength) {
  archive->reset();
  CMemoryInStream in;
  MemoryInStream_Init(&in, data, length);
  C7zMemoryOutput out;
  if (Write7z(&out, entryName, &in.vt, length) != SZ_OK) return 0;
  // Reached only on success; on failure *archive stays empty and *archiveLength is not set.
  archive->reset(out.Release(archiveLength));
  return 1;
}
