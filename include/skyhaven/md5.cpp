/*
 * Computes MD5 digests, either piecewise through CMD5 or in one call through the helpers at the
 * end. Update cuts the input into 64-byte blocks for Transform, which folds each into m_state, and
 * m_buffer keeps an unfinished block between calls. m_count is the byte total, and its low six
 * bits tell how full m_buffer is. Final pads, writes the digest and resets the object, so it can
 * take a new message at once.
 */
#include "skyhaven/md5.h"

#include <cstring>

#include "platform/text.h"

namespace {

// The padding of RFC 1321: one 0x80 byte, then zeros.
const uint8_t kPadding[64] = {0x80};

// Built from single bytes, so neither the host's byte order nor the alignment of p matters; Update
// hands Transform pointers straight into the caller's data. Bytes 01 02 03 04 give 0x04030201.
inline uint32_t LoadLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline void StoreLE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// n must lie between 1 and 31, as a shift by 32 is undefined; the steps below use 4 to 23.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// F in the form with one operation less than the RFC's text; G as the sum
// of its two disjoint halves, so that the half without b (the word just
// computed) is ready early. The results are identical.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_G(x, y, z) (((x) & (z)) + ((y) & ~(z)))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

// The message word and constant are added first: they do not wait for the
// previous step, so only f, the rotation and one addition stay on the chain.
#define MD5_STEP(f, a, b, c, d, x, t, s) \
  (a) += (x) + (t);                      \
  (a) += f((b), (c), (d));               \
  (a) = Rotl((a), (s)) + (b)

}  // namespace

CMD5::CMD5() { Init(); }

CMD5::~CMD5() {
  // Digests may be taken over secrets: leave nothing of them behind.
  volatile uint8_t* p = reinterpret_cast<volatile uint8_t*>(m_buffer);
  // The volatile stores must be carried out, though nothing reads the buffer afterwards; a plain
  // memset could be dropped.
  for (size_t i = 0; i < sizeof(m_buffer); ++i) p[i] = 0;
}

// m_buffer needs no clearing here: with m_count at 0, its bytes are overwritten before Transform
// reads them.
void CMD5::Init() {
  m_count = 0;
  m_state[0] = 0x67452301u;
  m_state[1] = 0xefcdab89u;
  m_state[2] = 0x98badcfeu;
  m_state[3] = 0x10325476u;
}

void CMD5::Update(const void* data, size_t length) {
  const uint8_t* in = static_cast<const uint8_t*>(data);
  // Taken before m_count grows, as it is the fill level left by earlier calls. After 10 bytes, an
  // Update of 70 puts 54 into the buffer, transforms it and keeps the last 16.
  size_t index = static_cast<size_t>(m_count & 0x3f);
  m_count += length;

  if (index != 0) {
    size_t room = 64 - index;
    // Input that exactly fills the buffer goes on to Transform, so a full block never stays
    // behind.
    if (length < room) {
      std::memcpy(m_buffer + index, in, length);
      return;
    }
    std::memcpy(m_buffer + index, in, room);
    Transform(m_buffer);
    in += room;
    length -= room;
  }
  // Whole blocks are hashed where they lie, without a copy through m_buffer.
  while (length >= 64) {
    Transform(in);
    in += 64;
    length -= 64;
  }
  // The buffer is free by now, so the tail of at most 63 bytes starts at its front.
  if (length != 0) std::memcpy(m_buffer, in, length);
}

void CMD5::Final(uint8_t digest[16]) {
  uint8_t bits[8];
  // Fixed before the padding goes through Update, which adds to m_count too. The length is in
  // bits, modulo 2^64.
  uint64_t bitCount = m_count << 3;
  StoreLE32(bits, static_cast<uint32_t>(bitCount));
  StoreLE32(bits + 4, static_cast<uint32_t>(bitCount >> 32));

  size_t index = static_cast<size_t>(m_count & 0x3f);
  // Pads to 56 bytes modulo 64, leaving room for the 8 length bytes. At least one byte is added:
  // index 55 gives 1, and index 56 gives 64, the whole of kPadding.
  size_t padLength = index < 56 ? 56 - index : 120 - index;
  Update(kPadding, padLength);
  // These 8 bytes complete the block, so Update runs the last Transform and m_state is final.
  Update(bits, 8);

  for (int i = 0; i < 4; ++i) StoreLE32(digest + 4 * i, m_state[i]);

  volatile uint8_t* p = reinterpret_cast<volatile uint8_t*>(m_buffer);
  for (size_t i = 0; i < sizeof(m_buffer); ++i) p[i] = 0;
  // Must follow the digest output, since it overwrites m_state.
  Init();
}

std::wstring CMD5::FinalHex() {
  uint8_t digest[16];
  Final(digest);
  return MD5Hex(digest);
}

// Four rounds of 16 steps. The variables trade roles from step to step, so no values need shifting
// between them.
void CMD5::Transform(const uint8_t block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadLE32(block + 4 * i);

  uint32_t a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3];

  MD5_STEP(MD5_F, a, b, c, d, x[0], 0xd76aa478u, 7);
  MD5_STEP(MD5_F, d, a, b, c, x[1], 0xe8c7b756u, 12);
  MD5_STEP(MD5_F, c, d, a, b, x[2], 0x242070dbu, 17);
  MD5_STEP(MD5_F, b, c, d, a, x[3], 0xc1bdceeeu, 22);
  MD5_STEP(MD5_F, a, b, c, d, x[4], 0xf57c0fafu, 7);
  MD5_STEP(MD5_F, d, a, b, c, x[5], 0x4787c62au, 12);
  MD5_STEP(MD5_F, c, d, a, b, x[6], 0xa8304613u, 17);
  MD5_STEP(MD5_F, b, c, d, a, x[7], 0xfd469501u, 22);
  MD5_STEP(MD5_F, a, b, c, d, x[8], 0x698098d8u, 7);
  MD5_STEP(MD5_F, d, a, b, c, x[9], 0x8b44f7afu, 12);
  MD5_STEP(MD5_F, c, d, a, b, x[10], 0xffff5bb1u, 17);
  MD5_STEP(MD5_F, b, c, d, a, x[11], 0x895cd7beu, 22);
  MD5_STEP(MD5_F, a, b, c, d, x[12], 0x6b901122u, 7);
  MD5_STEP(MD5_F, d, a, b, c, x[13], 0xfd987193u, 12);
  MD5_STEP(MD5_F, c, d, a, b, x[14], 0xa679438eu, 17);
  MD5_STEP(MD5_F, b, c, d, a, x[15], 0x49b40821u, 22);

  // This round takes every fifth word from x[1], modulo 16; the next takes every third from x[5],
  // the last every seventh from x[0].
  MD5_STEP(MD5_G, a, b, c, d, x[1], 0xf61e2562u, 5);
  MD5_STEP(MD5_G, d, a, b, c, x[6], 0xc040b340u, 9);
  MD5_STEP(MD5_G, c, d, a, b, x[11], 0x265e5a51u, 14);
  MD5_STEP(MD5_G, b, c, d, a, x[0], 0xe9b6c7aau, 20);
  MD5_STEP(MD5_G, a, b, c, d, x[5], 0xd62f105du, 5);
  MD5_STEP(MD5_G, d, a, b, c, x[10], 0x02441453u, 9);
  MD5_STEP(MD5_G, c, d, a, b, x[15], 0xd8a1e681u, 14);
  MD5_STEP(MD5_G, b, c, d, a, x[4], 0xe7d3fbc8u, 20);
  MD5_STEP(MD5_G, a, b, c, d, x[9], 0x21e1cde6u, 5);
  MD5_STEP(MD5_G, d, a, b, c, x[14], 0xc33707d6u, 9);
  MD5_STEP(MD5_G, c, d, a, b, x[3], 0xf4d50d87u, 14);
  MD5_STEP(MD5_G, b, c, d, a, x[8], 0x455a14edu, 20);
  MD5_STEP(MD5_G, a, b, c, d, x[13], 0xa9e3e905u, 5);
  MD5_STEP(MD5_G, d, a, b, c, x[2], 0xfcefa3f8u, 9);
  MD5_STEP(MD5_G, c, d, a, b, x[7], 0x676f02d9u, 14);
  MD5_STEP(MD5_G, b, c, d, a, x[12], 0x8d2a4c8au, 20);

  MD5_STEP(MD5_H, a, b, c, d, x[5], 0xfffa3942u, 4);
  MD5_STEP(MD5_H, d, a, b, c, x[8], 0x8771f681u, 11);
  MD5_STEP(MD5_H, c, d, a, b, x[11], 0x6d9d6122u, 16);
  MD5_STEP(MD5_H, b, c, d, a, x[14], 0xfde5380cu, 23);
  MD5_STEP(MD5_H, a, b, c, d, x[1], 0xa4beea44u, 4);
  MD5_STEP(MD5_H, d, a, b, c, x[4], 0x4bdecfa9u, 11);
  MD5_STEP(MD5_H, c, d, a, b, x[7], 0xf6bb4b60u, 16);
  MD5_STEP(MD5_H, b, c, d, a, x[10], 0xbebfbc70u, 23);
  MD5_STEP(MD5_H, a, b, c, d, x[13], 0x289b7ec6u, 4);
  MD5_STEP(MD5_H, d, a, b, c, x[0], 0xeaa127fau, 11);
  MD5_STEP(MD5_H, c, d, a, b, x[3], 0xd4ef3085u, 16);
  MD5_STEP(MD5_H, b, c, d, a, x[6], 0x04881d05u, 23);
  MD5_STEP(MD5_H, a, b, c, d, x[9], 0xd9d4d039u, 4);
  MD5_STEP(MD5_H, d, a, b, c, x[12], 0xe6db99e5u, 11);
  MD5_STEP(MD5_H, c, d, a, b, x[15], 0x1fa27cf8u, 16);
  MD5_STEP(MD5_H, b, c, d, a, x[2], 0xc4ac5665u, 23);

  MD5_STEP(MD5_I, a, b, c, d, x[0], 0xf4292244u, 6);
  MD5_STEP(MD5_I, d, a, b, c, x[7], 0x432aff97u, 10);
  MD5_STEP(MD5_I, c, d, a, b, x[14], 0xab9423a7u, 15);
  MD5_STEP(MD5_I, b, c, d, a, x[5], 0xfc93a039u, 21);
  MD5_STEP(MD5_I, a, b, c, d, x[12], 0x655b59c3u, 6);
  MD5_STEP(MD5_I, d, a, b, c, x[3], 0x8f0ccc92u, 10);
  MD5_STEP(MD5_I, c, d, a, b, x[10], 0xffeff47du, 15);
  MD5_STEP(MD5_I, b, c, d, a, x[1], 0x85845dd1u, 21);
  MD5_STEP(MD5_I, a, b, c, d, x[8], 0x6fa87e4fu, 6);
  MD5_STEP(MD5_I, d, a, b, c, x[15], 0xfe2ce6e0u, 10);
  MD5_STEP(MD5_I, c, d, a, b, x[6], 0xa3014314u, 15);
  MD5_STEP(MD5_I, b, c, d, a, x[13], 0x4e0811a1u, 21);
  MD5_STEP(MD5_I, a, b, c, d, x[4], 0xf7537e82u, 6);
  MD5_STEP(MD5_I, d, a, b, c, x[11], 0xbd3af235u, 10);
  MD5_STEP(MD5_I, c, d, a, b, x[2], 0x2ad7d2bbu, 15);
  MD5_STEP(MD5_I, b, c, d, a, x[9], 0xeb86d391u, 21);

  // Adding to the old state, modulo 2^32, chains each block to those before it, so blocks must
  // come in message order.
  m_state[0] += a;
  m_state[1] += b;
  m_state[2] += c;
  m_state[3] += d;
}

std::wstring MD5Hex(const uint8_t digest[16]) {
  static const wchar_t kHex[] = L"0123456789abcdef";
  std::wstring out(32, L'0');
  for (int i = 0; i < 16; ++i) {
    // High half first: 0x3a becomes "3a".
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0f];
  }
  return out;
}

void MD5Raw(const void* data, size_t length, uint8_t digest[16]) {
  CMD5 md5;
  md5.Update(data, length);
  md5.Final(digest);
}

std::wstring MD5Buffer(const void* data, size_t length) {
  uint8_t digest[16];
  MD5Raw(data, length, digest);
  return MD5Hex(digest);
}

// `out` must hold 33 wchar_t: 32 digits and the terminator. Its size is not checked.
wchar_t* MD5Buffer(const unsigned char* data, unsigned count, wchar_t* out) {
  std::wstring hex = MD5Buffer(static_cast<const void*>(data), static_cast<size_t>(count));
  std::memcpy(out, hex.c_str(), (hex.size() + 1) * sizeof(wchar_t));
  return out;
}

// Null hashes like empty text. The digest covers the bytes WideToUtf16LE returns, not the wchar_t
// array in memory.
std::wstring MD5String(const wchar_t* text) {
  std::string bytes = WideToUtf16LE(text ? std::wstring_view(text) : std::wstring_view());
  return MD5Buffer(bytes.data(), bytes.size());
}
