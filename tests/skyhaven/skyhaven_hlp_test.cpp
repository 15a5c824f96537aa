#include "skyhaven/skyhaven_hlp.h"

#include <gtest/gtest.h>
#include <tinyxml.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>

#include "platform/files.h"
#include "platform/text.h"

namespace {

struct ReplyCase {
  HRESULT result;
  const wchar_t* word;  // non-null: SetCode(word) instead of the result
  const char* subcode;
  const wchar_t* data;
  const char* expected;
};

TEST(ReplyBuilder, ComposesCodeSubcodeDataAndPairs) {
  const ReplyCase cases[] = {
      {0, nullptr, "", nullptr, "code=ok"},
      {2, nullptr, "", L"x", "code=timeout&data=x"},
      {3, nullptr, "", nullptr, "code=cancel"},
      {1, nullptr, "", nullptr, "code=error"},  // an absent variable is an error
      {E_FAIL, nullptr, "", nullptr, "code=error"},
      {0, nullptr, "", L"x", "code=ok"},  // data after a bare ok is dropped
      {0, nullptr, "valid", L"x", "code=ok&subcode=valid&data=x"},
      {0, L"progress", "retry", L"50", "code=progress&subcode=retry&data=50"},
      {0, L"\u7ed3\u675f", "", nullptr, "code=\xe7\xbb\x93\xe6\x9d\x9f"},
  };
  for (const ReplyCase& c : cases) {
    HRESULT hr = c.result;
    CReplyBuilder reply(&hr);
    if (c.word) reply.SetCode(c.word);
    reply.m_strSubcode = c.subcode;
    reply.SetData(c.data);
    EXPECT_STREQ(reply.GetReply(), c.expected) << c.expected;
  }
}

TEST(ReplyBuilder, ReflectsResultAtTheTimeOfGetReply) {
  HRESULT hr = E_FAIL;
  CReplyBuilder reply(&hr);
  hr = S_OK;
  EXPECT_STREQ(reply.GetReply(), "code=ok");
}

TEST(ReplyBuilder, AddDataAppendsOrPrepends) {
  CReplyBuilder a;
  a.SetCode(0);
  a.AddData(L"name", L"a");
  a.AddData(L"count", 2);
  EXPECT_STREQ(a.GetReply(), "code=ok&name=a&count=2");

  CReplyBuilder b;
  b.SetCode(0);
  b.AddData(L"name", L"a");
  b.AddData(L"count", -2, true);
  b.AddData(nullptr, static_cast<const wchar_t*>(nullptr));
  EXPECT_STREQ(b.GetReply(), "code=ok&count=-2&name=a&=");
}

TEST(UrlEncode, EncodesReservedAndNonAsciiBytesOnly) {
  EXPECT_EQ(UrlEncode(L"a b&c/\u00fc"), "a%20b%26c%2f%c3%bc");
  EXPECT_EQ(UrlEncode(L"-_~*'()!$,;:@#?\t"), "-_~*'()!$,;:@#?\t");
  EXPECT_EQ(UrlEncode(L"=%.+`{}|[]\"<>\\^"), "%3d%25%2e%2b%60%7b%7d%7c%5b%5d%22%3c%3e%5c%5e");
  EXPECT_EQ(UrlEncode(L"\U0001F600"), "%f0%9f%98%80");
  EXPECT_EQ(UrlEncode(nullptr), "");
}

TEST(SplitString, KeepsInnerEmptyPiecesButNotATrailingOne) {
  struct Case {
    const wchar_t* text;
    std::vector<std::wstring> pieces;
  } cases[] = {
      {L"a,,b,", {L"a", L"", L"b"}},
      {L"", {}},
      {L",", {L""}},
      {L"abc", {L"abc"}},
      {L",x", {L"", L"x"}},
  };
  for (const Case& c : cases) {
    std::vector<std::wstring> pieces{L"kept"};
    SplitString(c.text, L',', &pieces);
    std::vector<std::wstring> expected{L"kept"};
    expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
    EXPECT_EQ(pieces, expected) << WideToUtf8(c.text);
  }
}

TEST(CreateDir, CreatesEveryMissingLevelOfTheFolderPart) {
  std::filesystem::path base = std::filesystem::temp_directory_path() / ("sh_createdir_" + std::to_string(getpid()));
  std::filesystem::remove_all(base);
  std::wstring b = base.wstring();
  EXPECT_EQ(CreateDir((b + L"/x/y/z/").c_str()), S_OK);
  EXPECT_TRUE(DirExists(b + L"/x/y/z"));
  // A path to a file creates the file's folder, not the file.
  EXPECT_EQ(CreateDir((b + L"/f/name.txt").c_str()), S_OK);
  EXPECT_TRUE(DirExists(b + L"/f"));
  EXPECT_FALSE(std::filesystem::exists(base / "f" / "name.txt"));
  EXPECT_EQ(CreateDir((b + L"/x/y/z/").c_str()), S_OK);  // already there
  EXPECT_EQ(CreateDir(L"no-separator"), E_FAIL);
  // A file in the way of a folder is a failure, not a success.
  ASSERT_TRUE(WriteFileAtomic(b + L"/blocker", "x"));
  EXPECT_EQ(CreateDir((b + L"/blocker/sub/").c_str()), E_FAIL);
  std::filesystem::remove_all(base);
}

TEST(ParseXmlText, ParsesExactlyTheBytesGiven) {
  TiXmlDocument ok;
  const char text[] = "<Ro2dav><Result>OK</Result></Ro2dav>";
  ASSERT_TRUE(ParseXmlText(ok, text, sizeof text - 1, TIXML_ENCODING_UNKNOWN));
  EXPECT_STREQ(ok.RootElement()->FirstChildElement("Result")->GetText(), "OK");

  TiXmlDocument bad;
  EXPECT_FALSE(ParseXmlText(bad, "<a><b></a>", 10, TIXML_ENCODING_UNKNOWN));

  // The buffer is not terminated: only `length` bytes may be read. Under
  // ASan a read past the end of this heap block fails the test.
  std::string doc = "<a>1</a>";
  char* exact = new char[doc.size()];
  memcpy(exact, doc.data(), doc.size());
  TiXmlDocument cut;
  EXPECT_TRUE(ParseXmlText(cut, exact, static_cast<int>(doc.size()), TIXML_ENCODING_UNKNOWN));
  delete[] exact;

  // A document cut short by the length is not well-formed.
  TiXmlDocument shortDoc;
  EXPECT_FALSE(ParseXmlText(shortDoc, text, 20, TIXML_ENCODING_UNKNOWN));
}

// Depth of the tree the parser built, failed parses included (it keeps what
// it read before the error, down to the deepest element it entered).
int TreeDepth(const TiXmlNode* node) {
  int deepest = 0;
  for (const TiXmlNode* c = node->FirstChild(); c; c = c->NextSibling()) deepest = std::max(deepest, TreeDepth(c));
  return node->ToElement() ? deepest + 1 : deepest;
}

std::string Shown(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02X", c);
    out += c >= 0x20 && c < 0x7F ? std::string(1, static_cast<char>(c)) : std::string(hex);
  }
  return out;
}

std::string Nested(int levels, const std::string& inner = "OK") {
  std::string text;
  for (int i = 0; i < levels; ++i) text += "<e>";
  text += inner;
  for (int i = 0; i < levels; ++i) text += "</e>";
  return text;
}

TEST(ParseXmlText, RefusesDeepNestingBeforeParsing) {
  // Far deeper than any stack takes: a parse would crash the test.
  const std::string reply = "<?xml version=\"1.0\"?><Ro2dav><Result>OK</Result>" + Nested(200000) + "</Ro2dav>";
  TiXmlDocument deep;
  EXPECT_FALSE(ParseXmlText(deep, reply.data(), static_cast<int>(reply.size()), TIXML_ENCODING_UTF8));
  EXPECT_EQ(deep.FirstChildElement("Ro2dav"), nullptr);

  TiXmlDocument atBound;
  const std::string fits = Nested(kMaxXmlDepth);
  EXPECT_TRUE(ParseXmlText(atBound, fits.data(), static_cast<int>(fits.size()), TIXML_ENCODING_UTF8));
  const std::string over = Nested(kMaxXmlDepth + 1);
  EXPECT_FALSE(ParseXmlText(atBound, over.data(), static_cast<int>(over.size()), TIXML_ENCODING_UTF8));
}

// Closing tags the parser never sees as such must not make the check count
// lower than the parser goes: each of these hides 20 of them in the middle
// of 40 real levels.
TEST(XmlNestsWithin, CountsAsTheParserReads) {
  std::string fake;
  for (int i = 0; i < 20; ++i) fake += "</e>";
  const std::string hiding[] = {
      "<!--" + fake + "-->",
      "<![CDATA[" + fake + "]]>",
      "<x a=\"" + fake + "\"/>",
      "<x a='" + fake + "'>" + "</x>",
      "<?xml version=\"" + fake + "\"?>",
      "<?xml \xEF\xBB\xBFversion=\"" + fake + "\"?>",
      "\xF0</e>\xF0</e>\xF0</e>\xF0</e>\xF0</e>\xF0</e>\xF0</e>\xF0</e>\xF0</e>\xF0</e>"
      "\xF0</e>\xF0</e>\xF0</e>\xF0</e>\xF0</e>\xF0</e>\xF0</e>\xF0</e>\xF0</e>\xF0</e>",
      "<x a=\"\xE0\"" + fake + "\"/>",
  };
  for (const std::string& h : hiding) {
    std::string text;
    for (int i = 0; i < 40; ++i) text += "<e>";
    text += h;
    for (int i = 0; i < 40; ++i) text += "<e>";
    TiXmlDocument doc;
    doc.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
    ASSERT_GE(TreeDepth(&doc), 60) << text;  // the parser really went that deep
    EXPECT_FALSE(XmlNestsWithin(text, 32)) << text;
  }
}

// Random texts of markup pieces: whenever the parser went deeper than the
// bound, the check refused the text.
TEST(XmlNestsWithin, NeverPassesWhatTheParserNestsDeeper) {
  const std::string pieces[] = {"<a>", "</a>", "<b x='>'>", "</b>", "<c/>", "<a y=\"</a>\">", "\"", "'", "<!--",
                                "-->", "<![CDATA[", "]]>", "<!D>", "<?xml version='", "?>", "<?xml ", ">", "/",
                                "\xF0", "\xE2", "\xC3", "\xC0", "\xEF\xBB\xBF", "\x80", "\xFF", "&#x41;", "<1",
                                " ", "\n", "t", "<_>", "</_>", "<\x7F>", "<\xC3\xA9>"};
  unsigned seed = 12345;
  auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  int deepSeen = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int n = 5 + next() % 60;
    for (int i = 0; i < n; ++i) text += pieces[next() % std::size(pieces)];
    TiXmlDocument doc;
    const std::string padded = text + std::string(4, '\0');  // as ParseXmlText hands it over
    doc.Parse(padded.c_str(), nullptr, TIXML_ENCODING_UTF8);
    const int depth = TreeDepth(&doc);
    for (int bound = 1; bound <= 4; ++bound) {
      if (depth > bound) {
        ++deepSeen;
        ASSERT_FALSE(XmlNestsWithin(text, bound)) << "bound " << bound << ", parser " << depth << ": " << Shown(text);
      }
    }
  }
  EXPECT_GT(deepSeen, 1000);  // the pieces do reach past the bounds
}

}  // namespace
