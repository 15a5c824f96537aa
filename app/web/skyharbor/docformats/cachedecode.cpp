#include "app/web/skyharbor/docformats/cachedecode.h"

#include "app/web/skyharbor/docformats/sevenzreader.h"
#include "app/web/skyharbor/docformats/zipreader.h"
#include "skyhaven/writelog.h"

#include <cstring>
#include <string_view>

namespace {

// Entries must fit the 32-bit length the callers take.
constexpr uint64_t kMaxDocument = uint64_t{1} << 32;

bool StartsWith(const BYTE* data, size_t length, std::string_view prefix) {
  return length >= prefix.size() && std::memcmp(data, prefix.data(), prefix.size()) == 0;
}

// An archive's own signature at the start: such a payload is an archive or
// damage, never a document to hand over as it is.
bool Has7zSignature(const BYTE* data, size_t length) {
  return StartsWith(data, length, std::string_view("7z\xBC\xAF\x27\x1C", 6));
}
// The local header of a first entry (an empty archive holds none).
bool HasZipSignature(const BYTE* data, size_t length) {
  return StartsWith(data, length, std::string_view("PK\x03\x04", 4));
}

}  // namespace

AesFileBuffer DecodeCacheFileToMemory(CAesFile& aesFile, const wchar_t* path, unsigned* length) {
  HRESULT hr = S_OK;
  AesFileBuffer result;
  {
    // Our own containers: decrypted on a second thread while the archive
    // decodes. Counts only once the container's digest held; every other
    // file, or a digest that differs, is read again the general way below.
    E7zExtract streamed = E7zExtract::kNotArchive;
    size_t streamedLength = 0;
    int nStreamed = aesFile.DecodeFileStreamed(path, [&](IPayloadSource& source) {
      streamed = Extract7zStreamToBuffer(source, kMaxDocument, &result, &streamedLength);
      return streamed != E7zExtract::kNotArchive;
    });
    if (nStreamed == AESFILE_S_OK) {
      bool bRet = streamed == E7zExtract::kOk;
      ERROR_CHECK_BOOLEX_MSG(bRet, 4, L"UnCompress File Failded!");
      *length = static_cast<unsigned>(streamedLength);
      goto Exit0;
    }
    result.reset();

    AesFileBuffer decoded;
    unsigned decodedLength = 0;
    int nAesRet = aesFile.DecodeFileToMemory(path, &decoded, &decodedLength);
    ERROR_CHECK_BOOLEX_MSG(AESFILE_E_ERROR < nAesRet, 4, L"Decode File Failded!");

    size_t entryLength = 0;
    E7zExtract extracted = Extract7zMemoryToBuffer(decoded.get(), decodedLength, kMaxDocument, &result, &entryLength);
    if (extracted != E7zExtract::kNotArchive || Has7zSignature(decoded.get(), decodedLength)) {
      bool bRet = extracted == E7zExtract::kOk;
      ERROR_CHECK_BOOLEX_MSG(bRet, 4, L"UnCompress File Failded!");
      *length = static_cast<unsigned>(entryLength);
      goto Exit0;
    }

    CZipReader zip;
    uint64_t entries = 0;
    if (zip.OpenMemory(decoded.get(), decodedLength) && zip.GetEntryCount(&entries) && entries == 1) {
      ERROR_CHECK_BOOLEX(zip.ReadFirstEntry(kMaxDocument, &result, &entryLength));
      *length = static_cast<unsigned>(entryLength);
      goto Exit0;
    }
    // An archive of several entries is handed over as it is; one that
    // cannot even be opened is damaged.
    ERROR_CHECK_BOOLEX_MSG(zip.IsOpen() || !HasZipSignature(decoded.get(), decodedLength), 4,
                           L"UnCompress File Failded!");
    // Neither archive: the document is the bytes themselves.
    result = std::move(decoded);
    *length = decodedLength;
  }
Exit0:
  if (FAILED(hr)) result.reset();
  return result;
}
