#include "platform/text.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <string>

using namespace std::string_literals;

namespace {

// glibc's iconv as an independent reference converter.
std::string Iconv(const char* to, const char* from, const std::string& in) {
  iconv_t cd = iconv_open(to, from);
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
  std::string out(in.size() * 4 + 16, '\0');
  char* src = const_cast<char*>(in.data());
  size_t srcLeft = in.size();
  char* dst = out.data();
  size_t dstLeft = out.size();
  size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
  EXPECT_NE(r, static_cast<size_t>(-1));
  iconv_close(cd);
  out.resize(out.size() - dstLeft);
  return out;
}

std::string AsBytes(const std::wstring& w) {
  std::string out;
  for (wchar_t c : w) {
    for (int k = 0; k < 4; ++k) out += static_cast<char>((static_cast<uint32_t>(c) >> (8 * k)) & 0xFF);
  }
  return out;
}

}  // namespace

// Published encodings of characters of each length class.
TEST(Text, KnownEncodings) {
  const struct {
    std::wstring wide;
    std::string utf8;
    std::string utf16le;
  } cases[] = {
      {L"", "", ""},
      {L"abc", "abc", "a\0b\0c\0"s},
      {L"a\0b"s, "a\0b"s, "a\0\0\0b\0"s},
      {L"\u00E9", "\xC3\xA9", "\xE9\x00"s},
      {L"\u20AC", "\xE2\x82\xAC", "\xAC\x20"},
      {L"\u4E2D\u6587", "\xE4\xB8\xAD\xE6\x96\x87", "\x2D\x4E\x87\x65"},
      {L"\U0001D11E", "\xF0\x9D\x84\x9E", "\x34\xD8\x1E\xDD"},
      {L"\U0010FFFF", "\xF4\x8F\xBF\xBF", "\xFF\xDB\xFF\xDF"},
      {L"x\U0001F600y", "x\xF0\x9F\x98\x80y", "x\0\x3D\xD8\x00\xDEy\0"s},
  };
  for (const auto& c : cases) {
    const std::string& u16 = c.utf16le;
    EXPECT_EQ(WideToUtf8(c.wide), c.utf8);
    EXPECT_EQ(Utf8ToWide(c.utf8), c.wide);
    EXPECT_EQ(WideToUtf16LE(c.wide), u16);
    EXPECT_EQ(Utf16LEToWide(u16), c.wide);
    EXPECT_TRUE(IsValidUtf8(c.utf8));
  }
}

// Every 13th scalar value, converted by us and by iconv.
TEST(Text, AgreesWithIconvOverTheCodeSpace) {
  std::wstring all;
  for (uint32_t c = 1; c <= 0x10FFFF; c += 13) {
    if (c < 0xD800 || c > 0xDFFF) all += static_cast<wchar_t>(c);
  }
  const std::string utf32 = AsBytes(all);
  const std::string utf8 = Iconv("UTF-8", "UTF-32LE", utf32);
  const std::string utf16 = Iconv("UTF-16LE", "UTF-32LE", utf32);
  EXPECT_EQ(WideToUtf8(all), utf8);
  EXPECT_EQ(WideToUtf16LE(all), utf16);
  EXPECT_EQ(Utf8ToWide(utf8), all);
  EXPECT_EQ(Utf16LEToWide(utf16), all);
  EXPECT_TRUE(IsValidUtf8(utf8));
}

// Each maximal ill-formed subpart becomes one U+FFFD and the following
// valid characters survive (the first row is the Unicode standard's own
// example for this practice).
TEST(Text, InvalidUtf8BecomesReplacementCharacters) {
  const struct {
    std::string in;
    std::wstring out;
  } cases[] = {
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", L"a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd"},
      {"\xC0\xAF", L"\uFFFD\uFFFD"},                  // overlong '/'
      {"\xE0\x80\xAF", L"\uFFFD\uFFFD\uFFFD"},        // overlong '/'
      {"\xF0\x80\x80\xAF", L"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},        // encoded surrogate
      {"\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
      {"\xF5\x80", L"\uFFFD\uFFFD"},
      {"ab\xE2\x82", L"ab\uFFFD"},                    // cut at the end
      {"\xE2\x82" "c", L"\uFFFD" L"c"},
      {"\xFF\xFE", L"\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8ToWide(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_FALSE(IsValidUtf8(c.in)) << testing::PrintToString(c.in);
  }
}

TEST(Text, InvalidWideAndUtf16BecomeReplacementCharacters) {
  // Wide text: lone surrogates and values beyond Unicode are replaced; a
  // surrogate pair that slipped into wide text is joined.
  const std::wstring wide = {L'a', static_cast<wchar_t>(0xD800), L'b', static_cast<wchar_t>(0xDC00),
                             static_cast<wchar_t>(0x110000), static_cast<wchar_t>(-1),
                             static_cast<wchar_t>(0xD834), static_cast<wchar_t>(0xDD1E)};
  EXPECT_EQ(WideToUtf8(wide), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xF0\x9D\x84\x9E");
  EXPECT_EQ(Utf16LEToWide(WideToUtf16LE(wide)), L"a\uFFFDb\uFFFD\uFFFD\uFFFD\U0001D11E");

  const struct {
    std::string in;
    std::wstring out;
  } cases[] = {
      {"\x34\xD8", L"\uFFFD"},             // high surrogate at the end
      {"\x34\xD8\x41\x00"s, L"\uFFFDA"},   // high surrogate, no low
      {"\x1E\xDD\x41\x00"s, L"\uFFFDA"},   // lone low surrogate
      {"\x41\x00\x42"s, L"A"},              // odd byte dropped
      {"\x41", L""},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf16LEToWide(c.in), c.out);
}

TEST(Text, AsciiCaseFolding) {
  EXPECT_TRUE(EqualsNoCaseAscii(L"Skyharbor.INI", L"skyHARBOR.ini"));
  EXPECT_TRUE(EqualsNoCaseAscii("LogLevel", "LOGLEVEL"));
  EXPECT_FALSE(EqualsNoCaseAscii(L"\u00C4", L"\u00E4"));  // ASCII only
  EXPECT_FALSE(EqualsNoCaseAscii("abc", "abcd"));
  EXPECT_FALSE(EqualsNoCaseAscii("a[", "A{"));  // '[' is not the capital of '{'
  EXPECT_EQ(AsciiToLower(L'Z'), L'z');
  EXPECT_EQ(AsciiToLower('@'), '@');
  EXPECT_EQ(AsciiToLower(static_cast<char>(0xC4)), static_cast<char>(0xC4));
}
