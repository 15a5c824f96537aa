// The pieces of the storage add-in's session and API client that stand on
// their own: the user record scrambler, the stored server root, the "ku"
// query, the reply check and the copying of form fields.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "addin/twstorage/twstorage.h"
#include "docformats/docformats_test_util.h"
#include "support/fake_operator.h"
#include "userinfoencrypt.h"

using namespace std::string_literals;

namespace {

// A fixed id in place of the real machine's keeps the results the same on every computer.
const std::string kHwid = "0123456789abcdef0123456789abcdef";

// Writes lower-case digits, high half first, so 0xAB becomes "ab"; the case must match the
// script's output, which is compared as text. The unsigned loop variable keeps bytes above 0x7F
// from giving a negative index.
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The scrambler works in place and keeps the length. Taking the bytes by value leaves the caller's
// string as it was, so the tests can compare before and after. The input must not be empty, as a
// zero length returns E_FAIL.
std::string Scramble(std::string bytes, const std::string& hwid, BOOL encrypt) {
  EXPECT_EQ(CryptUserInfoWithId(reinterpret_cast<BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()), encrypt,
                                hwid),
            S_OK);
  return bytes;
}

TEST(UserInfoScrambler, RoundTripsEveryLengthAndAgreesWithTheReference) {
  for (size_t n = 1; n <= 700; ++n) {
    // The length doubles as the seed, so a failing length can be run again with the same bytes.
    const std::string plain = doctest::RandomBytes(n, static_cast<uint32_t>(n));
    const std::string scrambled = Scramble(plain, kHwid, TRUE);
    ASSERT_NE(scrambled, plain) << n;
    ASSERT_EQ(Scramble(scrambled, kHwid, FALSE), plain) << n;
    // Scrambling twice is not the way back.
    ASSERT_NE(Scramble(scrambled, kHwid, TRUE), plain) << n;
  }
  std::vector<std::string> argv = {"python3",
                                   std::string(SKYHARBOR_SOURCE_DIR) + "/tests/twstorage/reference_usersini.py",
                                   "scramble", kHwid};
  std::string expected;
  // 63, 64 and 65 sit on either side of a 64-byte boundary. All six inputs go to the script in one
  // run, which prints one line for each, so the expected text has to be built in the same order.
  for (size_t n : {1u, 63u, 64u, 65u, 200u, 1022u}) {
    const std::string plain = doctest::RandomBytes(n, 99);
    argv.push_back(Hex(plain));
    expected += Hex(Scramble(plain, kHwid, TRUE)) + "\n";
  }
  doctest::RunResult r = doctest::RunTool(argv);
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.output, expected);
}

TEST(UserInfoScrambler, AnotherMachineReadsGarbageAndBadArgumentsChangeNothing) {
  // The s suffix keeps the embedded NULs, giving 10 bytes; a plain C string would end after
  // "user".
  const std::string plain = "user\0name\0"s;
  const std::string scrambled = Scramble(plain, kHwid, TRUE);
  EXPECT_NE(Scramble(scrambled, "fedcba9876543210fedcba9876543210", FALSE), plain);
  BYTE byte = 7;
  EXPECT_EQ(CryptUserInfoWithId(nullptr, 4, TRUE, kHwid), E_FAIL);
  EXPECT_EQ(CryptUserInfoWithId(&byte, 0, TRUE, kHwid), E_FAIL);
  EXPECT_EQ(byte, 7);
}

TEST(StoredServerRoot, ReadsHandMadeFormsAndRoundTrips) {
  wchar_t out[260];
  // t = 0, so the key text is sixteen '0' (0x30): "ab" is stored as 0x51 0x52.
  struct {
    // The first row decodes to 00 00 00 00, 02 00 00 00, 51 52: four bytes of t, a little-endian
    // length of 2, then the text. 'a' is 0x61, and 0x61 XOR 0x30 is 0x51. The second row differs
    // only in its length, 9. "AAAA" gives three bytes, fewer than the eight of the head.
    const wchar_t* stored;
    const wchar_t* root;
  } cases[] = {
      {L"AAAAAAIAAABRUg==", L"ab"},
      {L"AAAAAAkAAABRUg==", L"ab"},  // a length beyond the bytes reads what is there
      {L"AAAAAAIAAABRUg=", L""},     // not a multiple of 4
      {L"", L""},
      {L"AAAA", L""},  // shorter than the head
  };
  for (const auto& c : cases) {
    // The buffer is shared by all rows, so an empty result after a row that left "ab" shows that
    // bad input clears it.
    TransformServerRoot(c.stored, out, FALSE);
    EXPECT_EQ(std::wstring(out), c.root) << c.stored;
  }
  for (const wchar_t* root : {L"https://api.example.test", L"http://127.0.0.1:8443/x", L"h"}) {
    wchar_t stored[260];
    TransformServerRoot(root, stored, TRUE);
    EXPECT_EQ(std::wcslen(stored) % 4, 0u);
    // The stored form must not show the host name as readable text.
    EXPECT_EQ(std::wstring(stored).find(L"example"), std::wstring::npos);
    TransformServerRoot(stored, out, FALSE);
    EXPECT_EQ(std::wstring(out), root);
  }
}

// The escapes here use upper-case hex, while form fields use lower case. A character outside ASCII
// is escaped byte by byte as UTF-8, so U+5F20 becomes the three bytes E5 BC A0.
TEST(KuQuery, EscapesEverythingButUnreservedCharacters) {
  EXPECT_EQ(KuQuery(L""), L"?ku=");
  EXPECT_EQ(KuQuery(L"alice.b-c_d~9"), L"?ku=alice.b-c_d~9");
  EXPECT_EQ(KuQuery(L"a b+c&d#e@f=g?h/%"), L"?ku=a%20b%2Bc%26d%23e%40f%3Dg%3Fh%2F%25");
  EXPECT_EQ(KuQuery(L"\u5F20"), L"?ku=%E5%BC%A0");
}

// The result is compared without regard to case, and the whole document has to parse: a reply cut
// off after OK fails even though the result was already readable.
TEST(CheckReplyResult, AcceptsOnlyAnOkResultUnderRo2dav) {
  struct {
    const char* reply;
    HRESULT expected;
  } cases[] = {
      {"<?xml version=\"1.0\"?><Ro2dav><Result>OK</Result></Ro2dav>", S_OK},
      {"<Ro2dav><Result>ok</Result><Files/></Ro2dav>", S_OK},
      {"<Ro2dav><Result>NOTFOUND</Result></Ro2dav>", E_FAIL},
      {"<Ro2dav><Result></Result></Ro2dav>", E_FAIL},
      {"<Ro2dav><Other>OK</Other></Ro2dav>", E_FAIL},
      {"<Other><Result>OK</Result></Other>", E_FAIL},
      {"", E_FAIL},
      {"code=ok", E_FAIL},
      {"<?xml version=\"1.0\"?><Ro2dav><Result>OK", E_FAIL},
      {"<Ro2dav><Result>OK</Result>", E_FAIL},
      {"<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]><Ro2dav><Result>&b;</Result></Ro2dav>",
       E_FAIL},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckReplyResult(c.reply), c.expected) << c.reply;
}

// The last argument marks a field as optional: a missing one then returns S_OK and adds nothing.
// An empty field counts as present.
TEST(ForwardFormField, CopiesPresentFieldsEncodedAndRefusesMissingRequiredOnes) {
  FakeWebSvrOperator op(nullptr, "a=x%26y%3Dz&empty=&sp=1+2%202");
  CCurlHelper helper;
  EXPECT_EQ(ForwardFormField(&op, &helper, L"a", FALSE), S_OK);
  EXPECT_EQ(ForwardFormField(&op, &helper, L"missing", TRUE), S_OK);
  EXPECT_EQ(ForwardFormField(&op, &helper, L"missing", FALSE), E_FAIL);
  EXPECT_EQ(ForwardFormField(&op, &helper, L"empty", FALSE), S_OK);
  EXPECT_EQ(ForwardFormField(&op, &helper, L"sp", FALSE), S_OK);
  // Fields stand in the order of the calls. Each value is decoded and encoded again, and a + in
  // the input means a plus, not a space, so "1+2%202" is sent as "1%2b2%202".
  EXPECT_EQ(helper.m_strPostFields, "a=x%26y%3dz&empty=&sp=1%2b2%202");
}

}  // namespace

namespace {

TEST(TwStorageObject, AnswersItsNameOnlyItsModuleInterfaceAndBusyWhileItHoldsARecord) {
  CComPtr<IAddinModule> module;
  ASSERT_EQ(CreateTwStorage(&module), S_OK);
  CComBSTR name;
  ASSERT_EQ(module->GetName(&name), S_OK);
  EXPECT_EQ(std::wstring(name), L"AddinModule_TwStorage");
  // Starts as null and must still be null after the refused query, so no caller is handed a stray
  // pointer.
  void* out = nullptr;
  EXPECT_EQ(module->QueryInterface(ISpeedLimitPolicy::iid, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(module->QueryInterface(IFileCache::iid, &out), E_NOINTERFACE);
  CComPtr<IAddinModule> again;
  ASSERT_EQ(module.QueryInterface(&again), S_OK);
  EXPECT_EQ(again.get(), module.get());

  // The downcast is valid because CreateTwStorage made the object; it gives the test access to the
  // task list behind the interface.
  auto* storage = static_cast<CTwStorage*>(module.get());
  // Starts at -1 so that a 0 can only have been written by IsBusy.
  int busy = -1;
  EXPECT_EQ(module->IsBusy(&busy), S_OK);
  EXPECT_EQ(busy, 0);
  auto* task = new CStorageTask;
  task->m_nTaskId = 7;
  {
    // The lock guards the task list, and the inner block releases it before IsBusy and TaskIds are
    // called.
    CAutoLock lock(storage->m_csTasks);
    storage->m_vecTasks.push_back(task);
  }
  module->IsBusy(&busy);
  EXPECT_EQ(busy, 1);
  EXPECT_EQ(storage->TaskIds(), std::vector<int>{7});
  // The record goes with the object.
}

}  // namespace
