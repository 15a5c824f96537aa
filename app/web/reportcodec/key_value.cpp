/*
 * Copies a caller's value into a self-contained record and defines the order of stored keys. From
 * picks the union member by `type` alone, so the two must agree. The record owns its bytes, and
 * the caller's text or blob is not needed afterwards.
 */
#include "key_value.h"

#include <stdexcept>

#include "codec_errors.h"
#include "platform/text.h"

ValueType ValueType::From(const ValueInfo& info) {
  ValueType v;
  switch (info.type) {
    case kValueText:
      if (info.value.text == nullptr) throw std::invalid_argument("ValueType: null text.");
      v.bytes = WideToUtf8(info.value.text);
      // Counts UTF-8 bytes, not characters: "é" has length 2.
      v.length = static_cast<uint32_t>(v.bytes.size());
      break;
    case kValueInt8:
      // Integers widen with their sign, so int8 -1 is stored as -1.
      v.integer = info.value.i8;
      break;
    case kValueInt16:
      v.integer = info.value.i16;
      break;
    case kValueInt32:
      v.integer = info.value.i32;
      break;
    case kValueInt64:
      v.integer = info.value.i64;
      break;
    case kValueBlob:
      if (info.value.blob == nullptr && info.length != 0) throw std::invalid_argument("ValueType: null blob.");
      // An empty blob may have a null pointer, so nothing is read from it.
      if (info.length != 0) v.bytes.assign(static_cast<const char*>(info.value.blob), info.length);
      v.length = info.length;
      break;
    default:
      v.type = kValueNone;
      return v;
  }
  v.type = info.type;
  return v;
}

bool KeyTypeLess::operator()(const KeyType& a, const KeyType& b) const {
  // False in both directions makes a none key equivalent to any other key in a map.
  if (a.type == kKeyNone || b.type == kKeyNone) return false;
  if (a.type != b.type) throw except::bad_type_error("KeyType: mismatched type.");
  switch (a.type) {
    case kKeyByte:
      return static_cast<uint8_t>(a.word) < static_cast<uint8_t>(b.word);
    case kKeyText:
      // std::string compares chars as unsigned bytes (char_traits<char>).
      return a.text < b.text;
    default:
      throw except::bad_type_error("KeyType: bad key type.");
  }
}
