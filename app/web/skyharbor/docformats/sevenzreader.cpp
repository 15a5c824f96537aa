#include "app/web/skyharbor/docformats/sevenzreader.h"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <cstring>

#include "app/web/skyharbor/docformats/docalloc.h"
#include "app/web/skyharbor/docformats/docfile.h"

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

E7zExtract Extract7zMemoryToBuffer(const void* archive, size_t archiveLength, uint64_t maxLength,
                                   AesFileBuffer* entry, size_t* entryLength) {
  entry->reset();
  if (!Check7zStartHeader(archive, archiveLength)) return E7zExtract::kNotArchive;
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
