#include "skyhaven/md5.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Vector {
  const char* input;
  const wchar_t* digest;
};

// The test suite of RFC 1321, appendix A.5.
const Vector kRfc1321[] = {
    {"", L"d41d8cd98f00b204e9800998ecf8427e"},
    {"a", L"0cc175b9c0f1b6a831c399e269772661"},
    {"abc", L"900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", L"f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", L"c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     L"d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     L"57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(MD5Test, Rfc1321Vectors) {
  for (const Vector& v : kRfc1321) {
    std::string in(v.input);
    EXPECT_EQ(MD5Buffer(in.data(), in.size()), v.digest) << '"' << v.input << '"';

    wchar_t out[33];
    std::fill(std::begin(out), std::end(out), L'#');
    EXPECT_EQ(MD5Buffer(reinterpret_cast<const unsigned char*>(in.data()),
                        static_cast<unsigned>(in.size()), out),
              out);
    EXPECT_EQ(std::wstring(out), v.digest) << '"' << v.input << '"';
  }
}

TEST(MD5Test, RawDigestBytes) {
  uint8_t digest[16];
  MD5Raw("abc", 3, digest);
  const uint8_t expected[16] = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0,
                                0xd6, 0x96, 0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72};
  EXPECT_EQ(0, memcmp(digest, expected, 16));
}

// References from Python: hashlib.md5(s.encode("utf-16-le")).hexdigest().
TEST(MD5Test, StringHashesUtf16LE) {
  struct {
    const wchar_t* text;
    const wchar_t* digest;
  } cases[] = {
      {L"", L"d41d8cd98f00b204e9800998ecf8427e"},
      {L"abc", L"ce1473cf80c6b3fda8e3dfc006adc315"},
      {L"\u4e2d\u6587", L"73c6c8cd2f94355ef015e5265d5e65b1"},
      // Beyond the BMP: one wchar_t here, a surrogate pair in UTF-16.
      {L"a\U0001F600b", L"0f5dc1ccbc31a508aa71acaf1f9aaf6a"},
      {L"file-id 42", L"74a1cb84ad7656eb1b188d414f044526"},
  };
  for (const auto& c : cases) EXPECT_EQ(MD5String(c.text), c.digest);
  EXPECT_NE(MD5String(L"abc"), L"900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(MD5String(nullptr), L"d41d8cd98f00b204e9800998ecf8427e");
}

// Pieces that straddle the 64-byte block and the 56-byte padding edge in
// every way must give the one-call digest. The long input's reference
// comes from Python: hashlib.md5(bytes(range(256)) * 1000).hexdigest().
TEST(MD5Test, PiecewiseUpdateAndReuseAfterFinal) {
  std::vector<uint8_t> data;
  for (int i = 0; i < 1000; ++i)
    for (int b = 0; b < 256; ++b) data.push_back(static_cast<uint8_t>(b));
  const std::wstring whole = L"1da708a75e25110b1341d16814feb52d";
  ASSERT_EQ(MD5Buffer(data.data(), data.size()), whole);

  CMD5 md5;
  for (size_t piece : {1u, 3u, 55u, 56u, 57u, 63u, 64u, 65u, 127u, 4096u}) {
    size_t pos = 0;
    size_t step = piece;
    while (pos < data.size()) {
      size_t n = std::min(step, data.size() - pos);
      md5.Update(data.data() + pos, n);
      pos += n;
      step = step * 7 % 131 + 1;  // vary the sizes within one run
    }
    // The same object, reused after each Final.
    EXPECT_EQ(md5.FinalHex(), whole) << "first piece " << piece;
  }

  // Lengths around the padding edge, against their one-call digests.
  for (size_t len = 50; len <= 130; ++len) {
    md5.Update(data.data(), len / 2);
    md5.Update(data.data() + len / 2, len - len / 2);
    EXPECT_EQ(md5.FinalHex(), MD5Buffer(data.data(), len)) << len;
  }
  md5.Update("abc", 3);
  EXPECT_EQ(md5.FinalHex(), L"900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
