/*
 * Turns bytes into encrypted symbol text and back. Encode pads, encrypts block by block, appends
 * and mixes in the check bytes, then writes symbols; Decode undoes these steps in reverse order.
 * Both work on local buffers and swap the result out last, so a failed check leaves the caller's
 * output unchanged.
 */
#include "encrypt_c64_codec.h"

#include <cstring>

#include "codec_constants.h"
#include "idea_cipher.h"
#include "skyhaven/md5.h"

namespace {

constexpr unsigned kCheckBytes = 3;

// Value of each symbol, 63 for everything else.
struct SymbolTable {
  uint8_t value[256];
  constexpr SymbolTable() : value{} {
    for (auto& v : value) v = 63;
    // The cast keeps the index non-negative where char is signed.
    for (unsigned i = 0; i < 64; ++i) value[static_cast<uint8_t>(c64::kSymbols[i])] = static_cast<uint8_t>(i);
  }
};
constexpr SymbolTable kSymbolValues;

bool GetBit(const uint8_t* bytes, uint64_t k) { return (bytes[k / 8] >> (k % 8)) & 1; }

void FlipBit(uint8_t* bytes, uint64_t k) { bytes[k / 8] ^= static_cast<uint8_t>(1u << (k % 8)); }

void Digest(const uint8_t* data, size_t size, uint8_t digest[16]) { MD5Raw(data, size, digest); }

}  // namespace

// Applying this twice restores the buffer because no bit belongs to two pairs: the data bits lie
// `step` apart and the stride of 7 visits each check bit once. For n = 16 there are 24 pairs, step
// is 128 / 24 = 5 and offset 16 mod 5 = 1, so data bits 1, 6, ... 116 take part.
void EncryptC64Codec::Scramble(ByteSeq* buffer) {
  if (buffer == nullptr || buffer->size() < kCheckBytes) return;
  const uint64_t n = buffer->size() - kCheckBytes;
  uint8_t* data = buffer->data();
  uint8_t* check = data + n;
  uint32_t w = check[0] | (uint32_t{check[1]} << 8) | (uint32_t{check[2]} << 16);
  const unsigned pairs = c64::ExchangePairCount(n);
  for (unsigned j = 0; j < pairs; ++j) {
    const uint64_t d = c64::ExchangeDataBit(n, j);
    const unsigned c = c64::ExchangeCheckBit(j);
    // Equal bits need no exchange; flipping both of two unequal bits swaps them.
    if (GetBit(data, d) != ((w >> c) & 1)) {
      FlipBit(data, d);
      w ^= 1u << c;
    }
  }
  check[0] = static_cast<uint8_t>(w);
  check[1] = static_cast<uint8_t>(w >> 8);
  check[2] = static_cast<uint8_t>(w >> 16);
}

bool EncryptC64Codec::AppendCheck(ByteSeq* buffer, uint8_t flag) {
  if (buffer == nullptr || buffer->size() < 5) return false;
  uint8_t digest[16];
  // The digest must be taken before the check bytes are appended and before Scramble alters the
  // data, since verification recomputes it over the restored ciphertext alone.
  Digest(buffer->data(), buffer->size(), digest);
  buffer->push_back(digest[c64::kCheckPos1]);
  buffer->push_back(digest[c64::kCheckPos2]);
  buffer->push_back(flag);
  Scramble(buffer);
  return true;
}

bool EncryptC64Codec::VerifyAndStripCheck(ByteSeq* buffer, uint8_t flag) {
  if (buffer == nullptr || buffer->size() < 8) return false;
  // This changes the buffer in place, so after a failed check it stays unscrambled with its check
  // bytes still attached.
  Scramble(buffer);
  const size_t n = buffer->size() - kCheckBytes;
  if ((*buffer)[n + 2] != flag) return false;
  uint8_t digest[16];
  Digest(buffer->data(), n, digest);
  if ((*buffer)[n] != digest[c64::kCheckPos1] || (*buffer)[n + 1] != digest[c64::kCheckPos2]) return false;
  buffer->resize(n);
  return true;
}

void EncryptC64Codec::ToC64Text(const uint8_t* bytes, unsigned count, ByteSeq* out) {
  ByteSeq text;
  const uint64_t symbols = (uint64_t{count} * 4 + 2) / 3;
  text.reserve(symbols);
  uint32_t acc = 0;
  unsigned bits = 0;
  for (unsigned i = 0; i < count; ++i) {
    acc |= uint32_t{bytes[i]} << bits;
    bits += 8;
    while (bits >= 6) {
      text.push_back(static_cast<uint8_t>(c64::kSymbols[acc & 63]));
      acc >>= 6;
      bits -= 6;
    }
  }
  // The leftover bits get a symbol of their own: 19 bytes are 152 bits, 25 full symbols and 2
  // bits, hence 26 symbols.
  if (bits > 0) text.push_back(static_cast<uint8_t>(c64::kSymbols[acc & 63]));
  out->swap(text);
}

void EncryptC64Codec::FromC64Text(const char* text, unsigned length, ByteSeq* out) {
  ByteSeq bytes;
  // Counts only the whole bytes the symbols hold: 26 symbols give 3 * 6 + 1 = 19 bytes, and the 4
  // spare bits are dropped.
  const size_t total = size_t{3} * (length / 4) + (length % 4 != 0 ? length % 4 - 1 : 0);
  bytes.reserve(total);
  uint32_t acc = 0;
  unsigned bits = 0;
  for (unsigned i = 0; i < length && bytes.size() < total; ++i) {
    acc |= uint32_t{kSymbolValues.value[static_cast<uint8_t>(text[i])]} << bits;
    bits += 6;
    if (bits >= 8) {
      bytes.push_back(static_cast<uint8_t>(acc));
      acc >>= 8;
      bits -= 8;
    }
  }
  out->swap(bytes);
}

bool EncryptC64Codec::Encode(const uint8_t* data, unsigned size, const uint8_t key[16], uint8_t flag, ByteSeq* out) {
  if (data == nullptr || size == 0 || key == nullptr || out == nullptr) return false;
  // Rounds up to a multiple of 16, so 1 and 16 both give 16, and 17 gives 32.
  const size_t m = (size_t{size} + 15) & ~size_t{15};
  if (m + kCheckBytes > 0xFFFFFFFFu) return false;
  ByteSeq cipher(m, 0);
  std::memcpy(cipher.data(), data, size);
  for (size_t at = 0; at < m; at += 8) IdeaCipher::Crypt(key, cipher.data() + at, cipher.data() + at, true);
  if (!AppendCheck(&cipher, flag)) return false;
  ToC64Text(cipher.data(), static_cast<unsigned>(cipher.size()), out);
  return true;
}

bool EncryptC64Codec::Decode(const char* text, unsigned length, const uint8_t key[16], uint8_t flag, ByteSeq* out) {
  if (text == nullptr || length <= 20 || out == nullptr) return false;
  ByteSeq b;
  FromC64Text(text, length, &b);
  if (!VerifyAndStripCheck(&b, flag)) return false;
  if (b.size() % 8 != 0 || key == nullptr) return false;
  for (size_t at = 0; at < b.size(); at += 8) IdeaCipher::Crypt(key, b.data() + at, b.data() + at, false);
  // The text carries no original length, so a caller has to tell the zero padding from the data
  // itself.
  out->swap(b);
  return true;
}
