/*
 * Checks FormatW and FormatA, the wide and the narrow printf-style formatter, against literal
 * expected texts. Two tables hold finished calls beside their expected texts; the loops after them
 * merely compare, and a failure names the row, counted from 0. Separate tests cover what a table
 * shows badly: strings without a terminator, outputs far longer than their format, a null format
 * and a foreign locale. The locale test changes process-wide state and has to put it back before
 * it ends.
 */
#include "platform/wformat.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/wintypes.h"

// Expected texts follow the Microsoft C runtime's documented rules (wide
// "%s" is wide text, "%S" narrow; "l" integers are 32 bits; "%p" is the
// capital hex digits of the whole pointer).
TEST(FormatW, MicrosoftRulesTable) {
  // Typed variables give the "%s|%S" row a null of the pointer type that each conversion expects.
  const wchar_t* const nullWide = nullptr;
  const char* const nullNarrow = nullptr;
  // Some rows need arithmetic: 70000 as a 16-bit value is 70000 - 65536 = 4464, 200 as a signed
  // byte is 200 - 256 = -56, and 257 as an unsigned byte is 1. A "*" width of -3 means
  // left-justified in 3 columns, a "*" precision of -1 means the default six digits, and "%.0f"
  // takes the tie 2.5 to the even neighbour 2.
  const struct {
    std::wstring got;
    std::wstring expected;
  } cases[] = {
      {FormatW(L"%s|%S|%c", L"wide", "narrow", L'x'), L"wide|narrow|x"},
      {FormatW(L"%ls|%ws|%hs|%lc|%C|%hc", L"l", L"w", "h", L'\u00E9', 'C', 'h'), L"l|w|h|\u00E9|C|h"},
      {FormatW(L"%S", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC"), L"\u00E9t\u00E9 \u20AC"},
      {FormatW(L"%5.2f", 3.14159), L" 3.14"},
      {FormatW(L"%-4d|", 7), L"7   |"},
      {FormatW(L"%x", 255), L"ff"},
      {FormatW(L"%08X", 0xBEEFu), L"0000BEEF"},
      {FormatW(L"%I64d", -1234567890123LL), L"-1234567890123"},
      {FormatW(L"%lld|%llu", LLONG_MIN, ULLONG_MAX), L"-9223372036854775808|18446744073709551615"},
      {FormatW(L"%I64X", 0x1234ABCD5678ULL), L"1234ABCD5678"},
      {FormatW(L"%I32d|%I32u", -1, 0xFFFFFFFFu), L"-1|4294967295"},
      {FormatW(L"%ld|%lu|%lx", static_cast<LONG>(-5), static_cast<DWORD>(4000000000u), static_cast<DWORD>(0xCAFEu)),
       L"-5|4000000000|cafe"},
      {FormatW(L"%u", -1), L"4294967295"},
      {FormatW(L"%hd|%hu|%hhd|%hhu", 70000, 70000, 200, 257), L"4464|4464|-56|1"},
      {FormatW(L"%zu|%Iu|%zd", size_t{1} << 40, size_t{7}, static_cast<ptrdiff_t>(-3)), L"1099511627776|7|-3"},
      {FormatW(L"%jd|%td", static_cast<intmax_t>(-9), static_cast<ptrdiff_t>(12)), L"-9|12"},
      {FormatW(L"%%|100%%"), L"%|100%"},
      {FormatW(L"[%10s]", L"abc"), L"[       abc]"},
      {FormatW(L"[%-6s]", L"\U0001D11E"), L"[\U0001D11E     ]"},
      {FormatW(L"[%3S]", "\xF0\x9D\x84\x9E"), L"[  \U0001D11E]"},
      {FormatW(L"[%.2s]", L"abcdef"), L"[ab]"},
      {FormatW(L"[%.*s]", 3, L"abcdef"), L"[abc]"},
      {FormatW(L"[%.4S]", "ab\xE2\x82\xAC"), L"[ab]"},  // cut inside a character: dropped
      {FormatW(L"[%05s]", L"ab"), L"[000ab]"},
      {FormatW(L"[%-05s]", L"ab"), L"[ab   ]"},
      {FormatW(L"[%3c]", L'x'), L"[  x]"},
      {FormatW(L"[%s|%S]", nullWide, nullNarrow), L"[(null)|(null)]"},
      {FormatW(L"[%+d|% d|%+.3d]", 5, 5, -7), L"[+5| 5|-007]"},
      {FormatW(L"[%#x|%#X|%#o|%o]", 255, 255, 8, 8), L"[0xff|0XFF|010|10]"},
      {FormatW(L"[%*d|%-*d|%*d]", 5, 42, 4, 1, -3, 2), L"[   42|1   |2  ]"},
      {FormatW(L"[%.*f|%.*f]", 3, 2.0, -1, 0.5), L"[2.000|0.500000]"},
      {FormatW(L"[%e|%E|%g|%G]", 12345.678, 0.00012, 0.0001, 1e-10),
       L"[1.234568e+04|1.200000E-04|0.0001|1E-10]"},
      {FormatW(L"[%f|%.0f|%010.3f|%-8.1f]", -1.5, 2.5, -3.14159, 9.96), L"[-1.500000|2|-00003.142|10.0    ]"},
      {FormatW(L"[%a]", 1.0), L"[0x1p+0]"},
      {FormatW(L"[%p]", reinterpret_cast<void*>(0x1234)), L"[0000000000001234]"},
      {FormatW(L"[%20p]", reinterpret_cast<void*>(0xABCDEF)), L"[    0000000000ABCDEF]"},
      {FormatW(L"[%d%n|%d]", 1, static_cast<int*>(nullptr), 2), L"[1|2]"},
      {FormatW(L"[%y|%5k|%]", 1), L"[%y|%5k|%]"},
      {FormatW(L"\u4E2D%s\u6587", L"-"), L"\u4E2D-\u6587"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].got, cases[i].expected) << "case " << i;
}

// Here "%s" is narrow and "%S" wide. A precision on wide text counts output bytes: U+00E9 needs
// two, so "%.1S" yields nothing and "%.2S" the whole character; in "%.3S" the "a" uses one byte
// and the two left cannot hold the three of U+20AC.
TEST(FormatA, MicrosoftRulesTable) {
  const struct {
    std::string got;
    std::string expected;
  } cases[] = {
      {FormatA("%s|%S|%c", "narrow", L"wide", 'x'), "narrow|wide|x"},
      {FormatA("%hs|%ls|%ws|%C|%lc", "h", L"\u00E9", L"w", L'\u20AC', L'\U0001D11E'),
       "h|\xC3\xA9|w|\xE2\x82\xAC|\xF0\x9D\x84\x9E"},
      {FormatA("[%.1S|%.2S|%.3S]", L"\u00E9", L"\u00E9", L"a\u20AC"), "[|\xC3\xA9|a]"},  // whole characters only
      {FormatA("[%.*s]", 3, "ab\xE2\x82\xAC"), "[ab\xE2]"},  // bytes, exactly as C counts them
      {FormatA("[%4s]", "\xC3\xA9"), "[  \xC3\xA9]"},          // width counts bytes
      {FormatA("[%5.1f|%d|%x]", 2.25, -3, 0xABu), "[  2.2|-3|ab]"},
      {FormatA("[%s]", static_cast<const char*>(nullptr)), "[(null)]"},
      {FormatA("[%I64u|%lu]", 18446744073709551615ULL, static_cast<DWORD>(7)), "[18446744073709551615|7]"},
      {FormatA("%s", "%s%d%n"), "%s%d%n"},  // data as an argument is never a format
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].got, cases[i].expected) << "case " << i;
}

// A narrow "%.*s" must not read beyond its count: the buffer has no NUL.
TEST(FormatA, PrecisionBoundsTheRead) {
  const char buffer[4] = {'a', 'b', 'c', 'd'};
  // The precision equals the array size, so looking for a terminator at index 4 would already
  // leave the buffer.
  EXPECT_EQ(FormatA("%.*s", 4, buffer), "abcd");
  EXPECT_EQ(FormatW(L"%.*S", 4, buffer), L"abcd");
  const wchar_t wbuffer[2] = {L'x', L'y'};
  EXPECT_EQ(FormatW(L"%.*s", 2, wbuffer), L"xy");
  EXPECT_EQ(FormatA("%.*S", 2, wbuffer), "xy");
}

TEST(FormatW, LongOutputsGrowAsNeeded) {
  const std::wstring big(100000, L'q');
  EXPECT_EQ(FormatW(L"<%s>", big.c_str()), L"<" + big + L">");
  // Width 300 with zero padding: 299 zeros and the digit.
  EXPECT_EQ(FormatA("%0300d", 1), std::string(299, '0') + "1");
  std::wstring f = FormatW(L"%.300f", 1.0);
  EXPECT_EQ(f, L"1." + std::wstring(300, L'0'));
  EXPECT_EQ(FormatW(nullptr), L"");
}

// Under a locale whose decimal point is ',' the output keeps '.', in this
// thread and in others. The locale is compiled at test time; without the
// locale sources the test is skipped.
TEST(FormatW, IgnoresTheProcessLocale) {
  // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
  // literal.
  char dir[] = "/tmp/sh_locale_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string cmd = std::string("localedef -i de_DE -f UTF-8 ") + dir + "/de_DE.UTF-8 >/dev/null 2>&1";
  int rc = std::system(cmd.c_str());
  // Must come before setlocale, which searches this directory for the compiled locale.
  setenv("LOCPATH", dir, 1);
  // A failed compile skips setlocale, and a null result leaves the old locale in force, so the
  // test has nothing to restore in either case.
  const bool haveLocale = rc == 0 && setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
  if (haveLocale) {
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 1.5);
    EXPECT_STREQ(probe, "1,5");  // the locale is really in force
    EXPECT_EQ(FormatW(L"%.1f|%g|%e", 1.5, 0.25, 1e3), L"1.5|0.25|1.000000e+03");
    EXPECT_EQ(FormatA("%.2f", 3.25), "3.25");
    std::wstring fromThread;
    // setlocale acts on the whole process, so a new thread sees the comma as well. The join makes
    // it valid to read fromThread afterwards.
    std::thread([&] { fromThread = FormatW(L"%.3f", 0.125); }).join();
    EXPECT_EQ(fromThread, L"0.125");
    // Later tests in this process would otherwise run with the comma locale.
    setlocale(LC_ALL, "C");
  }
  unsetenv("LOCPATH");
  std::system((std::string("rm -rf ") + dir).c_str());
  // GTEST_SKIP returns from the test, so it has to follow the removal of the directory.
  if (!haveLocale) GTEST_SKIP() << "could not compile a de_DE locale";
}
