// The facade and the plain interface: version parsing, the factories'
// messages, and that no failure escapes as an exception.
#include "app/web/reportcodec/payload_encoder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/web/reportcodec/codec_constants.h"
#include "app/web/reportcodec/codec_errors.h"
#include "app/web/reportcodec/codec_factory.h"
#include "app/web/reportcodec/data_content_v1.h"
#include "app/web/reportcodec/data_content_v3.h"
#include "app/web/reportcodec/plain_interface.h"

namespace {

constexpr char kWord[] = "skh";

// Lets a test compare the exact message; the marker shows up in the failure output if fn returns
// normally.
template <class Fn>
std::string ThrownMessage(Fn fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<nothing thrown>";
}

// Runs a whole report through a new encoder and returns its text. Each way to fail has its own
// marker, so a test can tell a rejected version from a refused pair or a failed Encode. The
// default key word keeps results independent of the environment.
std::string Report(const wchar_t* version, std::initializer_list<std::pair<const wchar_t*, const wchar_t*>> pairs,
                   std::string_view word = kWord) {
  PayloadEncoder enc(version, word);
  if (enc.GetDataContent() == nullptr) return "<no impl>";
  for (auto [k, v] : pairs) {
    if (!enc.GetDataContent()->Set(KeyInfo::Text(k), ValueInfo::Text(v))) return "<set failed>";
  }
  if (!enc.Encode()) return "<encode failed>";
  const char* text = enc.GetOutput()->GetText();
  return text ? text : "<null>";
}

// The capital letter is searched from the given start, and if that fails the small letter is
// searched from the beginning. So "s1D1E2" with start 2 finds index 0, while the capital S of
// "S1D1E2" lies before the start and is not found.
TEST(FindVersionLetter, UpperCaseFromStartLowerCaseAnywhere) {
  EXPECT_EQ(FindVersionLetter(L"D1S1E2", L'S', 0), 2u);
  EXPECT_EQ(FindVersionLetter(L"s1D1E2", L'S', 2), 0u);
  EXPECT_EQ(FindVersionLetter(L"D1S1e2", L'E', 9), 4u);  // start past the end: lower case only
  EXPECT_EQ(ThrownMessage([] { FindVersionLetter(L"D1S1E2", L'E', 9); }), "Invalid version.");
  EXPECT_EQ(ThrownMessage([] { FindVersionLetter(L"S1D1E2", L'S', 2); }), "Invalid version.");
  EXPECT_EQ(ThrownMessage([] { FindVersionLetter(L"D1S1", L'E', 0); }), "Invalid version.");
}

TEST(CodecFactory, UnknownVersionsThrowCompatibilityErrors) {
  EXPECT_EQ(ThrownMessage([] { DataContentFactory(L"D2"); }), "DataContentFactory: Unsupported version.");
  EXPECT_EQ(ThrownMessage([] { SerializerFactory(L"S2"); }), "SerializerFactory: Unsupported version.");
  EXPECT_EQ(ThrownMessage([] { EncoderFactory(L"E3", kWord); }), "EncoderFactory: Unsupported version.");
  EXPECT_EQ(ThrownMessage([] { EncoderFactory(L"E", kWord); }), "EncoderFactory: Unsupported version.");
  EXPECT_THROW(DataContentFactory(L"D"), except::compatibility_error);
  EXPECT_NE(dynamic_cast<DataContentV1*>(DataContentFactory(L"d1").get()), nullptr);
  // The object made for D4 is also a DataContentV3, so code that handles the V3 type accepts it.
  EXPECT_NE(dynamic_cast<DataContentV3*>(DataContentFactory(L"D4").get()), nullptr);
}

TEST(PayloadEncoder, VersionSpellings) {
  const std::string reference = Report(L"D1S1E2", {{L"a", L"1"}});
  ASSERT_EQ(reference.size(), 26u);
  // Only one digit after each letter counts, so "D10" reads as D1, and other characters between
  // the parts are ignored.
  for (const wchar_t* same : {L"d1s1e2", L"D1s1E2", L"s1D1E2", L"D10S1E2", L"xD1-S1-E2!"}) {
    EXPECT_EQ(Report(same, {{L"a", L"1"}}), reference) << std::wstring(same).size();
  }
  // A version that cannot be resolved does not throw from the constructor; the encoder stays
  // without an implementation, and its methods answer null or false. The cast gives the null entry
  // the same type as the literals.
  for (const wchar_t* bad : {L"S1D1E2", L"D1S1", L"D1S1E3", L"D2S1E2", L"", static_cast<const wchar_t*>(nullptr)}) {
    PayloadEncoder enc(bad, kWord);
    EXPECT_EQ(enc.GetDataContent(), nullptr);
    EXPECT_EQ(enc.GetOutput(), nullptr);
    EXPECT_FALSE(enc.Encode());
  }
}

TEST(PayloadEncoder, EncodeFailuresAndEmptyContent) {
  PayloadEncoder enc(L"D1S1E2", kWord);
  // Fetched once and used to the end: the reference stays usable across Encode calls and shows the
  // text gathered so far.
  BufferRef* out = enc.GetOutput();
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->GetText(), nullptr);
  EXPECT_EQ(out->GetSize(), 0);
  EXPECT_TRUE(enc.Encode());  // no pairs: succeeds, adds nothing
  EXPECT_EQ(out->GetText(), nullptr);
  EXPECT_EQ(out->GetSize(), 0);

  DataContentRef* content = enc.GetDataContent();
  // The same mismatches make DataContentV1 throw; through this interface they come back as false.
  EXPECT_FALSE(content->Set(KeyInfo::Byte(1), ValueInfo::Text(L"x")));
  EXPECT_FALSE(content->Set(KeyInfo::Text(L"a"), ValueInfo::Int32(1)));
  EXPECT_TRUE(content->Set(KeyInfo::Text(L"a"), ValueInfo::Text(L"1")));
  ASSERT_TRUE(enc.Encode());
  const std::string first = out->GetText();
  ASSERT_EQ(first.size(), 26u);

  // Set accepts the "=", and the S1 serializer refuses it later, so the error shows up in Encode.
  EXPECT_TRUE(content->Set(KeyInfo::Text(L"b"), ValueInfo::Text(L"x=y")));
  EXPECT_FALSE(enc.Encode());
  EXPECT_EQ(out->GetText(), first);  // unchanged

  // Setting "b" again replaces the offending value, after which the same encoder works again.
  EXPECT_TRUE(content->Set(KeyInfo::Text(L"b"), ValueInfo::Text(L"2")));
  ASSERT_TRUE(enc.Encode());
  ASSERT_TRUE(enc.Encode());
  const std::string all = out->GetText();
  // Three successful calls appended 26 symbols each: "a=1" once, then "a=1&b=2" twice. Encode does
  // not clear the content, so the last two parts are equal.
  ASSERT_EQ(all.size(), 26u * 3);
  EXPECT_EQ(all.substr(0, 26), first);
  EXPECT_EQ(all.substr(26, 26), all.substr(52, 26));
  EXPECT_EQ(out->GetSize(), 78);
  EXPECT_EQ(reinterpret_cast<const char*>(out->GetData()), out->GetText());
}

TEST(PayloadEncoder, PairsSortedNotInCallOrderAndKeyWordMatters) {
  EXPECT_EQ(Report(L"D1S1E2", {{L"b", L"2"}, {L"a", L"1"}}), Report(L"D1S1E2", {{L"a", L"1"}, {L"b", L"2"}}));
  EXPECT_NE(Report(L"D1S1E2", {{L"a", L"1"}}, "abc"), Report(L"D1S1E2", {{L"a", L"1"}}, "abd"));
  EXPECT_EQ(Report(L"D1S1E2", {{L"a&b", L"1"}}), "<encode failed>");
  EXPECT_EQ(Report(L"D1S3E2", {}).size(), 26u);  // S3 writes its two length bytes even when empty
  // S3 writes byte keys, but a D1 content holds text keys, so the combination fails as soon as
  // there is a pair.
  EXPECT_EQ(Report(L"D1S3E2", {{L"a", L"1"}}), "<encode failed>");
  EXPECT_EQ(Report(L"D1S1E0", {{L"b", L"2"}, {L"a", L"1"}}), "a=1&b=2");
  // E1 is Base64 of the serialized "a=1", where E0 above passes the text through.
  EXPECT_EQ(Report(L"D1S1E1", {{L"a", L"1"}}), "YT0x");
  // "k=" and 40 letters are 42 bytes, padded to 48; with three check bytes that is 51 bytes or 408
  // bits, hence 68 symbols.
  EXPECT_EQ(Report(L"D1S1E2", {{L"k", std::wstring(40, L'v').c_str()}}).size(), 68u);
}

TEST(PayloadEncoder, KeyWordComesFromTheSetting) {
  const std::string builtIn = Report(L"D1S1E2", {{L"a", L"1"}}, c64::kDefaultKeyWord);
  const std::string other = Report(L"D1S1E2", {{L"a", L"1"}}, "other");
  // Builds a new encoder each time, without a key word argument, so that it looks up the setting
  // as it stands at that moment.
  auto viaSetting = [] {
    PayloadEncoder enc(L"D1S1E2");
    enc.GetDataContent()->Set(KeyInfo::Text(L"a"), ValueInfo::Text(L"1"));
    enc.Encode();
    return std::string(enc.GetOutput()->GetText());
  };
  char dir[] = "/tmp/codec-setting-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string root = std::string(dir) + "/root";
  const std::string ini = root + "/shcfg.ini";
  setenv("SKYHARBOR_USER_DIR", dir, 1);
  // A value left in the environment would hide both the built-in word and the file.
  unsetenv(c64::kKeyWordEnv);
  EXPECT_EQ(viaSetting(), builtIn);  // no shcfg.ini

  ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
  FILE* f = fopen(ini.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("[Skyharbor]\nReportKeyWord=other\n", f);
  // Closing flushes the text, so the encoder below can read it.
  fclose(f);
  EXPECT_EQ(viaSetting(), other);

  setenv(c64::kKeyWordEnv, "abc", 1);  // the environment wins over the file
  EXPECT_EQ(viaSetting(), Report(L"D1S1E2", {{L"a", L"1"}}, "abc"));
  unsetenv(c64::kKeyWordEnv);
  // The file goes first, then the directories from the inside out, since rmdir removes only empty
  // ones.
  unlink(ini.c_str());
  rmdir(root.c_str());
  rmdir(dir);
  unsetenv("SKYHARBOR_USER_DIR");
}

TEST(PlainInterface, CreateObjectAndEncodeInfo) {
  // Starts with a non-null marker, so the null check below proves that the failed call wrote to
  // the pointer.
  DataContentHandle* handle = reinterpret_cast<DataContentHandle*>(1);
  EXPECT_FALSE(CreateObject(L"", &handle));
  EXPECT_EQ(handle, nullptr);
  EXPECT_FALSE(CreateObject(static_cast<const wchar_t*>(nullptr), &handle));
  EXPECT_FALSE(CreateObject(L"D2S1E2", &handle));
  EXPECT_FALSE(CreateObject(L"S1E2", &handle));
  EXPECT_EQ(handle, nullptr);

  ASSERT_TRUE(CreateObject(L"D1S1E2", &handle));
  ASSERT_NE(handle, nullptr);
  EXPECT_NE(dynamic_cast<DataContentV1*>(handle->Content()), nullptr);
  const KeyInfo k = KeyInfo::Text(L"a");
  const ValueInfo v = ValueInfo::Text(L"1");
  const ValueInfo bad = ValueInfo::Int8(1);
  EXPECT_FALSE(handle->Set(&k, &bad));
  EXPECT_TRUE(handle->Set(&k, &v));

  OutputBuffer* out = nullptr;
  ASSERT_TRUE(CreateObject(EncodeInfo{handle, L"D1S1E2", &out}, kWord));
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::string(out->Text()), Report(L"D1S1E2", {{L"a", L"1"}}));
  // The caller owns the finished buffer and deletes it; the handle is given up through Release
  // instead.
  delete out;

  // A marker address that is only compared. A null handle or an empty or null version is refused
  // before the output pointer is written, while the incomplete version "D1S1" sets it to null.
  OutputBuffer* untouched = reinterpret_cast<OutputBuffer*>(2);
  EXPECT_FALSE(CreateObject(EncodeInfo{nullptr, L"D1S1E2", &untouched}, kWord));
  EXPECT_FALSE(CreateObject(EncodeInfo{handle, L"", &untouched}, kWord));
  EXPECT_FALSE(CreateObject(EncodeInfo{handle, nullptr, &untouched}, kWord));
  EXPECT_EQ(untouched, reinterpret_cast<OutputBuffer*>(2));
  EXPECT_FALSE(CreateObject(EncodeInfo{handle, L"D1S1", &untouched}, kWord));
  EXPECT_EQ(untouched, nullptr);
  handle->Release();

  // A handle without content refuses both Set and encoding.
  DataContentHandle* empty = new DataContentHandle(nullptr);
  EXPECT_FALSE(empty->Set(&k, &v));
  EXPECT_FALSE(CreateObject(EncodeInfo{empty, L"D1S1E2", &untouched}, kWord));
  empty->Release();

  DataContentHandle* v3 = nullptr;
  ASSERT_TRUE(CreateObject(L"D3S3E0", &v3));
  OutputBuffer* none = nullptr;
  EXPECT_TRUE(CreateObject(EncodeInfo{v3, L"D1S1E2", &none}, kWord));  // empty content: fine
  delete none;
  const KeyInfo id = KeyInfo::Byte(1);
  // The Int8 value that the D1 content refused is fine under a byte key in a D3 content; now that
  // a record exists, the S1 serializer turns it down.
  EXPECT_TRUE(v3->Set(&id, &bad));
  EXPECT_FALSE(CreateObject(EncodeInfo{v3, L"D1S1E2", &none}, kWord));
  // The failed call resets the pointer, whatever address the deleted buffer had left in it.
  EXPECT_EQ(none, nullptr);
  v3->Release();
}

}  // namespace
