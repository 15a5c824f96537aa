#include "app/web/skyharbor/docformats/sevenzreader.h"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "app/web/skyharbor/docformats/docalloc.h"
#include "app/web/skyharbor/docformats/docfile.h"
#include "app/web/skyharbor/docformats/lzmadecoder.h"
#include "app/web/skyharbor/docformats/payloadstream.h"


namespace {

const BYTE kSignature[6] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
constexpr uint64_t kAllOnes = ~uint64_t{0};

// One archive opened for reading, positioned at its entry once FindEntry
// succeeded.
class C7zArchiveReader {
 public:
  C7zArchiveReader() : m_archive(archive_read_new()) {
    if (m_archive) archive_read_support_format_7zip(m_archive);
  }
  ~C7zArchiveReader() {
    if (m_archive) archive_read_free(m_archive);
  }
  C7zArchiveReader(const C7zArchiveReader&) = delete;
  C7zArchiveReader& operator=(const C7zArchiveReader&) = delete;

  bool OpenDescriptor(int fd) { return m_archive && archive_read_open_fd(m_archive, fd, 1 << 16) == ARCHIVE_OK; }
  bool OpenMemory(const void* data, size_t length) {
    return m_archive && archive_read_open_memory(m_archive, data, length) == ARCHIVE_OK;
  }

  // Moves to the first entry that is not a directory.
  bool FindEntry(uint64_t* size) {
    for (;;) {
      archive_entry* entry = nullptr;
      int r = archive_read_next_header(m_archive, &entry);
      if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return false;
      if (archive_entry_filetype(entry) == AE_IFDIR) continue;
      if (!archive_entry_size_is_set(entry) || archive_entry_size(entry) < 0) return false;
      *size = static_cast<uint64_t>(archive_entry_size(entry));
      return true;
    }
  }

  // Hands the entry's data block by block, in order, then checks that the
  // entry ended (which is where the archive's own data CRC is checked).
  template <typename Sink>
  bool ReadEntry(uint64_t size, Sink&& sink) {
    uint64_t done = 0;
    for (;;) {
      const void* block = nullptr;
      size_t blockSize = 0;
      la_int64_t offset = 0;
      int r = archive_read_data_block(m_archive, &block, &blockSize, &offset);
      if (r == ARCHIVE_EOF) return done == size;
      if (r != ARCHIVE_OK) return false;
      // 7z data arrives contiguous; a hole or an overrun means damage.
      if (offset < 0 || static_cast<uint64_t>(offset) != done || blockSize > size - done) return false;
      if (blockSize && !sink(static_cast<const BYTE*>(block), blockSize, done)) return false;
      done += blockSize;
    }
  }

 private:
  archive* m_archive;
};

}  // namespace

bool Check7zStartHeader(const void* data, size_t length) {
  if (length < 32) return false;
  const BYTE* p = static_cast<const BYTE*>(data);
  if (std::memcmp(p, kSignature, sizeof(kSignature)) != 0) return false;
  uint32_t stored = uint32_t{p[8]} | uint32_t{p[9]} << 8 | uint32_t{p[10]} << 16 | uint32_t{p[11]} << 24;
  return static_cast<uint32_t>(crc32(0, p + 12, 20)) == stored;
}

namespace {

// Opens the archive, checks its start header (which libarchive skips) and
// positions `reader` at the first entry that is not a folder.
bool OpenFirstEntry(const wchar_t* archivePath, CDocReadFile& file, C7zArchiveReader& reader, uint64_t* entrySize) {
  if (!file.Open(archivePath)) return false;
  BYTE startHeader[32];
  if (!file.ReadAt(0, startHeader, sizeof(startHeader)) || !Check7zStartHeader(startHeader, sizeof(startHeader)))
    return false;
  return reader.OpenDescriptor(file.Descriptor()) && reader.FindEntry(entrySize);
}

}  // namespace

int Extract7zToBuffer(const wchar_t* archivePath, BYTE* buffer, uint64_t* size) {
  CDocReadFile file;
  C7zArchiveReader reader;
  uint64_t entrySize = 0;
  if (!OpenFirstEntry(archivePath, file, reader, &entrySize)) return 0;

  if (buffer == nullptr || *size == kAllOnes) {
    *size = entrySize;
    return 1;
  }
  if (entrySize > *size) return 0;
  return reader.ReadEntry(entrySize, [buffer](const BYTE* block, size_t length, uint64_t offset) {
    std::memcpy(buffer + offset, block, length);
    return true;
  }) ? 1 : 0;
}

int Extract7zToFile(const wchar_t* archivePath, const wchar_t* destPath) {
  CDocReadFile file;
  C7zArchiveReader reader;
  uint64_t entrySize = 0;
  if (!OpenFirstEntry(archivePath, file, reader, &entrySize)) return 0;
  CDocReplaceFile out(destPath);
  if (!out.Create()) return 0;
  if (!reader.ReadEntry(entrySize, [&out](const BYTE* block, size_t length, uint64_t) {
        return out.Write(block, length);
      }))
    return 0;
  return out.Commit() ? 1 : 0;
}

namespace {

// Where the single LZMA stream of an archive of the shape Write7z makes
// lies, and what it unpacks to.
struct CSingleLzmaArchive {
  uint64_t packOffset = 0;  // from the archive's start
  uint64_t packSize = 0;
  uint64_t unpackSize = 0;
  BYTE props[CLzmaDecoder::kPropsSize] = {};
};

// Reads the header's bytes and numbers; every read fails past the end.
class C7zHeaderReader {
 public:
  C7zHeaderReader(const BYTE* data, size_t length) : m_p(data), m_end(data + length) {}
  bool ReadByte(BYTE* b) {
    if (m_p == m_end) return false;
    *b = *m_p++;
    return true;
  }
  bool Expect(BYTE wanted) {
    BYTE b = 0;
    return ReadByte(&b) && b == wanted;
  }
  bool Number(uint64_t* value) {
    BYTE first = 0;
    if (!ReadByte(&first)) return false;
    BYTE mask = 0x80;
    *value = 0;
    for (int i = 0; i < 8; ++i, mask >>= 1) {
      if ((first & mask) == 0) {
        *value |= static_cast<uint64_t>(first & (mask - 1)) << (8 * i);
        return true;
      }
      BYTE b = 0;
      if (!ReadByte(&b)) return false;
      *value |= static_cast<uint64_t>(b) << (8 * i);
    }
    return true;
  }
  bool Skip(uint64_t count) {
    if (count > static_cast<uint64_t>(m_end - m_p)) return false;
    m_p += count;
    return true;
  }
  const BYTE* Position() const { return m_p; }

 private:
  const BYTE* m_p;
  const BYTE* m_end;
};

uint64_t LoadLE(const BYTE* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// The files part of a one-file archive: the one file has the stream and is
// no folder. Names, times and the like are skipped.
bool ReadOneStreamFile(C7zHeaderReader& r) {
  uint64_t files = 0;
  if (!r.Expect(0x05) || !r.Number(&files) || files != 1) return false;
  for (;;) {
    uint64_t type = 0, size = 0;
    if (!r.Number(&type)) return false;
    if (type == 0x00) return true;
    if (!r.Number(&size)) return false;
    // Empty streams, empty files and anti-items describe other shapes.
    if (type == 0x0E || type == 0x0F || type == 0x10) return false;
    const BYTE* p = r.Position();
    if (!r.Skip(size)) return false;
    // Attributes: a folder (its own bit or a Unix type in the high half)
    // is for libarchive to judge.
    if (type == 0x15) {
      if (size < 6 || p[0] != 1 || p[1] != 0) return false;
      const uint64_t attributes = LoadLE(p + 2, 4);
      const uint64_t unixType = (attributes >> 16) & 0xF000;
      if ((attributes & 0x10) || ((attributes & 0x8000) && unixType != 0 && unixType != 0x8000)) return false;
    }
  }
}

// True when the header of an archive, whose start header `start` (already checked) points to `header`, has exactly the
// shape Write7z makes: a plain header with one pack stream, one folder of
// one LZMA coder, no stored CRC, and one file. Anything else is left to
// libarchive, which reads every shape.
bool ParseSingleLzmaHeader(const BYTE* start, const BYTE* header, CSingleLzmaArchive* out) {
  const uint64_t headerOffset = LoadLE(start + 12, 8);
  const uint64_t headerSize = LoadLE(start + 20, 8);
  if (static_cast<uint32_t>(crc32(0, header, static_cast<uInt>(headerSize))) != static_cast<uint32_t>(LoadLE(start + 28, 4))) {
    return false;
  }
  C7zHeaderReader r(header, static_cast<size_t>(headerSize));
  uint64_t packPos = 0, count = 0, propsSize = 0;
  BYTE b = 0;
  if (!r.Expect(0x01) || !r.Expect(0x04)) return false;
  // Pack info: one stream, its size, no CRC.
  if (!r.Expect(0x06) || !r.Number(&packPos) || !r.Number(&count) || count != 1) return false;
  if (!r.Expect(0x09) || !r.Number(&out->packSize) || !r.Expect(0x00)) return false;
  // Unpack info: one folder of one simple coder, LZMA (03 01 01), with its
  // five property bytes, and no CRC.
  if (!r.Expect(0x07) || !r.Expect(0x0B) || !r.Number(&count) || count != 1 || !r.Expect(0x00)) return false;
  if (!r.Number(&count) || count != 1 || !r.ReadByte(&b) || b != 0x23) return false;
  if (!r.Expect(0x03) || !r.Expect(0x01) || !r.Expect(0x01)) return false;
  if (!r.Number(&propsSize) || propsSize != CLzmaDecoder::kPropsSize) return false;
  for (BYTE& prop : out->props) {
    if (!r.ReadByte(&prop)) return false;
  }
  if (!r.Expect(0x0C) || !r.Number(&out->unpackSize) || !r.Expect(0x00)) return false;
  // Sub-streams: one per folder, no CRC.
  if (!r.Expect(0x08) || !r.Expect(0x00) || !r.Expect(0x00)) return false;
  if (!ReadOneStreamFile(r) || !r.Expect(0x00)) return false;
  // The stream lies between the start header and the header.
  if (packPos > headerOffset || out->packSize > headerOffset - packPos) return false;
  out->packOffset = 32 + packPos;
  return true;
}

// Where the header of an archive of `length` bytes lies, from its start
// header; false when it lies outside the archive or is empty.
bool LocateHeader(const BYTE* start, uint64_t length, uint64_t* offset, uint64_t* size) {
  *offset = LoadLE(start + 12, 8);
  *size = LoadLE(start + 20, 8);
  return length >= 32 && *offset <= length - 32 && *size <= length - 32 - *offset && *size != 0;
}

bool FindSingleLzmaStream(const BYTE* archive, size_t length, CSingleLzmaArchive* out) {
  uint64_t headerOffset = 0, headerSize = 0;
  return LocateHeader(archive, length, &headerOffset, &headerSize) &&
         ParseSingleLzmaHeader(archive, archive + 32 + headerOffset, out);
}

// The most an honest stream is taken to expand before its buffer is sized
// from its header alone; beyond it the buffer grows with what the decoder
// produces, so a header that declares a huge entry for a short stream
// cannot make it allocate more than about twice what the data yields.
constexpr uint64_t kTrustedRatio = 64;
constexpr uint64_t kTrustedSlack = uint64_t{1} << 20;

// The header Write7z makes holds a file name and a few fields; a larger one
// (read whole before decoding) is another shape, left to libarchive.
constexpr uint64_t kLargestSingleStreamHeader = uint64_t{1} << 16;

// Decodes the stream straight into the entry's buffer (the decoder's
// dictionary is that buffer: no second copy). `next(&data, &length)` hands
// the packed stream over piece by piece, in order; false when it has no
// more. The stream must fill exactly the declared length and end with its
// last byte: a header that states the wrong length fails.
template <typename NextInput>
E7zExtract DecodeSingleLzmaStream(const CSingleLzmaArchive& a, NextInput&& next, AesFileBuffer* entry,
                                  size_t* entryLength) {
  const uint64_t unpackSize = a.unpackSize;
  uint64_t capacity = unpackSize;
  if (unpackSize > a.packSize * kTrustedRatio + kTrustedSlack) {
    capacity = a.packSize * kTrustedRatio + kTrustedSlack;
  }
  BYTE* data = static_cast<BYTE*>(DocAlloc(static_cast<size_t>(capacity)));
  if (!data) return E7zExtract::kFailed;
  AesFileBuffer holder(data);

  CLzmaDecoder dec;
  if (!dec.Init(a.props)) return E7zExtract::kFailed;
  dec.SetOutput(holder.get(), static_cast<size_t>(capacity), capacity == unpackSize);

  // A block sized from the header is never moved: its pages can be faulted
  // in beside the decoder. That pays where the decoder writes fast (a stream
  // that expands); on one that barely does, clearing pages is a small share
  // and the faulter was measured to cost more than it saved. A small block
  // is not worth a thread.
  std::optional<CPageFaulter> faulter;
  if (capacity == unpackSize && capacity >= 2 * CPageFaulter::kAhead && unpackSize / 2 >= a.packSize) {
    faulter.emplace(holder.get(), capacity);
  }

  const BYTE* in = nullptr;
  size_t inLeft = 0;            // of the piece in hand
  uint64_t packLeft = a.packSize;  // not yet handed over
  bool ok = false;
  for (;;) {
    if (inLeft == 0 && packLeft > 0) {
      if (!next(&in, &inLeft) || inLeft == 0 || inLeft > packLeft) break;
      packLeft -= inLeft;
    }
    const bool last = capacity == unpackSize;
    const bool dry = packLeft == 0;  // no piece after this one
    size_t inLength = inLeft;
    const CLzmaDecoder::EStatus status = dec.Decode(in, &inLength, dry);
    in += inLength;
    inLeft -= inLength;
    if (faulter) faulter->Advance(dec.OutPos());
    if (status == CLzmaDecoder::EStatus::kError) break;
    if (status == CLzmaDecoder::EStatus::kEndMark) {
      ok = last && dec.OutPos() == capacity && inLeft == 0 && dry;
      break;
    }
    if (status == CLzmaDecoder::EStatus::kOutputFull) {
      if (last) {
        ok = inLeft == 0 && dry && dec.MaybeFinished();
        break;
      }
      // A partly sized buffer that is full: grow it, also when the input is
      // spent, since the decoder may still hold the rest of a match (it
      // copies one without input). A header that states too much still
      // fails, once the decoder stops short of the grown buffer; the growth
      // stays within twice what the stream has yielded.
      const uint64_t grown = capacity > unpackSize / 2 ? unpackSize : capacity * 2;
      BYTE* bigger = static_cast<BYTE*>(DocRealloc(holder.get(), static_cast<size_t>(grown)));
      if (!bigger) break;
      holder.release();
      holder.reset(bigger);
      capacity = grown;
      dec.SetOutput(bigger, static_cast<size_t>(capacity), capacity == unpackSize);
      continue;
    }
    // The decoder took the whole piece and wants more: the stream ended
    // early when no piece follows.
    if (dry) break;
  }
  if (!ok) return E7zExtract::kFailed;
  *entry = std::move(holder);
  *entryLength = static_cast<size_t>(unpackSize);
  return E7zExtract::kOk;
}

}  // namespace

E7zExtract Extract7zMemoryToBuffer(const void* archive, size_t archiveLength, uint64_t maxLength,
                                   AesFileBuffer* entry, size_t* entryLength) {
  entry->reset();
  if (!Check7zStartHeader(archive, archiveLength)) return E7zExtract::kNotArchive;
  CSingleLzmaArchive single;
  if (FindSingleLzmaStream(static_cast<const BYTE*>(archive), archiveLength, &single)) {
    if (single.unpackSize >= maxLength) return E7zExtract::kFailed;
    const BYTE* stream = static_cast<const BYTE*>(archive) + single.packOffset;
    bool handed = false;
    return DecodeSingleLzmaStream(
        single,
        [&](const BYTE** data, size_t* length) {
          if (handed) return false;
          handed = true;
          *data = stream;
          *length = static_cast<size_t>(single.packSize);
          return true;
        },
        entry, entryLength);
  }
  C7zArchiveReader reader;
  if (!reader.OpenMemory(archive, archiveLength)) return E7zExtract::kNotArchive;
  uint64_t entrySize = 0;
  if (!reader.FindEntry(&entrySize)) return E7zExtract::kNotArchive;
  if (entrySize >= maxLength) return E7zExtract::kFailed;

  // Room for what the archive could hold uncompressed at the least; beyond
  // that the block grows only as decoded bytes arrive.
  size_t capacity = static_cast<size_t>(entrySize < archiveLength ? entrySize : archiveLength);
  BYTE* data = static_cast<BYTE*>(DocAlloc(capacity));
  if (!data) return E7zExtract::kFailed;
  AesFileBuffer holder(data);
  bool ok = reader.ReadEntry(entrySize, [&](const BYTE* block, size_t length, uint64_t offset) {
    if (length > capacity - offset) {
      size_t grown = static_cast<size_t>(offset) + length;
      BYTE* bigger = static_cast<BYTE*>(DocRealloc(holder.get(), grown));
      if (!bigger) return false;
      holder.release();
      holder.reset(bigger);
      capacity = grown;
    }
    std::memcpy(holder.get() + offset, block, length);
    return true;
  });
  if (!ok) return E7zExtract::kFailed;
  *entry = std::move(holder);
  *entryLength = static_cast<size_t>(entrySize);
  return E7zExtract::kOk;
}

E7zExtract Extract7zStreamToBuffer(IPayloadSource& source, uint64_t maxLength, AesFileBuffer* entry,
                                   size_t* entryLength) {
  entry->reset();
  const uint64_t length = source.Length();
  BYTE start[32];
  if (length < sizeof(start) || !source.ReadAt(0, start, sizeof(start)) || !Check7zStartHeader(start, sizeof(start)))
    return E7zExtract::kNotArchive;
  uint64_t headerOffset = 0, headerSize = 0;
  if (!LocateHeader(start, length, &headerOffset, &headerSize) || headerSize > kLargestSingleStreamHeader)
    return E7zExtract::kNotArchive;
  std::vector<BYTE> header(static_cast<size_t>(headerSize));
  CSingleLzmaArchive single;
  if (!source.ReadAt(32 + headerOffset, header.data(), header.size()) ||
      !ParseSingleLzmaHeader(start, header.data(), &single)) {
    return E7zExtract::kNotArchive;
  }
  if (single.unpackSize >= maxLength) return E7zExtract::kFailed;
  // The payload's pieces, cut to the packed stream.
  uint64_t at = 0;  // payload offset of the next piece
  return DecodeSingleLzmaStream(
      single,
      [&](const BYTE** data, size_t* size) {
        const BYTE* piece = nullptr;
        size_t pieceSize = 0;
        while (source.Next(&piece, &pieceSize)) {
          const uint64_t from = at;
          at += pieceSize;
          if (at <= single.packOffset) continue;
          const uint64_t skip = from < single.packOffset ? single.packOffset - from : 0;
          *data = piece + skip;
          *size = static_cast<size_t>(std::min<uint64_t>(pieceSize - skip, single.packOffset + single.packSize - from - skip));
          return true;
        }
        return false;
      },
      entry, entryLength);
}
