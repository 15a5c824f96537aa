/*
 * Turns an encrypted cache file into the document it holds, entirely in memory. The decrypted
 * bytes are tried as a 7z archive, then as a zip with a single entry, and otherwise returned as
 * they are. The caller owns the returned buffer; on failure it is empty and the length is left
 * unwritten.
 */
#include "app/web/skyharbor/addin/twstorage/cachedecode.h"

#include "app/web/skyharbor/addin/twstorage/sevenzreader.h"
#include "app/web/skyharbor/addin/twstorage/zipreader.h"
#include "skyhaven/writelog.h"

namespace {

// Entries must fit the 32-bit length the callers take.
constexpr uint64_t kMaxDocument = uint64_t{1} << 32;

}  // namespace

AesFileBuffer DecodeCacheFileToMemory(CAesFile& aesFile, const wchar_t* path, unsigned* length) {
  HRESULT hr = S_OK;
  AesFileBuffer result;
  {
    AesFileBuffer decoded;
    unsigned decodedLength = 0;
    int nAesRet = aesFile.DecodeFileToMemory(path, &decoded, &decodedLength);
    ERROR_CHECK_BOOLEX_MSG(AESFILE_E_ERROR < nAesRet, 4, L"Decode File Failded!");

    size_t entryLength = 0;
    E7zExtract extracted = Extract7zMemoryToBuffer(decoded.get(), decodedLength, kMaxDocument, &result, &entryLength);
    // Data recognised as 7z but not extracted is an error and is not tried as a zip.
    if (extracted != E7zExtract::kNotArchive) {
      bool bRet = extracted == E7zExtract::kOk;
      ERROR_CHECK_BOOLEX_MSG(bRet, 4, L"UnCompress File Failded!");
      *length = static_cast<unsigned>(entryLength);
      goto Exit0;
    }

    CZipReader zip;
    uint64_t entries = 0;
    // A zip with several entries, such as a docx, is itself the document and falls through whole.
    if (zip.OpenMemory(decoded.get(), decodedLength) && zip.GetEntryCount(&entries) && entries == 1) {
      ERROR_CHECK_BOOLEX(zip.ReadFirstEntry(kMaxDocument, &result, &entryLength));
      *length = static_cast<unsigned>(entryLength);
      goto Exit0;
    }
    // Neither archive: the document is the bytes themselves.
    result = std::move(decoded);
    *length = decodedLength;
  }
Exit0:
  // An extractor may have left something in the buffer before failing.
  if (FAILED(hr)) result.reset();
  return result;
}
