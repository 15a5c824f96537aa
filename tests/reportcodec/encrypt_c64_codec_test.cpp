// The EncryptC64 codec and Base64: lengths, the bit exchange, the text
// coding, the check and round trips.
#include "app/web/reportcodec/encrypt_c64_codec.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "app/web/reportcodec/base64_codec.h"
#include "app/web/reportcodec/codec_constants.h"
#include "skyhaven/md5.h"

namespace {

const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// The step 37 is odd, so the bytes do not repeat within 256 positions. Seed 1 gives 1, 38, 75,
// 112, 149.
ByteSeq Pattern(size_t n, unsigned seed = 1) {
  ByteSeq b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 37 + seed);
  return b;
}

std::string Text(const ByteSeq& b) { return std::string(b.begin(), b.end()); }

// Encodes with the common key and flag unless told otherwise, and records a failure if Encode
// refuses.
std::string EncodeText(const ByteSeq& data, const uint8_t* key = kKey, uint8_t flag = c64::kCheckFlag) {
  ByteSeq out;
  EXPECT_TRUE(EncryptC64Codec::Encode(data.data(), static_cast<unsigned>(data.size()), key, flag, &out));
  return Text(out);
}

// Data is padded to whole 16-byte blocks, three check bytes are added, and every 6 bits become a
// symbol, rounded up. One byte gives 16 + 3 = 19 bytes, 152 bits, 26 symbols; 17 bytes give 35
// bytes, 280 bits, 47 symbols.
TEST(EncryptC64Codec, TextLengthFollowsSerializedLength) {
  const struct {
    size_t bytes;
    size_t symbols;
  } cases[] = {{1, 26}, {16, 26}, {17, 47}, {32, 47}, {33, 68}, {48, 68}};
  for (const auto& c : cases) {
    const std::string text = EncodeText(Pattern(c.bytes));
    EXPECT_EQ(text.size(), c.symbols) << c.bytes << " bytes";
    for (char ch : text) EXPECT_NE(std::string(c64::kSymbols).find(ch), std::string::npos) << ch;
  }
}

TEST(EncryptC64Codec, EncodeRejectsNullAndEmptyWithoutTouchingOut) {
  ByteSeq out = {'k', 'e', 'e', 'p'};
  const uint8_t one = 1;
  EXPECT_FALSE(EncryptC64Codec::Encode(nullptr, 1, kKey, 0, &out));
  EXPECT_FALSE(EncryptC64Codec::Encode(&one, 0, kKey, 0, &out));
  EXPECT_FALSE(EncryptC64Codec::Encode(&one, 1, nullptr, 0, &out));
  EXPECT_EQ(Text(out), "keep");
}

TEST(EncryptC64Codec, DeterministicAndBlindToTrailingZerosInLastBlock) {
  ByteSeq a = Pattern(5);
  ByteSeq b = a;
  b.resize(16, 0);
  EXPECT_EQ(EncodeText(a), EncodeText(a));
  // The padding is zeros, so five bytes and the same five extended with zeros to 16 encode alike.
  // The text does not carry the original length.
  EXPECT_EQ(EncodeText(a), EncodeText(b));
  ByteSeq c = a;
  c.resize(17, 0);  // a zero byte in a new block is not padding
  EXPECT_NE(EncodeText(a).size(), EncodeText(c).size());
}

TEST(EncryptC64Codec, DecodeOfEncodeGivesDataPaddedToSixteen) {
  for (size_t n : {1u, 7u, 15u, 16u, 17u, 31u, 32u, 33u, 100u}) {
    const ByteSeq data = Pattern(n, static_cast<unsigned>(n));
    const std::string text = EncodeText(data);
    ByteSeq back;
    ASSERT_TRUE(EncryptC64Codec::Decode(text.data(), static_cast<unsigned>(text.size()), kKey, c64::kCheckFlag, &back)) << n;
    ByteSeq expected = data;
    // Rounds n up to a multiple of 16: 17 becomes 32, while 16 stays 16.
    expected.resize((n + 15) / 16 * 16, 0);
    EXPECT_EQ(back, expected) << n;
  }
}

TEST(EncryptC64Codec, DecodeRefusesShortTamperedOrWronglyFlaggedTexts) {
  const std::string text = EncodeText(Pattern(20));
  ByteSeq out;
  // Twenty symbols are fewer than the 26 that a single block needs.
  EXPECT_FALSE(EncryptC64Codec::Decode(text.data(), 20, kKey, c64::kCheckFlag, &out));
  EXPECT_FALSE(EncryptC64Codec::Decode(nullptr, 47, kKey, c64::kCheckFlag, &out));
  EXPECT_FALSE(EncryptC64Codec::Decode(text.data(), static_cast<unsigned>(text.size()), kKey, c64::kCheckFlag ^ 1, &out));
  // Each of the 47 symbols is replaced in turn by its successor in the alphabet, the last wrapping
  // to the first, so every trial differs from the valid text in one place.
  int rejected = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    std::string bad = text;
    const size_t at = std::string(c64::kSymbols).find(bad[i]);
    bad[i] = c64::kSymbols[(at + 1) % 64];
    if (!EncryptC64Codec::Decode(bad.data(), static_cast<unsigned>(bad.size()), kKey, c64::kCheckFlag, &out)) ++rejected;
  }
  // 16 check bits leave about one change in 65536 undetected.
  EXPECT_GE(rejected, static_cast<int>(text.size()) - 1);
}

// Scramble swaps bits between the data and the three check bytes at the end. Swaps of separate
// pairs undo themselves when repeated, so the same function serves both directions. The fixed seed
// makes a failure repeatable.
TEST(EncryptC64Codec, ScrambleTwiceIsIdentityForEveryLength) {
  std::mt19937 rng(3);
  for (size_t len = 0; len <= 200; ++len) {
    ByteSeq b(len);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    ByteSeq s = b;
    EncryptC64Codec::Scramble(&s);
    EXPECT_EQ(s.size(), len);
    // Four is the shortest length with a data byte beside the three check bytes.
    if (len >= 4) {
      // The exchange must move bits at all: all-zero data, all-one check bits.
      ByteSeq z(len, 0);
      z[len - 1] = z[len - 2] = z[len - 3] = 0xFF;
      EncryptC64Codec::Scramble(&z);
      EXPECT_NE(ByteSeq(z.begin(), z.end() - 3), ByteSeq(len - 3, 0)) << len;
    }
    EncryptC64Codec::Scramble(&s);
    EXPECT_EQ(s, b) << len;
  }
}

// Running Scramble twice restores the input only if no bit belongs to two pairs. This marks each
// data and check bit as it is used, for data sizes of 1 to 300 bytes, and fails on a second use.
TEST(EncryptC64Codec, ExchangeRulePairsAreDistinctAndInRange) {
  for (uint64_t n = 1; n <= 300; ++n) {
    std::vector<bool> data(n * 8), check(24);
    for (unsigned j = 0; j < c64::ExchangePairCount(n); ++j) {
      const uint64_t d = c64::ExchangeDataBit(n, j);
      const unsigned c = c64::ExchangeCheckBit(j);
      // Comes before the lookup because indexing a vector<bool> is not range-checked.
      ASSERT_LT(d, n * 8);
      ASSERT_FALSE(data[d]) << n;
      ASSERT_FALSE(check[c]) << n;
      data[d] = check[c] = true;
    }
  }
}

TEST(EncryptC64Codec, CheckBytesAreDigestBytesAndFlag) {
  ByteSeq cipher = Pattern(16);
  uint8_t digest[16];
  // The digest covers the cipher bytes as they are before the exchange, so a verifier has to undo
  // the exchange before hashing.
  MD5Raw(cipher.data(), cipher.size(), digest);
  ByteSeq checked = cipher;
  ASSERT_TRUE(EncryptC64Codec::AppendCheck(&checked, 0x42));
  ASSERT_EQ(checked.size(), 19u);
  EncryptC64Codec::Scramble(&checked);  // undo the exchange
  EXPECT_EQ(ByteSeq(checked.begin(), checked.begin() + 16), cipher);
  EXPECT_EQ(checked[16], digest[c64::kCheckPos1]);
  EXPECT_EQ(checked[17], digest[c64::kCheckPos2]);
  EXPECT_EQ(checked[18], 0x42);

  ByteSeq small = Pattern(4);
  EXPECT_FALSE(EncryptC64Codec::AppendCheck(&small, 1));
  // Seven is the length that the refused four bytes would have had with three check bytes added.
  ByteSeq seven = Pattern(7);
  EXPECT_FALSE(EncryptC64Codec::VerifyAndStripCheck(&seven, 1));
}

TEST(EncryptC64Codec, TextCodingLengthsAndBitOrder) {
  const struct {
    size_t bytes;
    size_t symbols;
  } cases[] = {{1, 2}, {2, 3}, {3, 4}, {4, 6}, {19, 26}};
  for (const auto& c : cases) {
    ByteSeq text;
    const ByteSeq data = Pattern(c.bytes);
    EncryptC64Codec::ToC64Text(data.data(), static_cast<unsigned>(c.bytes), &text);
    EXPECT_EQ(text.size(), c.symbols);
    ByteSeq back;
    EncryptC64Codec::FromC64Text(reinterpret_cast<const char*>(text.data()), static_cast<unsigned>(text.size()), &back);
    EXPECT_EQ(back, data);
  }
  // b0 = 0xC1, b1 = 0x35, b2 = 0x9E: values 0x01, 0x17, 0x23, 0x27 (low bits first).
  const uint8_t three[] = {0xC1, 0x35, 0x9E};
  ByteSeq text;
  EncryptC64Codec::ToC64Text(three, 3, &text);
  // The low six bits of C1 give 01. Its top two bits (3) plus the low four of 35 shifted by two (5
  // * 4 = 20) give 23, or 17 hex. The high four of 35 (3) plus the low two of 9E shifted by four
  // (32) give 35, or 23 hex. 9E shifted right by two gives 27 hex.
  const std::string expected = {c64::kSymbols[0x01], c64::kSymbols[0x17], c64::kSymbols[0x23], c64::kSymbols[0x27]};
  EXPECT_EQ(Text(text), expected);

  ByteSeq out;
  // Four symbols make three bytes; a single further symbol has only six bits, too few for a byte.
  EncryptC64Codec::FromC64Text("aaaaa", 5, &out);  // the fifth symbol is dropped
  EXPECT_EQ(out.size(), 3u);
  // Two symbols of 63 are twelve one bits: eight form FF and four are dropped. The three bytes
  // from the previous call are gone, so the function replaces out instead of appending.
  EncryptC64Codec::FromC64Text("!!", 2, &out);  // outside the alphabet: 63
  EXPECT_EQ(out, ByteSeq{0xFF});
}

TEST(Base64Codec, EncodesAndDecodesRfc4648Vectors) {
  const struct {
    const char* plain;
    const char* encoded;
  } cases[] = {{"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    ByteSeq out;
    ASSERT_TRUE(Base64Codec::Encode(reinterpret_cast<const uint8_t*>(c.plain), static_cast<unsigned>(strlen(c.plain)), &out));
    EXPECT_EQ(Text(out), c.encoded);
    ASSERT_TRUE(Base64Codec::Decode(c.encoded, static_cast<unsigned>(strlen(c.encoded)), &out));
    EXPECT_EQ(Text(out), c.plain);
  }
  // Chosen to reach the last two symbols of the alphabet: the bits split into 62, 63 and 60, which
  // are "+", "/" and "8", with one "=" of padding.
  const uint8_t high[] = {0xFB, 0xFF};
  ByteSeq out;
  Base64Codec::Encode(high, 2, &out);
  EXPECT_EQ(Text(out), "+/8=");
  // Refused are a null pointer, a zero length, a text length that is not a multiple of four, a
  // character outside the alphabet and a "=" before the end. None of them may change the output.
  ByteSeq keep = {'k'};
  EXPECT_FALSE(Base64Codec::Encode(nullptr, 3, &keep));
  EXPECT_FALSE(Base64Codec::Encode(high, 0, &keep));
  EXPECT_FALSE(Base64Codec::Decode("Zm9", 3, &keep));
  EXPECT_FALSE(Base64Codec::Decode("Zm-v", 4, &keep));
  EXPECT_FALSE(Base64Codec::Decode("Z=9v", 4, &keep));
  EXPECT_EQ(Text(keep), "k");
}

}  // namespace
