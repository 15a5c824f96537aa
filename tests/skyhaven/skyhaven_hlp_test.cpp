#include "skyhaven/skyhaven_hlp.h"

#include <gtest/gtest.h>
#include <tinyxml.h>
#include <unistd.h>

#include <filesystem>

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

}  // namespace
