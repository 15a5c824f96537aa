// Reader of 7z archives: the entry concerned is the first entry (in archive
// order) that is not a directory.
//
// Reading goes through libarchive, restricted to the 7z format. libarchive
// does not verify the 32-byte start header, so every read first checks its
// signature and CRC here; an archive that fails is no 7z archive. An
// archive in memory of exactly the shape Write7z makes (one LZMA stream, no
// stored CRC, one file) is decoded here instead, straight into a buffer
// sized from its header.
#pragma once

#include <cstddef>
#include <cstdint>

#include "app/web/skyharbor/docformats/aesfile.h"

// Whether `data` starts with a 7z signature and a start header whose CRC
// holds. `length` must be at least 32 for a true answer.
bool Check7zStartHeader(const void* data, size_t length);

// Size query: with no buffer, or with *size all ones, stores the length of
// the entry and answers 1. Extraction: otherwise copies the entry into
// buffer (capacity *size) and answers 1, leaving *size as it was. 0 for a
// missing or unreadable file, no 7z archive, failed header CRCs, no entry
// that is not a directory, a buffer too small (left untouched), or an entry
// that cannot be decoded. Never writes beyond *size bytes.
int Extract7zToBuffer(const wchar_t* archivePath, BYTE* buffer, uint64_t* size);

// Writes the entry to the file at destPath (created or replaced through a
// temporary file): 1, or 0 as above or when the file cannot be written.
int Extract7zToFile(const wchar_t* archivePath, const wchar_t* destPath);

// The entry of an archive held in memory, read into a new buffer.
enum class E7zExtract {
  kOk,          // *entry holds *entryLength bytes
  kNotArchive,  // no 7z archive, or none with an entry that is not a directory
  kFailed,      // a 7z archive whose entry could not be read
};
// The buffer is sized once from the declared length when the stream could
// plausibly expand to it (64 times its packed size and 1 MiB); beyond that
// it grows with the bytes the decoder actually produces, so a damaged
// header that declares a huge entry cannot make it allocate much more than
// the data yields. Our own archives fail when the stream does not yield
// exactly the declared length. Entries of `maxLength` bytes or more fail
// before anything is allocated.
E7zExtract Extract7zMemoryToBuffer(const void* archive, size_t archiveLength, uint64_t maxLength,
                                   AesFileBuffer* entry, size_t* entryLength);

// The same for an archive of exactly the shape Write7z makes, read from a
// decrypted container as its bytes arrive (payloadstream.h): decoding
// starts with the first piece. kNotArchive for any other shape (the
// caller reads it the other way); the same sizing and length checks.
E7zExtract Extract7zStreamToBuffer(IPayloadSource& source, uint64_t maxLength, AesFileBuffer* entry,
                                   size_t* entryLength);
