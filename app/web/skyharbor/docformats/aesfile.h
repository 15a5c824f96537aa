// The encrypted document container and its AES-256 cipher.
//
// A container is a 47-byte header followed by the document encrypted with
// AES-256 in ECB mode:
//   0  19  magic "Tarnwell_FileHeader" (no terminator)
//   19  4  dwVersion, 1
//   23 16  MD5 of the M payload bytes as stored
//   39  4  dwFileSize N, the document's length
//   43  4  dwBufSize M, N rounded up to a multiple of 16
//   47  M  payload: the document, zero-padded to M bytes, encrypted
// Integers are little-endian. A well-formed container is exactly 47 + M
// bytes long; readers accept any M >= N that is a multiple of 16.
//
// Results (int): 0 success / valid container, 1 not a container (the file is
// handed on unchanged), 2 no key when encoding (file left plain), -1 failure,
// 0x80000000 unsupported container version, 0x80000001 no key when decoding.
// Callers treat 0, 1 and 2 as success and every negative value as failure.
//
// Thread safety: one object is shared by every route and transfer callback.
// SetKey may run concurrently with encodes and decodes; each operation works
// on a snapshot of the key taken under the object's lock, so none sees a
// schedule half replaced. ReadEncodedFile and CheckEncodedFile use no key.
//
// Files on disk: every file these operations write (the container, a decoded
// document) is written to a unique 0600 temporary file in the destination's
// folder and renamed over the destination only once complete, so a failure
// never destroys the previous content. Sizes are 32-bit: a document or file
// of 4 GiB or more is refused before anything is allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>

#include "app/web/skyharbor/docformats/docfile.h"
#include "platform/wintypes.h"

#define _def_AESFILE_HEADER "Tarnwell_FileHeader"
#define _def_AESFILE_MD5LEN 16

constexpr int AESFILE_S_OK = 0;
constexpr int AESFILE_S_NOTCONTAINER = 1;
constexpr int AESFILE_S_NOKEY = 2;
constexpr int AESFILE_E_ERROR = -1;
constexpr int AESFILE_E_VERSION = static_cast<int>(0x80000000u);
constexpr int AESFILE_E_NOKEY = static_cast<int>(0x80000001u);

constexpr DWORD AESFILE_HEADER_SIZE = 47;
constexpr DWORD AESFILE_VERSION = 1;

// What a container's header holds.
struct ContainerHeader {
  DWORD dwVersion;
  BYTE digest[_def_AESFILE_MD5LEN];
  DWORD dwFileSize;  // N: the document's length
  DWORD dwBufSize;   // M: the padded payload's length
};
// Reads the first AESFILE_HEADER_SIZE bytes of a container into `h`:
// AESFILE_S_NOTCONTAINER without the magic, AESFILE_E_VERSION for a newer
// version (both leave the sizes unread), else AESFILE_S_OK.
int ReadContainerHeader(const BYTE* header, ContainerHeader* h);
// Whether the sizes a header declares agree with a container of `length`
// bytes; only then are they trusted with an allocation.
bool ContainerSizesAgree(const ContainerHeader& h, uint64_t length);

class IPayloadSource;

// A heap block from malloc, released with free.
struct AesFileFree {
  void operator()(void* p) const { std::free(p); }
};
using AesFileBuffer = std::unique_ptr<BYTE[], AesFileFree>;

class CAesFile {
 public:
  // 15 round keys of four words each; words hold the bytes little-endian.
  struct KeySchedule {
    uint32_t rk[60];
  };

  CAesFile();
  ~CAesFile();
  CAesFile(const CAesFile&) = delete;
  CAesFile& operator=(const CAesFile&) = delete;

  // 0, or -1 when length is not 32 (nothing changes). Replaces any old key.
  int SetKey(const BYTE* key, int length);

  // Rewrites the plain file at path as a container. 0, 2 (no key, file
  // untouched) or -1 (the old file is still in place).
  int EncodeFile(const wchar_t* path);
  // Writes a container of the `length` bytes at `data` to path (created or
  // replaced). Same results as EncodeFile. Lets a caller encrypt a document
  // that never touched the disk in plain form.
  int EncodeBufferToFile(const BYTE* data, size_t length, const wchar_t* path);
  // The same, written and flushed to the disk under `file`'s temporary
  // name; the caller renames it over the target with file->Commit(), which
  // is then only a rename.
  int EncodeBufferToFile(const BYTE* data, size_t length, CDocReplaceFile* file);

  // Reads and checks a container without the key. On 0 stores M and N and,
  // when `payload` is given, hands over the M payload bytes. `*payload` is
  // reset first. Results 0, 1, -1, 0x80000000.
  static int ReadEncodedFile(const wchar_t* path, unsigned* bufSize, unsigned* fileSize,
                             AesFileBuffer* payload = nullptr);
  static int CheckEncodedFile(const wchar_t* path);

  // Writes the document of the container src to dst. A file that is no
  // container is copied unchanged (result 1). Results 0, 1, -1, 0x80000000,
  // 0x80000001.
  int DecodeFile(const wchar_t* src, const wchar_t* dst);
  int DecodeFileInPlace(const wchar_t* path);
  // Like DecodeFile, but hands the document (or, for result 1, the file's
  // own bytes) over in memory, so that no plain copy is written to disk.
  // `*document` is reset first; `*length` is set on results 0 and 1.
  int DecodeFileToMemory(const wchar_t* path, AesFileBuffer* document, unsigned* length);
  // For a container and a key: hands `consume` a source of the decrypted
  // payload, read ahead on a second thread (payloadstream.h). When consume
  // answers true, the whole payload is hashed: AESFILE_S_OK when the digest
  // held, and only then does what consume made count. Anything else
  // (consume answered false, no container, another digest, no key, a
  // failure) answers another result: the caller decodes the old way.
  int DecodeFileStreamed(const wchar_t* path, const std::function<bool(IPayloadSource&)>& consume);

  // The block functions run on the process's AES engine (aescipher.h): the
  // CPU's AES instructions where it has them, else the table code.
  // One 16-byte block through a schedule; in and out may be the same.
  static void EncryptBlock(const KeySchedule& ks, const BYTE in[16], BYTE out[16]);
  static void DecryptBlock(const KeySchedule& ks, const BYTE in[16], BYTE out[16]);
  // ECB over `blocks` consecutive blocks; in and out may be the same.
  static void EncryptBlocks(const KeySchedule& ks, const BYTE* in, BYTE* out, size_t blocks);
  static void DecryptBlocks(const KeySchedule& ks, const BYTE* in, BYTE* out, size_t blocks);
  // AES-256 key expansion; the decryption schedule is that of the
  // equivalent inverse cipher.
  static void ExpandEncryptKey(const BYTE key[32], KeySchedule* ks);
  static void ExpandDecryptKey(const BYTE key[32], KeySchedule* ks);

 private:
  bool TakeEncryptKey(KeySchedule* ks);
  bool TakeDecryptKey(KeySchedule* ks);
  // Writes the container of the dwFileSize bytes that read(dst, n) hands
  // over in order to a new temporary file of `file`, and seals it.
  template <typename Reader>
  int WriteContainer(const KeySchedule& ks, DWORD dwFileSize, CDocReplaceFile& file, Reader&& read);

  std::mutex m_lock;  // guards the three members below
  int m_nKeySet;
  KeySchedule m_encKey;
  KeySchedule m_decKey;
};
