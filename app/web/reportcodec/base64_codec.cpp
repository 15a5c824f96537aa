/*
 * Converts bytes to padded Base64 text and back, three bytes to four characters at a time through
 * a 24-bit group. Both directions build their result in a local sequence and swap it into the
 * output last, so a failure part way through leaves the output alone.
 */
#include "base64_codec.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int ValueOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

bool Base64Codec::Encode(const uint8_t* data, unsigned size, ByteSeq* out) {
  if (data == nullptr || size == 0 || out == nullptr) return false;
  ByteSeq text;
  text.reserve((size + 2) / 3 * 4);
  for (unsigned i = 0; i < size; i += 3) {
    const unsigned rest = size - i;
    // Bytes past the end count as zero bits. The single byte 0x4D gives group 0x4D0000 and the
    // text "TQ==".
    const uint32_t group = (uint32_t{data[i]} << 16) | (rest > 1 ? uint32_t{data[i + 1]} << 8 : 0) | (rest > 2 ? data[i + 2] : 0);
    text.push_back(kAlphabet[(group >> 18) & 63]);
    text.push_back(kAlphabet[(group >> 12) & 63]);
    text.push_back(rest > 1 ? kAlphabet[(group >> 6) & 63] : '=');
    text.push_back(rest > 2 ? kAlphabet[group & 63] : '=');
  }
  out->swap(text);
  return true;
}

bool Base64Codec::Decode(const char* text, unsigned length, ByteSeq* out) {
  if (text == nullptr || length == 0 || length % 4 != 0 || out == nullptr) return false;
  unsigned pad = 0;
  // A "=" in the last place but one counts as padding only if the last is "=" too; otherwise
  // ValueOf rejects it.
  if (text[length - 1] == '=') pad = text[length - 2] == '=' ? 2 : 1;
  ByteSeq bytes;
  bytes.reserve(length / 4 * 3);
  for (unsigned i = 0; i < length; i += 4) {
    uint32_t group = 0;
    for (unsigned j = 0; j < 4; ++j) {
      const unsigned at = i + j;
      int v = 0;
      if (at < length - pad) {
        v = ValueOf(text[at]);
        if (v < 0) return false;
      }
      group = (group << 6) | static_cast<uint32_t>(v);
    }
    bytes.push_back(static_cast<uint8_t>(group >> 16));
    bytes.push_back(static_cast<uint8_t>(group >> 8));
    bytes.push_back(static_cast<uint8_t>(group));
  }
  // Padding places went in as zero bits, so each has produced one surplus byte: "TQ==" decodes to
  // 4D 00 00 and keeps only 4D.
  bytes.resize(bytes.size() - pad);
  out->swap(bytes);
  return true;
}
