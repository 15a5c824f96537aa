/*
 * Turns documents into encrypted containers and back, on disk or in memory. Encoding copies the
 * key schedule under the lock, then pads, encrypts and hashes the document chunk by chunk into a
 * temporary file and writes the header last. Decoding checks the header against the real file
 * length, then hashes the stored bytes while decrypting them, and hands over a result once the
 * digest has matched. SetKey must have run before an encode or decode can use a key; checking a
 * container needs none. Checks that fail leave through Exit0, where the result set so far is
 * returned.
 */
#include "app/web/skyharbor/docformats/aesfile.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "app/web/skyharbor/docformats/docalloc.h"
#include "app/web/skyharbor/docformats/docfile.h"
#include "app/web/skyharbor/docformats/aescipher.h"
#include "app/web/skyharbor/docformats/payloadstream.h"
#include "skyhaven/md5.h"
#include "skyhaven/writelog.h"

namespace {

// Names the check macros print, so the log reads like the file API calls.
constexpr int INVALID_HANDLE_VALUE = -1;
// Stands both for a failed size query and for a size too large to handle, so one comparison
// refuses either.
constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFFu;
// The largest document whose padded length still fits 32 bits.
constexpr DWORD MAX_DOCUMENT_SIZE = 0xFFFFFFF0u;
// sizeof counts the terminating zero, which is not stored: 20 - 1 = 19, the offset at which the
// version field starts.
constexpr size_t kMagicLength = sizeof(_def_AESFILE_HEADER) - 1;

// Each byte is widened to 32 bits before its shift; shifted as a plain int, a top byte of 0x80 or
// more would not fit. The bytes 20 00 00 00 (hex) give 32.
inline uint32_t Load32(const BYTE* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline void Store32(BYTE* p, uint32_t v) {
  p[0] = static_cast<BYTE>(v);
  p[1] = static_cast<BYTE>(v >> 8);
  p[2] = static_cast<BYTE>(v >> 16);
  p[3] = static_cast<BYTE>(v >> 24);
}

// explicit_bzero is used because a compiler may drop a plain memset on memory that is not read
// again.
void Wipe(void* p, size_t n) { explicit_bzero(p, n); }

// Callers put the block into an AesFileBuffer, which releases it with free, so the allocator
// behind this must stay compatible with free.
BYTE* AllocBytes(size_t n) { return static_cast<BYTE*>(DocAlloc(n)); }

}  // namespace

// ---------------------------------------------------------------------------
// Block functions

void CAesFile::ExpandEncryptKey(const BYTE key[32], KeySchedule* ks) {
  aescipher::ExpandEncryptKey(key, ks->rk);
}

void CAesFile::ExpandDecryptKey(const BYTE key[32], KeySchedule* ks) {
  aescipher::ExpandDecryptKey(key, ks->rk);
}

void CAesFile::EncryptBlock(const KeySchedule& ks, const BYTE in[16], BYTE out[16]) {
  aescipher::ActiveAesEngine().encrypt(ks.rk, in, out, 1);
}

void CAesFile::DecryptBlock(const KeySchedule& ks, const BYTE in[16], BYTE out[16]) {
  aescipher::ActiveAesEngine().decrypt(ks.rk, in, out, 1);
}

void CAesFile::EncryptBlocks(const KeySchedule& ks, const BYTE* in, BYTE* out, size_t blocks) {
  aescipher::ActiveAesEngine().encrypt(ks.rk, in, out, blocks);
}

void CAesFile::DecryptBlocks(const KeySchedule& ks, const BYTE* in, BYTE* out, size_t blocks) {
  aescipher::ActiveAesEngine().decrypt(ks.rk, in, out, blocks);
}

// ---------------------------------------------------------------------------
// Key

CAesFile::CAesFile() : m_nKeySet(0), m_encKey{}, m_decKey{} {}

// Clears the expanded schedules so that no key material stays behind in the freed object.
CAesFile::~CAesFile() {
  Wipe(&m_encKey, sizeof(m_encKey));
  Wipe(&m_decKey, sizeof(m_decKey));
}

// Expands both schedules into locals first and takes the lock just for the copy, so running
// operations are not held up by key expansion. A refused key leaves the old one in force.
int CAesFile::SetKey(const BYTE* key, int length) {
  if (length != 32 || key == nullptr) return AESFILE_E_ERROR;
  KeySchedule enc, dec;
  ExpandEncryptKey(key, &enc);
  ExpandDecryptKey(key, &dec);
  {
    // Both schedules and the flag change under one lock, so a snapshot taken afterwards finds the
    // two directions belonging to the same key.
    std::lock_guard<std::mutex> lock(m_lock);
    m_encKey = enc;
    m_decKey = dec;
    m_nKeySet = 1;
  }
  Wipe(&enc, sizeof(enc));
  Wipe(&dec, sizeof(dec));
  return AESFILE_S_OK;
}

// Copies the schedule out so that the caller can work through a long file without holding the
// lock. On false, *ks is left unset. The caller owns the copy and has to wipe it.
bool CAesFile::TakeEncryptKey(KeySchedule* ks) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (!m_nKeySet) return false;
  *ks = m_encKey;
  return true;
}

bool CAesFile::TakeDecryptKey(KeySchedule* ks) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (!m_nKeySet) return false;
  *ks = m_decKey;
  return true;
}

// ---------------------------------------------------------------------------
// Container
//
// Payloads are processed in chunks small enough to stay in the cache: each
// chunk is read, hashed and en- or decrypted while it is hot, and written
// out, so encoding and decoding to a file hold one chunk, not the document.

int ReadContainerHeader(const BYTE* header, ContainerHeader* h) {
  // The magic is compared first because the other fields mean nothing without it. Versions above 1
  // are refused before the digest and sizes are read; a version of 0 passes.
  if (std::memcmp(header, _def_AESFILE_HEADER, kMagicLength) != 0) return AESFILE_S_NOTCONTAINER;
  h->dwVersion = Load32(header + 19);
  if (h->dwVersion > AESFILE_VERSION) return AESFILE_E_VERSION;
  std::memcpy(h->digest, header + 23, sizeof(h->digest));
  h->dwFileSize = Load32(header + 39);
  h->dwBufSize = Load32(header + 43);
  return AESFILE_S_OK;
}

// The sum is made in 64 bits: with M = 0xFFFFFFF0, adding 47 in 32 bits would wrap to 31 and could
// match a tiny file. For N = 20 and M = 32 the file must be 79 bytes long.
bool ContainerSizesAgree(const ContainerHeader& h, uint64_t length) {
  return uint64_t{h.dwBufSize} + AESFILE_HEADER_SIZE == length && h.dwBufSize >= h.dwFileSize &&
         h.dwBufSize % 16 == 0;
}

namespace {

// Being a multiple of 16, a full chunk ends on a block boundary, so chunks can be encrypted or
// decrypted independently of each other.
constexpr size_t kChunkSize = size_t{1} << 18;  // a multiple of 16

// Opens a container and checks its header against the file's length.
// 0: the file is positioned at the payload; else 1, -1 or AESFILE_E_VERSION.
// N and M are stored as soon as they are read.
int OpenContainer(CDocReadFile& file, const wchar_t* path, ContainerHeader* h, unsigned* bufSize,
                  unsigned* fileSize) {
  // Starts as failure, so a check that jumps to Exit0 before the header is parsed answers -1. The
  // inner braces end before the label because C++ forbids jumping over initialised variables that
  // are still in scope there.
  int nResult = AESFILE_E_ERROR;
  {
    file.Open(path);
    int hFile = file.Descriptor();
    ERROR_CHECK_BOOL(INVALID_HANDLE_VALUE != hFile);

    // Sizes are 32-bit; a larger file is refused before anything is read.
    uint64_t size = 0;
    DWORD dwFileSize = file.GetSize(&size) && size < INVALID_FILE_SIZE ? static_cast<DWORD>(size)
                                                                         : INVALID_FILE_SIZE;
    ERROR_CHECK_BOOL(INVALID_FILE_SIZE != dwFileSize);

    const DWORD dwHeaderSize = AESFILE_HEADER_SIZE;
    // A file shorter than a header, even an empty one, is an ordinary non-container and not an
    // error, so callers still pass its bytes on.
    if (dwFileSize < dwHeaderSize) {
      nResult = AESFILE_S_NOTCONTAINER;
      goto Exit0;
    }
    BYTE header[AESFILE_HEADER_SIZE];
    long long nRead = file.Read(header, dwHeaderSize);
    // A read error counts as zero bytes, so errors and short reads fail the same comparison.
    DWORD dwBytesOp = nRead < 0 ? 0 : static_cast<DWORD>(nRead);
    ERROR_CHECK_BOOL(dwHeaderSize == dwBytesOp);

    nResult = ReadContainerHeader(header, h);
    if (nResult != AESFILE_S_OK) goto Exit0;
    *fileSize = h->dwFileSize;
    *bufSize = h->dwBufSize;
    // A file with the right magic but the wrong length, such as a truncated container, is answered
    // as 1, not -1. The sizes have already been stored by then.
    if (!ContainerSizesAgree(*h, dwFileSize)) nResult = AESFILE_S_NOTCONTAINER;
  }
Exit0:
  return nResult;
}

// Reads the payload chunk by chunk, hashing each chunk and then handing it
// to sink(chunk, length, offset), which may change it. The chunks land in
// `whole` (M bytes) when given, else one after another in `scratch`.
// 0: the digest matches; 1: it differs; -1: a short read.
template <typename Sink>
int StreamPayload(CDocReadFile& file, const ContainerHeader& h, BYTE* whole, BYTE* scratch, Sink&& sink) {
  // The sink sees each chunk before the digest is known, so whatever it produces stays provisional
  // until this returns 0.
  int nResult = AESFILE_E_ERROR;
  {
    const DWORD dwBufSize = h.dwBufSize;
    DWORD dwBytesOp = 0;
    CMD5 md5;
    while (dwBytesOp < dwBufSize) {
      // For M = 262160 the passes take 262144 and then 16 bytes. With M = 0 the loop does not run
      // and the digest of no data is compared.
      size_t length = std::min<size_t>(kChunkSize, dwBufSize - dwBytesOp);
      BYTE* chunk = whole ? whole + dwBytesOp : scratch;
      long long nRead = file.Read(chunk, length);
      // Leaving early keeps dwBytesOp below dwBufSize, which the check after the loop turns into
      // -1.
      if (nRead != static_cast<long long>(length)) break;
      // Hashing has to come before the sink: the digest covers the stored, encrypted bytes, and a
      // decrypting sink overwrites them in place.
      md5.Update(chunk, length);
      sink(chunk, length, dwBytesOp);
      dwBytesOp += static_cast<DWORD>(length);
    }
    ERROR_CHECK_BOOL(dwBufSize == dwBytesOp);
    BYTE digest[_def_AESFILE_MD5LEN];
    md5.Final(digest);
    nResult = std::memcmp(digest, h.digest, sizeof(digest)) == 0 ? AESFILE_S_OK : AESFILE_S_NOTCONTAINER;
  }
Exit0:
  return nResult;
}

// Reads a whole file (below 4 GiB) into a new block.
int ReadWholeFile(const wchar_t* path, AesFileBuffer* bytes, unsigned* length) {
  int nResult = AESFILE_E_ERROR;
  {
    CDocReadFile file;
    file.Open(path);
    int hFile = file.Descriptor();
    ERROR_CHECK_BOOL(INVALID_HANDLE_VALUE != hFile);
    uint64_t size = 0;
    DWORD dwFileSize = file.GetSize(&size) && size < INVALID_FILE_SIZE ? static_cast<DWORD>(size)
                                                                         : INVALID_FILE_SIZE;
    ERROR_CHECK_BOOL(INVALID_FILE_SIZE != dwFileSize);
    BYTE* pBufIn = AllocBytes(dwFileSize);
    ERROR_CHECK_BOOL(pBufIn);
    // The caller's buffer owns the block from here on, so the error exits below need not free it.
    bytes->reset(pBufIn);
    long long nRead = file.Read(pBufIn, dwFileSize);
    DWORD dwBytesOp = nRead < 0 ? 0 : static_cast<DWORD>(nRead);
    // Dropped before the check jumps away, so the caller does not receive a partly filled block.
    if (dwFileSize != dwBytesOp) bytes->reset();
    ERROR_CHECK_BOOL(dwFileSize == dwBytesOp);
    *length = dwFileSize;
    nResult = AESFILE_S_OK;
  }
Exit0:
  return nResult;
}

}  // namespace

// Pulls the document through read in order, and expects it to fill exactly the n bytes asked for
// or return false. On 0 the temporary file is sealed but not yet renamed; Commit is left to the
// caller.
template <typename Reader>
int CAesFile::WriteContainer(const KeySchedule& ks, DWORD dwFileSize, CDocReplaceFile& file, Reader&& read) {
  int nResult = AESFILE_E_ERROR;
  {
    // Also catches the INVALID_FILE_SIZE that EncodeBufferToFile passes for an overlong buffer.
    // Above this limit the rounding below would wrap: 0xFFFFFFF1 + 15 becomes 0.
    ERROR_CHECK_BOOL(MAX_DOCUMENT_SIZE >= dwFileSize);
    // Rounds up to whole blocks: 0 stays 0, 16 stays 16, 17 becomes 32.
    const DWORD dwBufSize = (dwFileSize + 15) & ~DWORD{15};
    AesFileBuffer pBufIn(AllocBytes(kChunkSize));
    ERROR_CHECK_BOOL(pBufIn);

    file.Create();
    int hFile = file.Descriptor();
    ERROR_CHECK_BOOL(INVALID_HANDLE_VALUE != hFile);

    // The payload first, behind room for the header, whose digest is known
    // only at the end.
    CMD5 md5;
    DWORD dwBytesOp = 0;
    DWORD dwDone = 0;
    while (dwDone < dwBufSize) {
      size_t length = std::min<size_t>(kChunkSize, dwBufSize - dwDone);
      // The subtraction cannot go below zero: dwDone is a multiple of 16 below dwBufSize, and the
      // padding is under 16 bytes. For N = 262145 the second pass has length 16 and plain 1.
      size_t plain = std::min<size_t>(length, dwFileSize - dwDone);
      if (plain && !read(pBufIn.get(), plain)) break;
      dwBytesOp = dwDone + static_cast<DWORD>(plain);
      // From the second pass on the buffer still holds the previous chunk's ciphertext, so the
      // tail must be cleared to make the padding zero.
      std::memset(pBufIn.get() + plain, 0, length - plain);
      // Encrypted before it is hashed, because readers check the digest over the bytes as stored.
      EncryptBlocks(ks, pBufIn.get(), pBufIn.get(), length / 16);
      md5.Update(pBufIn.get(), length);
      if (!file.WriteAt(AESFILE_HEADER_SIZE + uint64_t{dwDone}, pBufIn.get(), length)) {
        // Marks a failed write. No real position can equal it, since dwBufSize is at most
        // 0xFFFFFFF0.
        dwDone = ~DWORD{0};
        break;
      }
      dwDone += static_cast<DWORD>(length);
    }
    // Reached with a short count when read failed. dwBytesOp then still holds the bytes of earlier
    // chunks, which is less than dwFileSize, so this check fails and reports the source, not the
    // output.
    if (dwDone != ~DWORD{0} && dwDone < dwBufSize) {
      ERROR_CHECK_BOOL(dwFileSize == dwBytesOp);
    }
    // A failed write becomes 0 here and fails the next check. An empty document passes with 0 on
    // both sides.
    dwBytesOp = dwDone == dwBufSize ? dwBufSize : 0;
    ERROR_CHECK_BOOL(dwBufSize == dwBytesOp);
    Wipe(pBufIn.get(), kChunkSize);
    BYTE digest[_def_AESFILE_MD5LEN];
    md5.Final(digest);

    DWORD dwVersion = AESFILE_VERSION;
    BYTE field[4];
    dwBytesOp = file.WriteAt(0, _def_AESFILE_HEADER, kMagicLength) ? kMagicLength : 0;
    ERROR_CHECK_BOOL(strlen(_def_AESFILE_HEADER) == dwBytesOp);
    Store32(field, dwVersion);
    dwBytesOp = file.WriteAt(19, field, 4) ? 4 : 0;
    ERROR_CHECK_BOOL(sizeof(dwVersion) == dwBytesOp);
    dwBytesOp = file.WriteAt(23, digest, sizeof(digest)) ? sizeof(digest) : 0;
    ERROR_CHECK_BOOL(_def_AESFILE_MD5LEN == dwBytesOp);
    Store32(field, dwFileSize);
    dwBytesOp = file.WriteAt(39, field, 4) ? 4 : 0;
    ERROR_CHECK_BOOL(sizeof(dwFileSize) == dwBytesOp);
    Store32(field, dwBufSize);
    dwBytesOp = file.WriteAt(43, field, 4) ? 4 : 0;
    ERROR_CHECK_BOOL(sizeof(dwBufSize) == dwBytesOp);
    // Sealing comes after the last header field and before success is reported, so the caller's
    // Commit acts on a finished file.
    ERROR_CHECK_BOOL(file.Seal());
    nResult = AESFILE_S_OK;
  }
Exit0:
  return nResult;
}

// The size is taken once at the start. If the file shrinks while it is read, a short read makes
// the encode fail and Commit is not reached.
int CAesFile::EncodeFile(const wchar_t* path) {
  int nResult = AESFILE_E_ERROR;
  KeySchedule ks;
  if (!TakeEncryptKey(&ks)) return AESFILE_S_NOKEY;
  {
    CDocReadFile file;
    file.Open(path);
    int hFile = file.Descriptor();
    ERROR_CHECK_BOOL(INVALID_HANDLE_VALUE != hFile);

    uint64_t size = 0;
    DWORD dwFileSize = file.GetSize(&size) && size < INVALID_FILE_SIZE ? static_cast<DWORD>(size)
                                                                         : INVALID_FILE_SIZE;
    ERROR_CHECK_BOOL(INVALID_FILE_SIZE != dwFileSize);
    CDocReplaceFile out(path);
    nResult = WriteContainer(ks, dwFileSize, out, [&file](BYTE* dst, size_t n) {
      return file.Read(dst, n) == static_cast<long long>(n);
    });
    if (nResult == AESFILE_S_OK && !out.Commit()) nResult = AESFILE_E_ERROR;
  }
Exit0:
  Wipe(&ks, sizeof(ks));
  return nResult;
}

int CAesFile::EncodeBufferToFile(const BYTE* data, size_t length, const wchar_t* path) {
  CDocReplaceFile file(path);
  int nResult = EncodeBufferToFile(data, length, &file);
  if (nResult == AESFILE_S_OK && !file.Commit()) nResult = AESFILE_E_ERROR;
  return nResult;
}

int CAesFile::EncodeBufferToFile(const BYTE* data, size_t length, CDocReplaceFile* file) {
  KeySchedule ks;
  if (!TakeEncryptKey(&ks)) return AESFILE_S_NOKEY;
  // An overlong buffer is turned into the size WriteContainer refuses, before any of its bytes are
  // copied.
  DWORD dwFileSize = length <= MAX_DOCUMENT_SIZE ? static_cast<DWORD>(length) : INVALID_FILE_SIZE;
  const BYTE* next = data;
  // The reader captures the cursor by reference, so each call continues where the last chunk
  // ended. For an empty document it is not called and data is not touched.
  int nResult = WriteContainer(ks, dwFileSize, *file, [&next](BYTE* dst, size_t n) {
    std::memcpy(dst, next, n);
    next += n;
    return true;
  });
  Wipe(&ks, sizeof(ks));
  return nResult;
}

int CAesFile::ReadEncodedFile(const wchar_t* path, unsigned* bufSize, unsigned* fileSize,
                              AesFileBuffer* payload) {
  int nResult = AESFILE_E_ERROR;
  if (payload) payload->reset();
  {
    CDocReadFile file;
    ContainerHeader h;
    int nr = OpenContainer(file, path, &h, bufSize, fileSize);
    if (nr != AESFILE_S_OK) {
      nResult = nr;
      goto Exit0;
    }
    // M was already matched to the real file length, so a forged header cannot ask for more than
    // the file holds. Without a payload to return, one chunk of scratch is enough.
    AesFileBuffer pBufIn(AllocBytes(payload ? h.dwBufSize : std::min<size_t>(kChunkSize, h.dwBufSize)));
    ERROR_CHECK_BOOL(pBufIn);
    auto none = [](BYTE*, size_t, size_t) {};
    nResult = payload ? StreamPayload(file, h, pBufIn.get(), nullptr, none)
                      : StreamPayload(file, h, nullptr, pBufIn.get(), none);
    // Ownership passes on after the digest has matched; on other results pBufIn frees the block
    // and *payload stays empty.
    if (nResult == AESFILE_S_OK && payload) *payload = std::move(pBufIn);
  }
Exit0:
  return nResult;
}

int CAesFile::CheckEncodedFile(const wchar_t* path) {
  unsigned bufSize = 0, fileSize = 0;
  return ReadEncodedFile(path, &bufSize, &fileSize, nullptr);
}

int CAesFile::DecodeFile(const wchar_t* src, const wchar_t* dst) {
  int nResult = AESFILE_E_ERROR;
  KeySchedule ks;
  // A missing key does not end the call here: a non-container must still be copied, and a damaged
  // container must still answer 1.
  const bool bHasKey = TakeDecryptKey(&ks);
  {
    unsigned dwBufSize = 0, dwFileSize = 0;
    int nr = AESFILE_E_ERROR;
    {
      CDocReadFile file;
      ContainerHeader h;
      nr = OpenContainer(file, src, &h, &dwBufSize, &dwFileSize);
      if (AESFILE_S_OK == nr) {
        AesFileBuffer pBufOut(AllocBytes(std::min<size_t>(kChunkSize, dwBufSize)));
        ERROR_CHECK_BOOL(pBufOut);
        if (!bHasKey) {
          // A valid container is told apart from a damaged one even so.
          nr = StreamPayload(file, h, nullptr, pBufOut.get(), [](BYTE*, size_t, size_t) {});
          if (AESFILE_S_OK == nr) {
            nResult = AESFILE_E_NOKEY;
            goto Exit0;
          }
        } else {
          // Decrypted into a temporary file that replaces dst only once the
          // digest has held; a damaged container never reaches dst.
          CDocReplaceFile out(dst);
          out.Create();
          int hFile = out.Descriptor();
          ERROR_CHECK_BOOL(INVALID_HANDLE_VALUE != hFile);
          DWORD dwBytesOp = 0;
          bool bWriteFailed = false;
          nr = StreamPayload(file, h, nullptr, pBufOut.get(), [&](BYTE* chunk, size_t length, size_t offset) {
            DecryptBlocks(ks, chunk, chunk, length / 16);
            // Cuts off the padding: with N = 20 and M = 32 the single chunk writes 20 bytes. M may
            // exceed N by more than a block, so a whole chunk can lie past the document and write
            // nothing.
            size_t plain = offset < dwFileSize ? std::min<size_t>(length, dwFileSize - offset) : 0;
            if (plain && !bWriteFailed) {
              if (out.Write(chunk, plain)) {
                dwBytesOp += static_cast<DWORD>(plain);
              } else {
                // The sink cannot stop the stream, so it only stops writing. Hashing goes on, and
                // the byte count, now short, fails the check after the digest.
                bWriteFailed = true;
              }
            }
            // The scratch block holds plaintext at this point; it is cleared before it is refilled
            // or freed.
            Wipe(chunk, length);
          });
          if (AESFILE_S_OK == nr) {
            // Set back to failure so that the two checks below answer -1 if the count is short or
            // the rename fails.
            nResult = AESFILE_E_ERROR;
            ERROR_CHECK_BOOL(dwFileSize == dwBytesOp);
            ERROR_CHECK_BOOL(out.Commit());
            nResult = AESFILE_S_OK;
            goto Exit0;
          }
        }
      }
    }
    // Reached when no document was delivered. The source file has gone out of scope, so the copy
    // below opens it afresh.
    nResult = nr;
    if (AESFILE_S_NOTCONTAINER == nr && std::wstring(src) != dst) {
      // Not ours: the next stage (7z, ZIP, raw bytes) decides what it holds.
      // A failed copy shows there as a missing file.
      CopyDocFile(src, dst);
    }
    // nResult is already set, so a non-container still returns 1 through this check.
    ERROR_CHECK_BOOL(AESFILE_S_OK == nr);
  }
Exit0:
  Wipe(&ks, sizeof(ks));
  return nResult;
}

// The key is looked up before the file is opened, so without one the answer is AESFILE_E_NOKEY
// whatever the file holds.
int CAesFile::DecodeFileStreamed(const wchar_t* path, const std::function<bool(IPayloadSource&)>& consume) {
  KeySchedule ks;
  if (!TakeDecryptKey(&ks)) return AESFILE_E_NOKEY;
  int nResult = AESFILE_E_ERROR;
  {
    CDocReadFile file;
    ContainerHeader h;
    unsigned dwBufSize = 0, dwFileSize = 0;
    nResult = OpenContainer(file, path, &h, &dwBufSize, &dwFileSize);
    if (nResult == AESFILE_S_OK) {
      // Declared after the file and header it is built from, the stream is destroyed before them
      // and before ks is wiped.
      CPayloadStream stream(file, h, ks);
      // Finish supplies the digest verdict, so its result decides even when consume succeeded.
      nResult = consume(stream) ? stream.Finish() : AESFILE_E_ERROR;
    }
  }
  Wipe(&ks, sizeof(ks));
  return nResult;
}

// One path can serve as both source and target because the target is replaced at Commit, after the
// payload has been read. For a non-container the equal paths skip the copy and the file stays as
// it is.
int CAesFile::DecodeFileInPlace(const wchar_t* path) { return DecodeFile(path, path); }

int CAesFile::DecodeFileToMemory(const wchar_t* path, AesFileBuffer* document, unsigned* length) {
  int nResult = AESFILE_E_ERROR;
  KeySchedule ks;
  const bool bHasKey = TakeDecryptKey(&ks);
  document->reset();
  {
    unsigned dwBufSize = 0, dwFileSize = 0;
    int nr = AESFILE_E_ERROR;
    {
      CDocReadFile file;
      ContainerHeader h;
      nr = OpenContainer(file, path, &h, &dwBufSize, &dwFileSize);
      if (AESFILE_S_OK == nr) {
        // With a key the whole payload is read into this block and decrypted in place, so it can
        // become the document without a second allocation.
        AesFileBuffer pBufIn(AllocBytes(bHasKey ? dwBufSize : std::min<size_t>(kChunkSize, dwBufSize)));
        ERROR_CHECK_BOOL(pBufIn);
        if (!bHasKey) {
          nr = StreamPayload(file, h, nullptr, pBufIn.get(), [](BYTE*, size_t, size_t) {});
          if (AESFILE_S_OK == nr) {
            nResult = AESFILE_E_NOKEY;
            goto Exit0;
          }
        } else {
          nr = StreamPayload(file, h, pBufIn.get(), nullptr, [&](BYTE* chunk, size_t n, size_t) {
            DecryptBlocks(ks, chunk, chunk, n / 16);
          });
          if (AESFILE_S_OK == nr) {
            // The padding is dropped; the block keeps its size.
            std::memset(pBufIn.get() + dwFileSize, 0, dwBufSize - dwFileSize);
            *document = std::move(pBufIn);
            *length = dwFileSize;
            nResult = AESFILE_S_OK;
            goto Exit0;
          }
          // The digest did not match or a read fell short, yet earlier chunks are already
          // decrypted, so the block is cleared before it is freed.
          Wipe(pBufIn.get(), dwBufSize);
        }
      }
    }
    if (AESFILE_S_NOTCONTAINER == nr) {
      // Not a container: hand on the file's own bytes.
      nr = ReadWholeFile(path, document, length);
      // Having read the plain bytes still answers 1, which tells the caller that nothing was
      // decrypted; a failed read answers -1.
      nResult = AESFILE_S_OK == nr ? AESFILE_S_NOTCONTAINER : nr;
      goto Exit0;
    }
    nResult = nr;
  }
Exit0:
  Wipe(&ks, sizeof(ks));
  return nResult;
}
