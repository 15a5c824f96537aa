// The text rules of transfer tasks: mirror lists, upload form parts, file
// names in the cache folder, the retry notice and route numbers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "addin/transportfile/transfer_text.h"
#include "platform/text.h"

namespace {

// Undoes percent encoding so a test can compare the readable text. "%41" becomes "A"; a "%" with
// fewer than two characters after it is copied as it stands. Two characters that don't start with
// a hex digit make std::stoi throw, which fails the test.
std::string PercentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The value of `key` in an "&"-joined text.
std::string Field(const std::string& text, const std::string& key) {
  // The added "&" lets the first pair match like the others and keeps a longer name ending in
  // `key` from matching. It also shifts positions by one, so p is already where the key starts in
  // `text`: for key "b" in "a=1&b=2", p is 4 and the value starts at 4 + 2 = 6.
  size_t p = ("&" + text).find("&" + key + "=");
  if (p == std::string::npos) return "<absent>";
  p += key.size() + 1;
  size_t e = text.find('&', p);
  return text.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

// The prefix matches in any case. Empty entries at the front or in the middle are kept, but one
// after the last "|" is dropped, so "Vector:a|" gives one address. A list with nothing in it fails
// like an empty or null address.
TEST(MirrorUrls, CutsVectorListsAndKeepsPlainAddressesWhole) {
  struct Case {
    const wchar_t* url;
    HRESULT hr;
    std::vector<std::wstring> urls;
  } cases[] = {
      {L"http://a/x", S_OK, {L"http://a/x"}},
      {L"VECTOR:u1|u2", S_OK, {L"u1", L"u2"}},
      {L"vector:a||b", S_OK, {L"a", L"", L"b"}},
      {L"Vector:a|", S_OK, {L"a"}},
      {L"vector:|a", S_OK, {L"", L"a"}},
      // A plain address may hold "|": only the prefix makes a list.
      {L"http://a/x|y", S_OK, {L"http://a/x|y"}},
      {L"vector:", E_FAIL, {}},
      {L"", E_FAIL, {}},
      {nullptr, E_FAIL, {}},
  };
  for (const Case& c : cases) {
    // A new vector for each case, because the function appends; on failure it must still be empty.
    std::vector<std::wstring> urls;
    EXPECT_EQ(AppendMirrorUrls(c.url, &urls), c.hr) << (c.url ? WideToUtf8(c.url) : "null");
    EXPECT_EQ(urls, c.urls) << (c.url ? WideToUtf8(c.url) : "null");
  }
}

// Each pair splits at its first "=", so "x=y=z" gives "x" and "y=z". Values stay percent-encoded,
// and an empty or null postfield leaves just the file part.
TEST(UploadFormParts, PairsNamesWithValuesThenAddsTheFile) {
  using Parts = std::vector<std::pair<std::wstring, std::wstring>>;
  struct Case {
    const wchar_t* postfield;
    Parts text;
  } cases[] = {
      {L"a=1&b=2", {{L"a", L"1"}, {L"b", L"2"}}},
      {L"x=y=z&k=v", {{L"x", L"y=z"}, {L"k", L"v"}}},
      {L"a=1", {{L"a", L"1"}}},
      {L"a=1&", {{L"a", L"1"}}},
      // A last name without a value still reaches the server, empty.
      {L"a=1&b", {{L"a", L"1"}, {L"b", L""}}},
      {L"a=1&b=", {{L"a", L"1"}, {L"b", L""}}},
      {L"filename=a%20b&NOP=na", {{L"filename", L"a%20b"}, {L"NOP", L"na"}}},
      {L"", {}},
      {nullptr, {}},
  };
  for (const Case& c : cases) {
    std::list<FormPart> parts;
    AppendUploadFormParts(c.postfield, L"file", L"/tmp/doc", &parts);
    // Must stop the test on a mismatch, since the steps below advance `it` without checking for
    // the end.
    ASSERT_EQ(parts.size(), c.text.size() + 1);
    auto it = parts.begin();
    for (const auto& [name, value] : c.text) {
      EXPECT_EQ(it->strName, name);
      EXPECT_EQ(it->strContent, value);
      EXPECT_EQ(it->nContentOption, 4);  // copied contents
      EXPECT_EQ(it->nTypeOption, 0);
      ++it;
    }
    // After the text pairs `it` stands on the last part, which has to be the file.
    EXPECT_EQ(it->strName, L"file");
    EXPECT_EQ(it->strContent, L"/tmp/doc");
    EXPECT_EQ(it->nContentOption, 10);  // a file
    EXPECT_EQ(it->nTypeOption, 0);
  }
}

// Both slash kinds are refused wherever they stand. Dots are refused only when "." or ".." is the
// whole name, so "..a" passes.
TEST(PlainFileName, RefusesEverythingThatCouldLeaveTheCacheFolder) {
  for (const wchar_t* good : {L"0cc175b9c0f1b6a831c399e269772661", L"a.b", L"..a", L".hidden", L"名字", L"a b"})
    EXPECT_TRUE(IsPlainFileName(good)) << WideToUtf8(good);
  for (const wchar_t* bad : {L"", L".", L"..", L"../x", L"a/b", L"/etc/passwd", L"a\\b", L"..\\x", L"x/"})
    EXPECT_FALSE(IsPlainFileName(bad)) << WideToUtf8(bad);
  EXPECT_FALSE(IsPlainFileName(nullptr));
}

// Decoding the content once must still show the HTML escapes: "<" turns into "&lt;" first, and its
// "&" is then percent-encoded.
TEST(RetryNotice, IsTheFixedNoticeWithTheNameEscapedThenEncoded) {
  std::string notice = WideToUtf8(BuildRetryNotice(L"a<b>&\"c'.doc"));
  EXPECT_EQ(notice.find("popupmode=blend&showtime=6000&caption="), 0u);
  EXPECT_EQ(Field(notice, "height"), "150");
  EXPECT_EQ(Field(notice, "width"), "230");
  EXPECT_EQ(PercentDecode(Field(notice, "caption")), "文件传输服务");
  EXPECT_EQ(PercentDecode(Field(notice, "content")),
            "<html><FONT size=2>文件“a&lt;b&gt;&amp;&quot;c&#39;.doc”传输失败，NRV会自动为您续传，请确保网络正常。"
            "</FONT></html>");
  // Encoded values never break the pairs apart.
  for (const char* key : {"caption", "content"}) {
    // Field cuts at the first "&", so a raw one would show as a shortened text in the comparisons
    // above; this check covers the other characters.
    std::string value = Field(notice, key);
    EXPECT_EQ(value.find_first_of("&=<> \""), std::string::npos) << key;
  }
}

// Leading blanks and a sign are accepted, reading stops at the first non-digit, and values outside
// int are clamped to its limits. Text without a number, or null, gives 0.
TEST(ParseDecimal, ReadsLikeTheRuntimeConversion) {
  struct Case {
    const wchar_t* text;
    int value;
  } cases[] = {{L"12", 12},  {L"  7", 7},      {L"-3", -3},        {L"+4x", 4},          {L"", 0},
               {L"abc", 0},  {L"5 6", 5},      {L"\t\n9", 9},      {L"99999999999", 2147483647},
               {L"-99999999999", -2147483647 - 1}, {nullptr, 0}};
  for (const Case& c : cases) EXPECT_EQ(ParseDecimal(c.text), c.value) << (c.text ? WideToUtf8(c.text) : "null");
}

}  // namespace

// Stricter than ParseDecimal: a sign, a blank or a trailing letter refuses the whole text. The
// limit is on the value, not the length, so twenty digits with leading zeros still give 1.
TEST(ParseTaskId, TakesDecimalDigitsWithinIntOnly) {
  struct Case {
    const wchar_t* text;
    bool ok;
    int id;
  } cases[] = {{L"0", true, 0},        {L"42", true, 42},     {L"2147483647", true, 2147483647},
               {L"2147483648", false, 0}, {L"", false, 0},     {L"nan", false, 0},
               {L"-1", false, 0},      {L"+1", false, 0},     {L" 1", false, 0},
               {L"1x", false, 0},      {L"00000000000000000001", true, 1}};
  for (const Case& c : cases) {
    // No case expects -7, so a success that leaves the id unwritten is noticed.
    int id = -7;
    EXPECT_EQ(ParseTaskId(c.text, &id), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(id, c.id) << c.text;
    }
  }
  // Null text has to be refused before the output pointer is used.
  EXPECT_FALSE(ParseTaskId(nullptr, nullptr));
}

// The field name matches in any case but only as a whole, and the value is decoded once: "%2500"
// becomes the text "%00", not a NUL.
TEST(FormValueHasNul, LooksAtTheValueAHandlerReads) {
  EXPECT_TRUE(FormValueHasNul("fileid=ok%00%2f..%2fx", "fileid"));
  EXPECT_TRUE(FormValueHasNul("a=1&FILEID=%00", "fileid"));
  EXPECT_FALSE(FormValueHasNul("fileid=ok&other=%00", "fileid"));
  EXPECT_FALSE(FormValueHasNul("fileid=ok&fileid=%00", "fileid"));  // the first occurrence is read
  EXPECT_FALSE(FormValueHasNul("myfileid=%00", "fileid"));
  EXPECT_FALSE(FormValueHasNul("fileid=%2500", "fileid"));
}
