// The ZIP reading layer: open an archive (a file or a block of memory),
// count its entries and read a single entry whole into memory.
//
// It sits on minizip's unzip functions with I/O callbacks of our own (a
// descriptor opened with O_CLOEXEC, or memory), so no stdio stream is
// involved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "app/web/skyharbor/docformats/aesfile.h"

struct CZipSource;

class CZipReader {
 public:
  CZipReader();
  ~CZipReader();
  CZipReader(const CZipReader&) = delete;
  CZipReader& operator=(const CZipReader&) = delete;

  // False when the file cannot be read or is no ZIP archive.
  bool Open(const std::wstring& path);
  // The block must outlive the reader (or the next Open/Close).
  bool OpenMemory(const void* data, size_t length);
  bool IsOpen() const;
  bool GetEntryCount(uint64_t* count);
  // Reads the archive's first entry whole into a new buffer and checks its
  // CRC. Entries that are encrypted, or whose declared length is maxLength
  // or more, fail before anything is allocated; the buffer then grows only
  // with the bytes that actually inflate, never beyond the declared length.
  bool ReadFirstEntry(uint64_t maxLength, AesFileBuffer* data, size_t* length);
  void Close();

 private:
  std::unique_ptr<CZipSource> m_source;
  void* m_unz = nullptr;  // unzFile
};
