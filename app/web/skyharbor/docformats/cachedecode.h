// The document held in a cached container, read back into memory.
#pragma once

#include "app/web/skyharbor/docformats/aesfile.h"

// Decrypts the container at path (a file that is no container is taken as
// it is), then unpacks it: the entry of a 7z archive, else the single entry
// of a ZIP archive, else the bytes themselves. Answers a new buffer (freed
// by the holder) and its length, or null on failure. A payload that carries
// a 7z or ZIP signature but cannot be unpacked fails: damaged archive bytes
// are never handed over as the document.
//
// A container holding an archive of the shape Write7z makes is decoded as
// a second thread decrypts it (the decrypted archive is never held whole);
// its document counts only once the container's digest held.
// Everything happens in memory: no decrypted copy is ever written to disk.
// Documents are 32-bit sized; an entry that declares 4 GiB or more fails
// before anything is allocated.
AesFileBuffer DecodeCacheFileToMemory(CAesFile& aesFile, const wchar_t* path, unsigned* length);
