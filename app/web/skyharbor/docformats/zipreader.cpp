/*
 * Feeds minizip from a file or a block of memory through I/O callbacks and inflates an archive's
 * first entry into one buffer. Both ways of opening fill a source object, hand its address to
 * minizip as the opaque pointer and keep it in the reader while the unzip handle lives. The
 * callbacks get that object back as their stream and share its read position and failure flag. The
 * reading methods need an archive opened first and answer false without one.
 */
#include "app/web/skyharbor/docformats/zipreader.h"

#include <unistd.h>
#include <unzip.h>

#include <cerrno>
#include <cstring>

#include "app/web/skyharbor/docformats/docalloc.h"
#include "app/web/skyharbor/docformats/docfile.h"

// Where minizip's callbacks read from: a file or a block of memory.
struct CZipSource {
  CDocReadFile file;
  const BYTE* data = nullptr;
  uint64_t length = 0;
  // Never above length: SourceRead advances by what is left at most and SourceSeek refuses to go
  // further, so length - pos cannot wrap.
  uint64_t pos = 0;
  // Stays set once a file read has failed. SourceError reports it to minizip, since the 0 from
  // SourceRead alone looks like the end of the data.
  bool failed = false;
};

namespace {

using Source = CZipSource;

voidpf ZCALLBACK SourceOpen(voidpf opaque, const void*, int mode) {
  return (mode & ZLIB_FILEFUNC_MODE_WRITE) ? nullptr : opaque;
}

uLong ZCALLBACK SourceRead(voidpf, voidpf stream, void* buf, uLong size) {
  Source* s = static_cast<Source*>(stream);
  if (s->pos >= s->length) return 0;
  uint64_t n = s->length - s->pos < size ? s->length - s->pos : size;
  if (s->data) {
    std::memcpy(buf, s->data + s->pos, static_cast<size_t>(n));
  } else if (!s->file.ReadAt(s->pos, buf, static_cast<size_t>(n))) {
    s->failed = true;
    return 0;
  }
  s->pos += n;
  return static_cast<uLong>(n);
}

uLong ZCALLBACK SourceWrite(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T ZCALLBACK SourceTell(voidpf, voidpf stream) { return static_cast<Source*>(stream)->pos; }

long ZCALLBACK SourceSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  Source* s = static_cast<Source*>(stream);
  // UINT64_MAX marks an unknown origin. With length 100 and pos 40, a SEEK_CUR of 60 lands on 100
  // and is accepted, while 61 is refused.
  uint64_t base = origin == ZLIB_FILEFUNC_SEEK_SET ? 0
                  : origin == ZLIB_FILEFUNC_SEEK_CUR ? s->pos
                  : origin == ZLIB_FILEFUNC_SEEK_END ? s->length
                                                     : UINT64_MAX;
  if (base == UINT64_MAX || offset > s->length - base) return -1;  // no seeking past the end
  s->pos = base + offset;
  return 0;
}

int ZCALLBACK SourceClose(voidpf, voidpf) { return 0; }

int ZCALLBACK SourceError(voidpf, voidpf stream) { return static_cast<Source*>(stream)->failed ? 1 : 0; }

unzFile OpenOn(Source* source) {
  zlib_filefunc64_def functions;
  functions.zopen64_file = SourceOpen;
  functions.zread_file = SourceRead;
  functions.zwrite_file = SourceWrite;
  functions.ztell64_file = SourceTell;
  functions.zseek64_file = SourceSeek;
  functions.zclose_file = SourceClose;
  functions.zerror_file = SourceError;
  functions.opaque = source;
  return unzOpen2_64("", &functions);
}

}  // namespace

// Defined here, where CZipSource is a complete type: the header only declares it, and unique_ptr
// needs the full type to delete it.
CZipReader::CZipReader() = default;

CZipReader::~CZipReader() { Close(); }

bool CZipReader::Open(const std::wstring& path) {
  Close();
  auto source = std::make_unique<CZipSource>();
  if (!source->file.Open(path) || !source->file.GetSize(&source->length)) return false;
  m_unz = OpenOn(source.get());
  if (!m_unz) return false;
  // Moving the pointer leaves the object where it is, so the address minizip holds stays valid.
  m_source = std::move(source);
  return true;
}

bool CZipReader::OpenMemory(const void* data, size_t length) {
  Close();
  auto source = std::make_unique<CZipSource>();
  source->data = static_cast<const BYTE*>(data);
  source->length = length;
  // An empty block would read as a file; keep it apart.
  if (source->data == nullptr) return false;
  m_unz = OpenOn(source.get());
  if (!m_unz) return false;
  m_source = std::move(source);
  return true;
}

bool CZipReader::IsOpen() const { return m_unz != nullptr; }

bool CZipReader::GetEntryCount(uint64_t* count) {
  unz_global_info64 info;
  if (!m_unz || unzGetGlobalInfo64(m_unz, &info) != UNZ_OK) return false;
  *count = info.number_entry;
  return true;
}

bool CZipReader::ReadFirstEntry(uint64_t maxLength, AesFileBuffer* data, size_t* length) {
  // Every failure leaves the caller an empty buffer; *length is set only on success.
  data->reset();
  unz_file_info64 info;
  if (!m_unz || unzGoToFirstFile(m_unz) != UNZ_OK ||
      unzGetCurrentFileInfo64(m_unz, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
    return false;
  // Bit 0: encrypted. Without a password minizip would hand out cipher text.
  if ((info.flag & 1) != 0 || info.uncompressed_size >= maxLength) return false;
  if (unzOpenCurrentFile(m_unz) != UNZ_OK) return false;

  const uint64_t declared = info.uncompressed_size;
  // Room for the entry as far as the archive could hold it uncompressed;
  // beyond that, growth follows the bytes that actually inflate.
  size_t capacity = static_cast<size_t>(declared < m_source->length ? declared : m_source->length);
  AesFileBuffer buffer(static_cast<BYTE*>(DocAlloc(capacity)));
  bool ok = buffer != nullptr;
  size_t done = 0;
  BYTE scratch[1 << 16];
  while (ok) {
    // Bytes inflate straight into the first block while it has room, then pass through scratch and
    // the block grows by what came. For an archive of 1,000 bytes and a declared length of 5,000,
    // the first 1,000 go in directly and scratch takes the other 4,000.
    BYTE* target = done < capacity ? buffer.get() + done : scratch;
    size_t room = done < capacity ? capacity - done : sizeof(scratch);
    if (room > declared - done) room = static_cast<size_t>(declared - done);
    if (room == 0) {
      // The declared length has arrived; the entry must end here.
      ok = unzReadCurrentFile(m_unz, scratch, 1) == 0;
      break;
    }
    // unzReadCurrentFile answers its count as an int, so one request stays at 1 GiB at most.
    if (room > (1u << 30)) room = 1u << 30;
    int n = unzReadCurrentFile(m_unz, target, static_cast<unsigned>(room));
    if (n <= 0) {
      ok = false;  // an error, or the entry ended short of its declared length
      break;
    }
    if (target == scratch) {
      BYTE* bigger = static_cast<BYTE*>(DocRealloc(buffer.get(), done + n));
      if (!bigger) {
        ok = false;
        break;
      }
      // DocRealloc has already dealt with the old block, so the buffer gives it up without freeing
      // it and takes the new one.
      buffer.release();
      buffer.reset(bigger);
      capacity = done + n;
      std::memcpy(buffer.get() + done, scratch, n);
    }
    done += n;
  }
  // Closing after the whole entry was read is where minizip checks the CRC.
  if (unzCloseCurrentFile(m_unz) != UNZ_OK) ok = false;
  if (!ok) return false;
  *data = std::move(buffer);
  *length = done;
  return true;
}

void CZipReader::Close() {
  if (m_unz) {
    // The handle goes first, because closing it still calls back into the source.
    unzClose(m_unz);
    m_unz = nullptr;
  }
  m_source.reset();
}
