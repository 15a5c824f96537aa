// Contents, serializers and the output buffer.
#include <gtest/gtest.h>

#include <string>

#include "app/web/reportcodec/codec_errors.h"
#include "app/web/reportcodec/data_content_v1.h"
#include "app/web/reportcodec/data_content_v3.h"
#include "app/web/reportcodec/data_content_v4.h"
#include "app/web/reportcodec/output_buffer.h"
#include "app/web/reportcodec/serializer_v1.h"
#include "app/web/reportcodec/serializer_v3.h"

namespace {

std::string Str(const ByteSeq& b) { return std::string(b.begin(), b.end()); }

// Returns the message of the exception that fn throws. The marker text keeps "nothing thrown"
// apart from an exception whose message is empty, which the DataContentV4 test expects.
template <class Fn>
std::string ThrownMessage(Fn fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<nothing thrown>";
}

// The KeyInfo and ValueInfo live only for this call, so Set has to take what it needs from them
// before it returns. A refusal by the content passes through as an exception.
bool SetText(DataContent& c, const wchar_t* k, const wchar_t* v) {
  const KeyInfo key = KeyInfo::Text(k);
  const ValueInfo value = ValueInfo::Text(v);
  return c.Set(&key, &value);
}

// Starts with a new serializer and an empty buffer, so the result is the content's full text and
// nothing from an earlier call. Exceptions reach the caller.
std::string SerializeV1(DataContent& c) {
  SerializerV1 s;
  ByteSeq out;
  s.Serialize(&c, &out);
  return Str(out);
}

// Pairs are joined in key order whatever the order of the Set calls, and setting "a" again
// replaces its value instead of adding a second pair. Byte order puts "Z" (5A) before "a" (61) and
// "~" (7E) before C3.
TEST(DataContentV1, SortsByUtf8BytesAndKeepsLastValue) {
  DataContentV1 c;
  EXPECT_EQ(SerializeV1(c), "");
  SetText(c, L"b", L"2");
  SetText(c, L"a", L"1");
  SetText(c, L"ab", L"3");
  EXPECT_EQ(SerializeV1(c), "a=1&ab=3&b=2");
  SetText(c, L"a", L"x");
  SetText(c, L"\u00e9", L"e");  // U+00E9 is C3 A9: after every ASCII key
  SetText(c, L"~", L"t");
  SetText(c, L"Z", L"z");
  EXPECT_EQ(SerializeV1(c), "Z=z&a=x&ab=3&b=2&~=t&\xc3\xa9=e");

  DataContentV1 empty;
  // An empty key with an empty value is still a pair: it gives "=", while a content without pairs
  // gives "".
  SetText(empty, L"", L"");
  EXPECT_EQ(SerializeV1(empty), "=");
}

TEST(DataContentV1, RejectsOtherTypesAndNullTextsWithoutChange) {
  DataContentV1 c;
  SetText(c, L"k", L"v");
  const KeyInfo byteKey = KeyInfo::Byte(1);
  const KeyInfo textKey = KeyInfo::Text(L"n");
  const ValueInfo number = ValueInfo::Int32(5);
  const ValueInfo text = ValueInfo::Text(L"x");
  EXPECT_EQ(ThrownMessage([&] { c.Set(&byteKey, &text); }), "DataContentV1: mismatched type.");
  EXPECT_EQ(ThrownMessage([&] { c.Set(&textKey, &number); }), "DataContentV1: mismatched type.");
  EXPECT_THROW(SetText(c, nullptr, L"x"), std::exception);
  EXPECT_THROW(SetText(c, L"k", nullptr), std::exception);
  // The null value was aimed at the existing key "k", so this also shows that a refused Set does
  // not erase or replace the old value.
  EXPECT_EQ(SerializeV1(c), "k=v");
}

TEST(SerializerV1, RefusesSeparatorsAndForeignKeys) {
  for (auto [k, v] : {std::pair{L"a=b", L"1"}, {L"a&b", L"1"}, {L"a", L"1=2"}, {L"a", L"x&y"}}) {
    DataContentV1 c;
    SetText(c, k, v);
    // SetText has already accepted the pair; the refusal comes at serialization, because "=" and
    // "&" inside a key or value could not be told from the separators.
    EXPECT_EQ(ThrownMessage([&] { SerializeV1(c); }), "SerializerV1: found =/&.");
  }
  DataContentV3 v3;
  // With no records there is no key type to object to, so a foreign content serializes to nothing
  // until it holds a pair.
  EXPECT_EQ(SerializeV1(v3), "");
  const KeyInfo key = KeyInfo::Byte(1);
  const ValueInfo value = ValueInfo::Int8(1);
  v3.Set(&key, &value);
  EXPECT_EQ(ThrownMessage([&] { SerializeV1(v3); }), "Type mismatched!");
}

TEST(SerializerV3, WritesLengthPrefixedRecords) {
  DataContentV3 c;
  const KeyInfo k2 = KeyInfo::Byte(2), k1 = KeyInfo::Byte(1), k7 = KeyInfo::Byte(7), k9 = KeyInfo::Byte(9);
  const ValueInfo i32 = ValueInfo::Int32(1), txt = ValueInfo::Text(L"\u00e9"), none = ValueInfo::None();
  const uint8_t blob[] = {9, 8};
  const ValueInfo bl = ValueInfo::Blob(blob, 2);
  c.Set(&k2, &i32);
  c.Set(&k1, &txt);
  c.Set(&k7, &none);
  c.Set(&k9, &bl);
  SerializerV3 s;
  ByteSeq out;
  s.Serialize(&c, &out);
  // Each record is a type code, the key byte, a 16-bit little-endian length and the value; L is
  // the total of the records without itself. Here 6 + 8 + 4 + 6 = 24. The keys were set as 2, 1,
  // 7, 9 and come out sorted.
  const ByteSeq expected = {24, 0,                                  // L
                            0, 1, 2, 0, 0xC3, 0xA9,                 // text
                            3, 2, 4, 0, 1, 0, 0, 0,                 // int32 1
                            255, 7, 0, 0,                           // no value
                            5, 9, 2, 0, 9, 8};                      // blob
  EXPECT_EQ(out, expected);

  DataContentV1 v1;
  ByteSeq empty;
  s.Serialize(&v1, &empty);
  EXPECT_EQ(empty, (ByteSeq{0, 0}));
  SetText(v1, L"a", L"1");
  EXPECT_EQ(ThrownMessage([&] { s.Serialize(&v1, &empty); }), "Type mismatched!");
}

TEST(SerializerV3, RefusesValuesBeyondSixteenBitLengths) {
  DataContentV3 c;
  const std::string big(70000, 'x');
  // The content stores 70000 bytes without complaint; the limit of 65535 belongs to the serialized
  // length field, so Serialize is what throws, and it leaves out as it was.
  const KeyInfo k = KeyInfo::Byte(1);
  const ValueInfo v = ValueInfo::Blob(big.data(), static_cast<uint32_t>(big.size()));
  c.Set(&k, &v);
  SerializerV3 s;
  ByteSeq out = {1};
  EXPECT_THROW(s.Serialize(&c, &out), std::length_error);
  EXPECT_EQ(out, ByteSeq{1});
}

TEST(DataContentV4, StartsWithSchemaKeysAndChecksTypes) {
  DataContentV4 c;
  SerializerV3 s;
  ByteSeq out;
  s.Serialize(&c, &out);
  // Seven starting keys, each a 4-byte record without a value: 7 * 4 = 28.
  ByteSeq expected = {28, 0};
  for (uint8_t id = 0; id <= 6; ++id) expected.insert(expected.end(), {255, id, 0, 0});
  EXPECT_EQ(out, expected);

  const KeyInfo k1 = KeyInfo::Byte(1), k7 = KeyInfo::Byte(7), k0 = KeyInfo::Byte(0);
  const ValueInfo i16 = ValueInfo::Int16(1), i32 = ValueInfo::Int32(1), none = ValueInfo::None();
  // The mismatch is thrown with an empty message, which differs from the helper's marker for no
  // exception.
  EXPECT_EQ(ThrownMessage([&] { c.Set(&k1, &i16); }), "");
  EXPECT_THROW(c.Set(&k0, &none), std::invalid_argument);
  EXPECT_TRUE(c.Set(&k1, &i32));
  // Key 7 is not one of the starting keys, and it takes the Int16 that key 1 refuses.
  EXPECT_TRUE(c.Set(&k7, &i16));
  const KeyInfo text = KeyInfo::Text(L"a");
  EXPECT_EQ(ThrownMessage([&] { c.Set(&text, &i32); }), "Type mismatched!");
}

TEST(KeyTypeLess, OrdersAndRejectsMixedTypes) {
  KeyTypeLess less;
  // Bytes must compare as unsigned: as a signed char C3 would be negative and sort before "a". The
  // same holds for byte key 200 below.
  KeyType a{kKeyText, "a", 0}, ab{kKeyText, "ab", 0}, high{kKeyText, "\xc3", 0};
  KeyType b1{kKeyByte, "", 1}, b200{kKeyByte, "", 200}, none{kKeyNone, "", 0}, word{kKeyWord, "", 3};
  EXPECT_TRUE(less(a, ab));
  EXPECT_FALSE(less(ab, a));
  EXPECT_TRUE(less(ab, high));
  EXPECT_TRUE(less(b1, b200));
  // A key without a type is neither less nor greater than a text key, so the two count as
  // equivalent and nothing is thrown.
  EXPECT_FALSE(less(none, a));
  EXPECT_FALSE(less(a, none));
  EXPECT_EQ(ThrownMessage([&] { less(a, b1); }), "KeyType: mismatched type.");
  EXPECT_EQ(ThrownMessage([&] { less(word, word); }), "KeyType: bad key type.");
}

TEST(OutputBuffer, KeepsOneTrailingNul) {
  OutputBuffer b;
  EXPECT_EQ(b.Size(), 0);
  EXPECT_EQ(b.Data(), nullptr);
  EXPECT_EQ(b.Text(), nullptr);
  b.Append("abc", 3);
  ASSERT_EQ(b.Size(), 3);
  // Size leaves out the terminator, so reading four characters checks that the NUL is really
  // stored after the three.
  EXPECT_EQ(std::string(b.Text(), 4), std::string("abc\0", 4));
  // The new bytes have to overwrite the old NUL, or the text would still end after "abc".
  b.Append("de", 2);
  EXPECT_STREQ(b.Text(), "abcde");
  b.Clear();
  EXPECT_EQ(b.Data(), nullptr);
  EXPECT_EQ(SwapBytes64(0x0102030405060708ull), 0x0807060504030201ull);
}

}  // namespace
