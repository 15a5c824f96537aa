/*
 * Encrypts documents into a checked container with AES-256 and turns them back, to a file or to
 * memory. Setting a key expands it into two schedules kept under a lock; an operation first takes
 * its own copy of one, so later steps run without the lock. Encoding pads, encrypts and hashes
 * chunk by chunk, then fills in the header. Decoding checks the header, then hashes the stored
 * bytes before decrypting them, and releases the result only if the digest matches. Input that is
 * not a container is passed on unchanged with its own result code.
 */
#include "app/web/skyharbor/aesfile.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "app/web/skyharbor/addin/twstorage/docalloc.h"
#include "app/web/skyharbor/addin/twstorage/docfile.h"
#include "skyhaven/md5.h"
#include "skyhaven/writelog.h"

namespace {

// Names the check macros print, so the log reads like the file API calls.
constexpr int INVALID_HANDLE_VALUE = -1;
// Doubles as the failure value for a size, so the longest file accepted is 0xFFFFFFFE bytes.
constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFFu;
// The largest document whose padded length still fits 32 bits.
constexpr DWORD MAX_DOCUMENT_SIZE = 0xFFFFFFF0u;
// Leaves out the terminating NUL, which is not stored in the file.
constexpr size_t kMagicLength = sizeof(_def_AESFILE_HEADER) - 1;

// ---------------------------------------------------------------------------
// Round tables. Only the S-box is stored; every other table is derived from
// it once, the first time a key is set.

const BYTE kSbox[256] = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
    0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
    0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
    0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
    0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
    0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
    0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
    0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
    0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
    0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
    0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
    0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
    0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
    0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
    0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
    0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16,
};

// Seven constants are enough: key expansion reads them at i = 8, 16, ... 56, that is at indexes 0
// to 6.
const BYTE kRcon[7] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40};

// Words hold the four rows of a column, row 0 in the low byte, so blocks
// load and store without byte swapping on little-endian machines.
uint32_t g_Te[4][256];
// Valid only after EnsureTables has run, as are g_Te and g_InvSbox; the block functions read them
// without checking.
uint32_t g_Td[4][256];
BYTE g_InvSbox[256];
std::once_flag g_tablesOnce;

// Multiplies in the AES field GF(2^8) by shift and add. Doubling a value whose top bit is set
// overflows the byte, and the xor with 0x1b reduces it: Mul(0x80, 2) gives 0x1b, while Mul(0x63,
// 3) is 0x63 ^ 0xc6 = 0xa5.
BYTE Mul(BYTE a, BYTE b) {
  BYTE r = 0;
  while (b) {
    if (b & 1) r ^= a;
    a = static_cast<BYTE>((a << 1) ^ ((a & 0x80) ? 0x1b : 0));
    b >>= 1;
  }
  return r;
}

// n must be 1 to 31: with n = 0 the right shift would be by 32, which is undefined. This is why
// BuildTables tests t before calling.
uint32_t Rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// Merges the S-box and the column mixing into one lookup per byte. For x = 0, s is 0x63, so
// g_Te[0][0] is 0xa56363c6; the other three tables hold the same word turned left by 8, 16 and 24
// bits, one for each row.
void BuildTables() {
  // The inverse S-box must be complete before the second loop, which reads it at index x while
  // this loop fills it in S-box order.
  for (int x = 0; x < 256; ++x) g_InvSbox[kSbox[x]] = static_cast<BYTE>(x);
  for (int x = 0; x < 256; ++x) {
    BYTE s = kSbox[x];
    uint32_t te = uint32_t{Mul(s, 2)} | uint32_t{s} << 8 | uint32_t{s} << 16 | uint32_t{Mul(s, 3)} << 24;
    BYTE si = g_InvSbox[x];
    uint32_t td = uint32_t{Mul(si, 14)} | uint32_t{Mul(si, 9)} << 8 | uint32_t{Mul(si, 13)} << 16 |
                  uint32_t{Mul(si, 11)} << 24;
    for (int t = 0; t < 4; ++t) {
      g_Te[t][x] = t ? Rotl(te, 8 * t) : te;
      g_Td[t][x] = t ? Rotl(td, 8 * t) : td;
    }
  }
}

// call_once lets threads that set their first keys together share one build, and makes latecomers
// wait until it has finished.
void EnsureTables() { std::call_once(g_tablesOnce, BuildTables); }

// Built from single bytes, so neither alignment nor the byte order of the machine matters: 01 02
// 03 04 gives 0x04030201.
inline uint32_t Load32(const BYTE* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline void Store32(BYTE* p, uint32_t v) {
  p[0] = static_cast<BYTE>(v);
  p[1] = static_cast<BYTE>(v >> 8);
  p[2] = static_cast<BYTE>(v >> 16);
  p[3] = static_cast<BYTE>(v >> 24);
}

// Substitutes the four bytes where they stand. It needs only the stored S-box, not the derived
// tables.
uint32_t SubWord(uint32_t w) {
  return uint32_t{kSbox[w & 0xff]} | uint32_t{kSbox[(w >> 8) & 0xff]} << 8 |
         uint32_t{kSbox[(w >> 16) & 0xff]} << 16 | uint32_t{kSbox[w >> 24]} << 24;
}

// Encrypts one block with 14 rounds, the first 13 through the merged tables. The input is loaded
// whole before anything is stored, so in and out may be the same block. The tables must exist,
// which holds for a schedule made by the expand functions.
inline void EncryptOne(const uint32_t* rk, const BYTE* in, BYTE* out) {
  const uint32_t(&T0)[256] = g_Te[0];
  const uint32_t(&T1)[256] = g_Te[1];
  const uint32_t(&T2)[256] = g_Te[2];
  const uint32_t(&T3)[256] = g_Te[3];
  uint32_t s0 = Load32(in) ^ rk[0];
  uint32_t s1 = Load32(in + 4) ^ rk[1];
  uint32_t s2 = Load32(in + 8) ^ rk[2];
  uint32_t s3 = Load32(in + 12) ^ rk[3];
  for (int r = 1; r < 14; ++r) {
    rk += 4;
    // ShiftRows is done by the choice of words: row j of a new column comes from old column c + j,
    // modulo 4. The results go to t0 to t3 first because the four expressions all read the old
    // state.
    uint32_t t0 = T0[s0 & 0xff] ^ T1[(s1 >> 8) & 0xff] ^ T2[(s2 >> 16) & 0xff] ^ T3[s3 >> 24] ^ rk[0];
    uint32_t t1 = T0[s1 & 0xff] ^ T1[(s2 >> 8) & 0xff] ^ T2[(s3 >> 16) & 0xff] ^ T3[s0 >> 24] ^ rk[1];
    uint32_t t2 = T0[s2 & 0xff] ^ T1[(s3 >> 8) & 0xff] ^ T2[(s0 >> 16) & 0xff] ^ T3[s1 >> 24] ^ rk[2];
    uint32_t t3 = T0[s3 & 0xff] ^ T1[(s0 >> 8) & 0xff] ^ T2[(s1 >> 16) & 0xff] ^ T3[s2 >> 24] ^ rk[3];
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }
  // The loop leaves rk at word 52, so this step reaches words 56 to 59, the last round key. The
  // last round has no MixColumns and therefore uses the plain S-box instead of the merged tables.
  rk += 4;
  const BYTE* S = kSbox;
  Store32(out, (uint32_t{S[s0 & 0xff]} | uint32_t{S[(s1 >> 8) & 0xff]} << 8 |
                uint32_t{S[(s2 >> 16) & 0xff]} << 16 | uint32_t{S[s3 >> 24]} << 24) ^ rk[0]);
  Store32(out + 4, (uint32_t{S[s1 & 0xff]} | uint32_t{S[(s2 >> 8) & 0xff]} << 8 |
                    uint32_t{S[(s3 >> 16) & 0xff]} << 16 | uint32_t{S[s0 >> 24]} << 24) ^ rk[1]);
  Store32(out + 8, (uint32_t{S[s2 & 0xff]} | uint32_t{S[(s3 >> 8) & 0xff]} << 8 |
                    uint32_t{S[(s0 >> 16) & 0xff]} << 16 | uint32_t{S[s1 >> 24]} << 24) ^ rk[2]);
  Store32(out + 12, (uint32_t{S[s3 & 0xff]} | uint32_t{S[(s0 >> 8) & 0xff]} << 8 |
                     uint32_t{S[(s1 >> 16) & 0xff]} << 16 | uint32_t{S[s2 >> 24]} << 24) ^ rk[3]);
}

// Mirror of EncryptOne for a schedule from ExpandDecryptKey. An encryption schedule would not work
// here, because its keys are in the opposite order and lack the inverse mixing.
inline void DecryptOne(const uint32_t* rk, const BYTE* in, BYTE* out) {
  const uint32_t(&T0)[256] = g_Td[0];
  const uint32_t(&T1)[256] = g_Td[1];
  const uint32_t(&T2)[256] = g_Td[2];
  const uint32_t(&T3)[256] = g_Td[3];
  uint32_t s0 = Load32(in) ^ rk[0];
  uint32_t s1 = Load32(in + 4) ^ rk[1];
  uint32_t s2 = Load32(in + 8) ^ rk[2];
  uint32_t s3 = Load32(in + 12) ^ rk[3];
  for (int r = 1; r < 14; ++r) {
    rk += 4;
    // InvShiftRows turns the other way: row j comes from old column c - j, modulo 4, hence the
    // order s0, s3, s2, s1.
    uint32_t t0 = T0[s0 & 0xff] ^ T1[(s3 >> 8) & 0xff] ^ T2[(s2 >> 16) & 0xff] ^ T3[s1 >> 24] ^ rk[0];
    uint32_t t1 = T0[s1 & 0xff] ^ T1[(s0 >> 8) & 0xff] ^ T2[(s3 >> 16) & 0xff] ^ T3[s2 >> 24] ^ rk[1];
    uint32_t t2 = T0[s2 & 0xff] ^ T1[(s1 >> 8) & 0xff] ^ T2[(s0 >> 16) & 0xff] ^ T3[s3 >> 24] ^ rk[2];
    uint32_t t3 = T0[s3 & 0xff] ^ T1[(s2 >> 8) & 0xff] ^ T2[(s1 >> 16) & 0xff] ^ T3[s0 >> 24] ^ rk[3];
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }
  rk += 4;
  const BYTE* S = g_InvSbox;
  Store32(out, (uint32_t{S[s0 & 0xff]} | uint32_t{S[(s3 >> 8) & 0xff]} << 8 |
                uint32_t{S[(s2 >> 16) & 0xff]} << 16 | uint32_t{S[s1 >> 24]} << 24) ^ rk[0]);
  Store32(out + 4, (uint32_t{S[s1 & 0xff]} | uint32_t{S[(s0 >> 8) & 0xff]} << 8 |
                    uint32_t{S[(s3 >> 16) & 0xff]} << 16 | uint32_t{S[s2 >> 24]} << 24) ^ rk[1]);
  Store32(out + 8, (uint32_t{S[s2 & 0xff]} | uint32_t{S[(s1 >> 8) & 0xff]} << 8 |
                    uint32_t{S[(s0 >> 16) & 0xff]} << 16 | uint32_t{S[s3 >> 24]} << 24) ^ rk[2]);
  Store32(out + 12, (uint32_t{S[s3 & 0xff]} | uint32_t{S[(s2 >> 8) & 0xff]} << 8 |
                     uint32_t{S[(s1 >> 16) & 0xff]} << 16 | uint32_t{S[s0 >> 24]} << 24) ^ rk[3]);
}

// explicit_bzero is not optimised away, as a memset on memory that is about to go out of use may
// be.
void Wipe(void* p, size_t n) { explicit_bzero(p, n); }

// The caller owns the block and hands it to an AesFileBuffer; callers here check for null before
// using it.
BYTE* AllocBytes(size_t n) { return static_cast<BYTE*>(DocAlloc(n)); }

}  // namespace

// ---------------------------------------------------------------------------
// Block functions

void CAesFile::ExpandEncryptKey(const BYTE key[32], KeySchedule* ks) {
  // Encryption reads the derived tables without checking for them, so they are built here, before
  // any schedule exists.
  EnsureTables();
  uint32_t* w = ks->rk;
  for (int i = 0; i < 8; ++i) w[i] = Load32(key + 4 * i);
  // Word i depends on the word before it and the one eight back, so the order is fixed. Word 8
  // takes the rotated, substituted word 7 with kRcon[0], word 12 the substituted word 11 without
  // rotation, and word 9 simply word 8 xor word 1.
  for (int i = 8; i < 60; ++i) {
    uint32_t t = w[i - 1];
    if (i % 8 == 0) {
      t = SubWord(Rotl(t, 24)) ^ kRcon[i / 8 - 1];  // RotWord is a right turn in this byte order
    } else if (i % 8 == 4) {
      t = SubWord(t);
    }
    w[i] = w[i - 8] ^ t;
  }
}

// Reverses the encryption schedule by rounds: round 0 gets words 56 to 59 and round 14 gets words
// 0 to 3. Expanding the encryption key first also guarantees that the g_Td tables used below are
// filled.
void CAesFile::ExpandDecryptKey(const BYTE key[32], KeySchedule* ks) {
  KeySchedule enc;
  ExpandEncryptKey(key, &enc);
  for (int r = 0; r <= 14; ++r) {
    for (int c = 0; c < 4; ++c) {
      uint32_t w = enc.rk[4 * (14 - r) + c];
      // The inner keys need the inverse mixing because DecryptOne mixes the state before adding
      // the key. The first and last keys are added where no mixing takes place, so they stay as
      // they are.
      if (r != 0 && r != 14) {
        // InvMixColumns of the round key: the Td tables undo the S-box first.
        w = g_Td[0][kSbox[w & 0xff]] ^ g_Td[1][kSbox[(w >> 8) & 0xff]] ^
            g_Td[2][kSbox[(w >> 16) & 0xff]] ^ g_Td[3][kSbox[w >> 24]];
      }
      ks->rk[4 * r + c] = w;
    }
  }
  Wipe(&enc, sizeof(enc));
}

void CAesFile::EncryptBlock(const KeySchedule& ks, const BYTE in[16], BYTE out[16]) {
  EncryptOne(ks.rk, in, out);
}

void CAesFile::DecryptBlock(const KeySchedule& ks, const BYTE in[16], BYTE out[16]) {
  DecryptOne(ks.rk, in, out);
}

// Blocks are independent of each other, with no state carried between calls, so a payload can be
// processed in chunks and in place.
void CAesFile::EncryptBlocks(const KeySchedule& ks, const BYTE* in, BYTE* out, size_t blocks) {
  for (size_t i = 0; i < blocks; ++i) EncryptOne(ks.rk, in + 16 * i, out + 16 * i);
}

void CAesFile::DecryptBlocks(const KeySchedule& ks, const BYTE* in, BYTE* out, size_t blocks) {
  for (size_t i = 0; i < blocks; ++i) DecryptOne(ks.rk, in + 16 * i, out + 16 * i);
}

// ---------------------------------------------------------------------------
// Key

CAesFile::CAesFile() : m_nKeySet(0), m_encKey{}, m_decKey{} {}

// Takes no lock, so no other thread may still be using the object.
CAesFile::~CAesFile() {
  Wipe(&m_encKey, sizeof(m_encKey));
  Wipe(&m_decKey, sizeof(m_decKey));
}

// Accepts only 32-byte keys; on refusal an earlier key stays in force. The expansion runs on local
// copies outside the lock.
int CAesFile::SetKey(const BYTE* key, int length) {
  if (length != 32 || key == nullptr) return AESFILE_E_ERROR;
  KeySchedule enc, dec;
  ExpandEncryptKey(key, &enc);
  ExpandDecryptKey(key, &dec);
  {
    // Both schedules change under one lock, so an operation takes its schedule from either the old
    // key or the new one, never a half-written mix.
    std::lock_guard<std::mutex> lock(m_lock);
    m_encKey = enc;
    m_decKey = dec;
    m_nKeySet = 1;
  }
  Wipe(&enc, sizeof(enc));
  Wipe(&dec, sizeof(dec));
  return AESFILE_S_OK;
}

// Hands out a copy, so a SetKey during a long operation does not affect it. The caller must wipe
// the copy; when no key is set, *ks is left untouched.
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

namespace {

// Being a multiple of 16 keeps each chunk on a block boundary, so no block is split between two
// reads.
constexpr size_t kChunkSize = size_t{1} << 18;  // a multiple of 16

// Holds decoded values rather than an image of the file bytes, so compiler padding does no harm.
// The digest is the MD5 of the payload as stored, that is after encryption.
struct ContainerHeader {
  DWORD dwVersion;
  BYTE digest[_def_AESFILE_MD5LEN];
  DWORD dwFileSize;  // N
  DWORD dwBufSize;   // M
};

// Opens a container and checks its header against the file's length.
// 0: the file is positioned at the payload; else 1, -1 or AESFILE_E_VERSION.
// N and M are stored as soon as they are read.
int OpenContainer(CDocReadFile& file, const wchar_t* path, ContainerHeader* h, unsigned* bufSize,
                  unsigned* fileSize) {
  int nResult = AESFILE_E_ERROR;
  {
    file.Open(path);
    int hFile = file.Descriptor();
    ERROR_CHECK_BOOL(INVALID_HANDLE_VALUE != hFile);

    // Sizes are 32-bit; a larger file is refused before anything is read.
    uint64_t size = 0;
    // Reduces both a failed size query and an oversized file to the one value that the next check
    // rejects.
    DWORD dwFileSize = file.GetSize(&size) && size < INVALID_FILE_SIZE ? static_cast<DWORD>(size)
                                                                         : INVALID_FILE_SIZE;
    ERROR_CHECK_BOOL(INVALID_FILE_SIZE != dwFileSize);

    const DWORD dwHeaderSize = AESFILE_HEADER_SIZE;
    if (dwFileSize < dwHeaderSize) {
      nResult = AESFILE_S_NOTCONTAINER;
      goto Exit0;
    }
    BYTE header[AESFILE_HEADER_SIZE];
    long long nRead = file.Read(header, dwHeaderSize);
    // A failed read counts as zero bytes, so one comparison covers errors and short reads.
    DWORD dwBytesOp = nRead < 0 ? 0 : static_cast<DWORD>(nRead);
    ERROR_CHECK_BOOL(dwHeaderSize == dwBytesOp);

    if (std::memcmp(header, _def_AESFILE_HEADER, kMagicLength) != 0) {
      nResult = AESFILE_S_NOTCONTAINER;
      goto Exit0;
    }
    // Fields follow at fixed offsets: version at 19, digest at 23, N at 39 and M at 43. A version
    // above the known one is refused before the other fields are read, leaving *bufSize and
    // *fileSize untouched.
    h->dwVersion = Load32(header + 19);
    if (h->dwVersion > AESFILE_VERSION) {
      nResult = AESFILE_E_VERSION;
      goto Exit0;
    }
    std::memcpy(h->digest, header + 23, sizeof(h->digest));
    h->dwFileSize = Load32(header + 39);
    h->dwBufSize = Load32(header + 43);
    *fileSize = h->dwFileSize;
    *bufSize = h->dwBufSize;
    // The declared sizes must agree with the file before they are trusted
    // with an allocation.
    if (uint64_t{h->dwBufSize} + dwHeaderSize != dwFileSize || h->dwBufSize < h->dwFileSize ||
        (h->dwBufSize % 16) != 0) {
      // A 20-byte document has N = 20 and M = 32, and its file must be exactly 32 bytes longer
      // than the header. The sum is taken in 64 bits so that a large M cannot wrap round and
      // match.
      nResult = AESFILE_S_NOTCONTAINER;
      goto Exit0;
    }
    nResult = AESFILE_S_OK;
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
  // The sink sees data before the digest has been judged, so callers must hold back what they make
  // of it until this returns 0. An empty payload skips the loop and is still checked against its
  // digest.
  int nResult = AESFILE_E_ERROR;
  {
    const DWORD dwBufSize = h.dwBufSize;
    DWORD dwBytesOp = 0;
    CMD5 md5;
    while (dwBytesOp < dwBufSize) {
      // With M = 600000 the chunks are 262144, 262144 and 75712 bytes.
      size_t length = std::min<size_t>(kChunkSize, dwBufSize - dwBytesOp);
      BYTE* chunk = whole ? whole + dwBytesOp : scratch;
      long long nRead = file.Read(chunk, length);
      // Leaves dwBytesOp short of M, so the check after the loop reports an error rather than a
      // digest mismatch.
      if (nRead != static_cast<long long>(length)) break;
      // Must come before the sink, which may decrypt the chunk in place; the digest covers the
      // encrypted bytes.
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
    // Ownership passes on before the read, so the block is released on failure as well.
    bytes->reset(pBufIn);
    long long nRead = file.Read(pBufIn, dwFileSize);
    DWORD dwBytesOp = nRead < 0 ? 0 : static_cast<DWORD>(nRead);
    // Drops a partly filled block before the check leaves the function, so the caller never
    // receives one. *length is set only on success.
    if (dwFileSize != dwBytesOp) bytes->reset();
    ERROR_CHECK_BOOL(dwFileSize == dwBytesOp);
    *length = dwFileSize;
    nResult = AESFILE_S_OK;
  }
Exit0:
  return nResult;
}

}  // namespace

// Shared by both encoders. read(dst, n) must deliver the next n bytes of the document and return
// false if it cannot; it is called in document order and not at all for an empty document.
template <typename Reader>
int CAesFile::WriteContainer(const KeySchedule& ks, DWORD dwFileSize, const wchar_t* path, Reader&& read) {
  int nResult = AESFILE_E_ERROR;
  {
    ERROR_CHECK_BOOL(MAX_DOCUMENT_SIZE >= dwFileSize);
    // Rounds up to whole blocks: 20 becomes 32, 32 stays 32 and 0 stays 0. The size check above
    // keeps the addition from wrapping.
    const DWORD dwBufSize = (dwFileSize + 15) & ~DWORD{15};
    AesFileBuffer pBufIn(AllocBytes(kChunkSize));
    ERROR_CHECK_BOOL(pBufIn);

    CDocReplaceFile file(path);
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
      // dwDone is a multiple of 16 below M and M is less than 16 above N, so dwDone is below N and
      // the subtraction cannot wrap. Only the last chunk can have plain smaller than length.
      size_t plain = std::min<size_t>(length, dwFileSize - dwDone);
      if (plain && !read(pBufIn.get(), plain)) break;
      dwBytesOp = dwDone + static_cast<DWORD>(plain);
      // Zeroes the padding, which would otherwise carry bytes left in the buffer by an earlier
      // chunk.
      std::memset(pBufIn.get() + plain, 0, length - plain);
      EncryptBlocks(ks, pBufIn.get(), pBufIn.get(), length / 16);
      // Hashed after encryption, to match what StreamPayload hashes when reading back.
      md5.Update(pBufIn.get(), length);
      if (!file.WriteAt(AESFILE_HEADER_SIZE + uint64_t{dwDone}, pBufIn.get(), length)) {
        // Marks a failed write. Real values of dwDone are multiples of 16, so they cannot equal
        // this one.
        dwDone = ~DWORD{0};
        break;
      }
      dwDone += static_cast<DWORD>(length);
    }
    // Reached after a failed read: dwBytesOp then counts only the earlier chunks and is below N,
    // so the check fails here. A failed write falls through to the check on dwBufSize instead,
    // which keeps the two apart in the log.
    if (dwDone != ~DWORD{0} && dwDone < dwBufSize) {
      ERROR_CHECK_BOOL(dwFileSize == dwBytesOp);
    }
    dwBytesOp = dwDone == dwBufSize ? dwBufSize : 0;
    ERROR_CHECK_BOOL(dwBufSize == dwBytesOp);
    Wipe(pBufIn.get(), kChunkSize);
    BYTE digest[_def_AESFILE_MD5LEN];
    md5.Final(digest);

    DWORD dwVersion = AESFILE_VERSION;
    BYTE field[4];
    // Turns the yes-or-no result into a byte count for the check; the other header fields are
    // handled in the same way.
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
    // Comes last, so the target is replaced only by a file with its full payload and header.
    ERROR_CHECK_BOOL(file.Commit());
    nResult = AESFILE_S_OK;
  }
Exit0:
  return nResult;
}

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
    // Source and target are the same path. The source can be read to its end during the writing
    // because the new file takes its place only at the commit.
    nResult = WriteContainer(ks, dwFileSize, path, [&file](BYTE* dst, size_t n) {
      return file.Read(dst, n) == static_cast<long long>(n);
    });
  }
Exit0:
  Wipe(&ks, sizeof(ks));
  return nResult;
}

int CAesFile::EncodeBufferToFile(const BYTE* data, size_t length, const wchar_t* path) {
  KeySchedule ks;
  if (!TakeEncryptKey(&ks)) return AESFILE_S_NOKEY;
  // A length that is too large becomes a value above MAX_DOCUMENT_SIZE, which WriteContainer
  // refuses, instead of being cut to 32 bits.
  DWORD dwFileSize = length <= MAX_DOCUMENT_SIZE ? static_cast<DWORD>(length) : INVALID_FILE_SIZE;
  const BYTE* next = data;
  // next is captured by reference so that it advances from one call to the next.
  int nResult = WriteContainer(ks, dwFileSize, path, [&next](BYTE* dst, size_t n) {
    std::memcpy(dst, next, n);
    next += n;
    return true;
  });
  Wipe(&ks, sizeof(ks));
  return nResult;
}

// Returns the payload still encrypted, and so needs no key. With a null payload it only verifies,
// using a buffer of one chunk at most.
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
    AesFileBuffer pBufIn(AllocBytes(payload ? h.dwBufSize : std::min<size_t>(kChunkSize, h.dwBufSize)));
    ERROR_CHECK_BOOL(pBufIn);
    auto none = [](BYTE*, size_t, size_t) {};
    nResult = payload ? StreamPayload(file, h, pBufIn.get(), nullptr, none)
                      : StreamPayload(file, h, nullptr, pBufIn.get(), none);
    // Handed over only when the digest matches; otherwise *payload stays empty.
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
  // A missing key is not an error yet: input that is no container must still be copied, and a
  // damaged one reported as such.
  const bool bHasKey = TakeDecryptKey(&ks);
  {
    unsigned dwBufSize = 0, dwFileSize = 0;
    int nr = AESFILE_E_ERROR;
    {
      // This scope ends the life of the reader, and of the replacement file if there is one,
      // before the copy below touches dst.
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
            // Cuts off the padding: with N = 20 and M = 32, 20 bytes are written. The header check
            // sets no upper limit on M - N, so a chunk may lie wholly beyond N and then
            // contributes nothing.
            size_t plain = offset < dwFileSize ? std::min<size_t>(length, dwFileSize - offset) : 0;
            // After a failed write the payload is still read and hashed to the end, so a digest
            // mismatch is reported ahead of the write error.
            if (plain && !bWriteFailed) {
              if (out.Write(chunk, plain)) {
                dwBytesOp += static_cast<DWORD>(plain);
              } else {
                bWriteFailed = true;
              }
            }
            // Clears the decrypted text before the buffer is used for the next chunk or released.
            Wipe(chunk, length);
          });
          if (AESFILE_S_OK == nr) {
            nResult = AESFILE_E_ERROR;
            // Fails if a write went wrong, since dwBytesOp then stayed below N; dst is not
            // replaced.
            ERROR_CHECK_BOOL(dwFileSize == dwBytesOp);
            ERROR_CHECK_BOOL(out.Commit());
            nResult = AESFILE_S_OK;
            goto Exit0;
          }
        }
      }
    }
    nResult = nr;
    // A digest mismatch gives the same code, so such a file is also copied as it stands, still
    // encrypted. When decoding in place the bytes are already where they belong.
    if (AESFILE_S_NOTCONTAINER == nr && std::wstring(src) != dst) {
      // Not ours: the next stage (7z, ZIP, raw bytes) decides what it holds.
      // A failed copy shows there as a missing file.
      CopyDocFile(src, dst);
    }
    ERROR_CHECK_BOOL(AESFILE_S_OK == nr);
  }
Exit0:
  Wipe(&ks, sizeof(ks));
  return nResult;
}

int CAesFile::DecodeFileInPlace(const wchar_t* path) { return DecodeFile(path, path); }

// Returns 0 with the decrypted document, or 1 with the raw bytes of a file that is no valid
// container. In both cases *length is the number of meaningful bytes.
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
        // With a key the whole payload is decrypted where it lands and needs all M bytes; without
        // one it is only hashed, and a chunk is enough.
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
          // The digest or a read failed after chunks had been decrypted, so that text is cleared
          // before the block is released.
          Wipe(pBufIn.get(), dwBufSize);
        }
      }
    }
    if (AESFILE_S_NOTCONTAINER == nr) {
      // Not a container: hand on the file's own bytes.
      nr = ReadWholeFile(path, document, length);
      // A successful raw read is still reported as 1, so the caller can tell these bytes from a
      // decoded document; a failed read passes on its own error.
      nResult = AESFILE_S_OK == nr ? AESFILE_S_NOTCONTAINER : nr;
      goto Exit0;
    }
    nResult = nr;
  }
Exit0:
  Wipe(&ks, sizeof(ks));
  return nResult;
}
