// Writer of single-entry 7z archives.
//
// The archive holds one document, compressed with the LZMA SDK encoder's
// level-5 settings (16 MiB dictionary, lc 3, lp 0, pb 2, 32 fast bytes,
// bt4, normal mode), as a raw LZMA stream without end marker followed by an
// uncompressed header that names the entry (UTF-16LE), its MTime and its
// archive attribute. No CRC of the data is stored; the start header and the
// header carry their CRCs. The stream comes from liblzma's LZMA1 encoder
// with those settings, which packs faster than the SDK 9.22 encoder to the
// same format; the SDK's headers still give the streams their types.
//
// Files are replaced, never overwritten in place: the archive is written to
// a unique temporary file beside the target and renamed over it only when
// every write succeeded, so a failed run leaves a good old file as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "app/web/skyharbor/docformats/aesfile.h"
#include "platform/wintypes.h"

#include <lzma.h>

extern "C" {
#include <lzma/Types.h>
}

// The room the header is assembled in; it bounds the entry name to about
// 32,700 UTF-16 code units. Longer names are refused before anything is
// written (SZ_ERROR_PARAM).
constexpr size_t k7zHeaderBufferSize = 65536;

// Seekable output of Write7z: a file or a memory block.
class I7zOutput {
 public:
  virtual ~I7zOutput() = default;
  // Appends; answers the count written (short means failure).
  virtual size_t Write(const void* data, size_t length) = 0;
  // Bytes written so far.
  virtual bool GetPosition(uint64_t* position) = 0;
  // Overwrites `length` bytes at `offset`, inside what was written.
  virtual bool WriteAt(uint64_t offset, const void* data, size_t length) = 0;
  // The last-write time as a FILETIME (100 ns units since 1601-01-01 UTC).
  virtual bool GetLastWriteTime(uint64_t* filetime) = 0;
};

// The memory input stream of CompressBufferTo7z (SDK sequential input).
struct CMemoryInStream {
  ISeqInStream vt;
  const Byte* data;
  UInt64 size;
  UInt64 pos;
};
void MemoryInStream_Init(CMemoryInStream* stream, const void* data, UInt64 size);
SRes MemoryInStreamRead(void* p, void* buf, size_t* size);

// Header assembly: appends to a fixed buffer and folds each byte into the
// running CRC. Bytes beyond the buffer set `overflow` and are dropped.
struct C7zHeaderState {
  Byte buf[k7zHeaderBufferSize];
  size_t pos;
  UInt32 crc;  // running CRC-32 before the final inversion
  bool overflow;
};
void Write7zByte(C7zHeaderState* h, Byte b);
void Write7zNumber(C7zHeaderState* h, UInt64 value);
void Write7zUInt32(C7zHeaderState* h, UInt32 value);
void Write7zUInt64(C7zHeaderState* h, UInt64 value);
void SetUInt32LE(Byte* p, UInt32 value);
void SetUInt64LE(Byte* p, UInt64 value);

// The encoder settings of every archive (liblzma's LZMA1 options): 16 MiB
// dictionary, lc 3, lp 0, pb 2, 32 fast bytes, bt4 with 32 cycles, normal
// mode, no end marker. They give the five property bytes 5D 00 00 00 01.
lzma_options_lzma Lzma7zEncoderOptions();

// Allocator of the LZMA encoder: heap blocks, the large ones on huge pages.
void* EncoderAlloc(void* p, size_t size);
void EncoderFree(void* p, void* address);

// Writes the whole archive to `out` (which must be empty): SZ_OK (0),
// SZ_ERROR_MEM (2) when the encoder cannot be created, SZ_ERROR_PARAM for a
// name that does not fit the header, SZ_ERROR_READ when the input stream
// fails, SZ_ERROR_WRITE for a failed write, or SZ_ERROR_FAIL for another
// error of the encoder.
SRes Write7z(I7zOutput* out, const wchar_t* entryName, ISeqInStream* inStream, UInt64 unpackSize);

// 1 when the archive at archivePath was written (created or replaced),
// 0 otherwise (an old file at archivePath is left as it was).
int CompressBufferTo7z(const wchar_t* archivePath, const wchar_t* entryName, const void* data,
                       UInt64 length);
// Packs the file at sourcePath; the entry name is the source path's text
// after its first path separator ('/' or '\'), or the whole path without one.
int CompressFileTo7z(const wchar_t* archivePath, const wchar_t* sourcePath);
// Packs into memory: 1 and the archive in `*archive` / `*archiveLength`,
// or 0. The MTime is the clock's current time.
int CompressBufferTo7zInMemory(const wchar_t* entryName, const void* data, UInt64 length,
                               AesFileBuffer* archive, size_t* archiveLength);
