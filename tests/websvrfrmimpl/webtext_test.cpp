/*
 * Pins down the text helpers behind a web server's routing, form parsing and request guarding.
 * Tables of inputs and expected results cover route globs, form lookup, loopback hosts and private
 * file names, and each failure message prints its inputs. The last test drives the decoder, form
 * lookup and matcher with random bytes and checks properties that need no expected value. The
 * tests share no state, so they can run in any order.
 */
#include "websvrfrmimpl/webtext.h"

#include <gtest/gtest.h>

#include <random>

namespace {

TEST(MatchRoutePattern, GlobOverTheWholePath) {
  // "/a*b" against "/abab" needs the star to take "ba": a matcher that settles for the first 'b'
  // would leave "ab" over and wrongly fail.
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  } cases[] = {
      {"/skyharbor/exit", "/skyharbor/exit", true},
      {"/skyharbor/exit", "/skyharbor/exit/", false},
      {"/skyharbor/exit", "/SkyHarbor/exit", false},  // letters in the same case
      {"/transportfile/*", "/transportfile/", true},  // empty run
      {"/transportfile/*", "/transportfile/a/b/c", true},  // '/' included
      {"/transportfile/*", "/transportfile", false},
      {"/a*b*c", "/aXXbYYc", true},
      {"/a*b*c", "/aXXbYY", false},
      {"/a*b", "/abab", true},
      {"*", "", true},
      {"", "", true},
      {"", "/", false},
      {"/x/*/y", "/x//y", true},
      {"/**", "/anything", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchRoutePattern(c.pattern, c.path), c.match) << c.pattern << " vs " << c.path;
  }
}

TEST(MatchRoutePattern, ManyStarsStayFast) {
  // A backtracking matcher without care would take exponential time here.
  std::string pattern(60, '*');
  pattern += "b";
  std::string path(100000, 'a');
  EXPECT_FALSE(MatchRoutePattern(pattern, path));
}

TEST(FindFormVar, LookupRules) {
  // The first of two equal names wins, names ignore case, and a name without '=' is not found. A
  // broken escape such as "%4g" stays as literal text.
  struct Case {
    const char* text;
    const char* name;
    bool found;
    const char* value;
  } cases[] = {
      {"a=1&name=x%41+y", "name", true, "xA+y"},
      {"a=1&name=x%41+y", "NAME", true, "xA+y"},
      {"a=1&name=x%41+y", "me", false, ""},  // only ends another name
      {"a=&b=2", "a", true, ""},
      {"a=%4g", "a", true, "%4g"},
      {"a=%", "a", true, "%"},
      {"a=%4", "a", true, "%4"},
      {"a=1&a=2", "a", true, "1"},
      {"a", "a", false, ""},
      {"ab=1&b=2", "b", true, "2"},
      {"x=%00tail", "x", true, ""},  // cut at the first NUL
      {"x=%e4%b8%ad", "x", true, "\xe4\xb8\xad"},
      {"", "a", false, ""},
      {"&&a=3", "a", true, "3"},
  };
  for (const auto& c : cases) {
    // The sentinel shows that a failed lookup leaves the caller's string alone.
    std::string value = "untouched";
    bool found = FindFormVar(c.text, c.name, &value);
    EXPECT_EQ(found, c.found) << c.text << " / " << c.name;
    if (c.found) EXPECT_EQ(value, c.value) << c.text << " / " << c.name;
    else EXPECT_EQ(value, "untouched");
  }
}

TEST(FindFormVar, KeepsAtMost1023DecodedBytes) {
  std::string text = "v=" + std::string(2000, 'x');
  std::string value;
  ASSERT_TRUE(FindFormVar(text, "v", &value));
  EXPECT_EQ(value, std::string(1023, 'x'));
  std::string escaped = "v=";
  // 4500 raw bytes decode to 1500. A limit applied before decoding would leave only 341 letters,
  // so this proves that decoded bytes are counted.
  for (int i = 0; i < 1500; ++i) escaped += "%41";
  ASSERT_TRUE(FindFormVar(escaped, "v", &value));
  EXPECT_EQ(value, std::string(1023, 'A'));
}

TEST(RequestGuard, LoopbackHostsAndPrivateFiles) {
  EXPECT_TRUE(IsLoopbackHost("127.0.0.1:3888", 3888));
  EXPECT_TRUE(IsLoopbackHost("LOCALHOST:3888", 3888));
  EXPECT_TRUE(IsLoopbackHost("[::1]:3888", 3888));
  // The port is required and compared whole: "38880" fails although it begins with "3888".
  EXPECT_FALSE(IsLoopbackHost("127.0.0.1", 3888));
  EXPECT_FALSE(IsLoopbackHost("127.0.0.1:38880", 3888));
  EXPECT_FALSE(IsLoopbackHost("evil.example:3888", 3888));
  EXPECT_FALSE(IsLoopbackHost("localhost.evil.example:3888", 3888));

  // Matching looks at the last path component, ignores case, accepts backslashes as separators,
  // and still catches names with a trailing dot, space or further suffix.
  for (const char* p : {"/shcfg.ini", "/FileCache/users.ini", "/FileCache/TaskList.XML", "/cache.txt", "/cache.txt.",
                        "/x/Cache.Txt ", "/cache.txt.bak", "/FileCache/users.ini.tmp.a1B2c3",
                        "/FileCache/tasklist.xml.unreadable-20260101-120000", "\\FileCache\\USERS.INI.TMP.x"}) {
    EXPECT_TRUE(IsPrivateFileName(p)) << p;
  }
  // "/my users.ini" merely ends in a private name, and "/shcfg.ini/x" has one only as a directory.
  for (const char* p : {"/index.html", "/shcfg.ini/x", "/", "/my users.ini", "/users.in", "/FileCache/0cc175b9c0f1b6a831c399e269772661"}) {
    EXPECT_FALSE(IsPrivateFileName(p)) << p;
  }
}

// Random inputs: no crash, no out-of-bounds read (ASan), and the decoder's
// invariants hold for every input.
TEST(WebTextFuzz, DecoderAndMatcherSurviveRandomInput) {
  // A fixed seed makes a failing input reproducible.
  std::mt19937 rng(12345);
  const char alphabet[] = "%&=+*/aAbB0129fFgG\0\xff";
  auto randomText = [&](size_t maxLen) {
    std::string s(rng() % maxLen, ' ');
    // sizeof counts past the embedded NUL, where strlen would stop; subtracting 1 drops just the
    // terminator.
    for (char& c : s) c = alphabet[rng() % (sizeof alphabet - 1)];
    return s;
  };
  for (int i = 0; i < 20000; ++i) {
    std::string text = randomText(64);
    std::string name = randomText(4);
    std::string value;
    if (FindFormVar(text, name, &value)) {
      EXPECT_LE(value.size(), 1023u);
      EXPECT_EQ(value.find('\0'), std::string::npos);
    }
    std::string decoded = DecodePercent(text);
    EXPECT_LE(decoded.size(), text.size());
    std::string pattern = randomText(12);
    std::string path = randomText(32);
    bool m = MatchRoutePattern(pattern, path);
    if (pattern.find('*') == std::string::npos) {
      // std::string equality compares NULs and length too, so the matcher must not stop at a NUL.
      EXPECT_EQ(m, pattern == path);
    }
    EXPECT_TRUE(MatchRoutePattern(pattern + "*", path) || !m);  // a trailing star never loses a match
  }
}

}  // namespace
