// Keys and values as callers hand them to a content (KeyInfo, ValueInfo)
// and as a content stores and hands them out (KeyType, ValueType).
#pragma once

#include <cstdint>
#include <string>

enum : int32_t {
  kKeyText = 0,
  kKeyByte = 1,
  kKeyWord = 2,
  kKeyNone = 255,
};

enum : int32_t {
  kValueText = 0,
  kValueInt8 = 1,
  kValueInt16 = 2,
  kValueInt32 = 3,
  kValueInt64 = 4,
  kValueBlob = 5,
  kValueNone = 255,
};

// The key argument of Set: a text (type 0) or a byte id in the low 8 bits
// (type 1). The caller keeps ownership of the text.
struct KeyInfo {
  union {
    const wchar_t* text;
    uintptr_t id;
  } key;
  int32_t type;

  static KeyInfo Text(const wchar_t* text) {
    KeyInfo k{};
    k.key.text = text;
    k.type = kKeyText;
    return k;
  }
  static KeyInfo Byte(uint8_t id) {
    KeyInfo k{};
    k.key.id = id;
    k.type = kKeyByte;
    return k;
  }
};

// The value argument of Set. `length` is read for blobs only. The caller
// keeps ownership of texts and blobs.
struct ValueInfo {
  union {
    const wchar_t* text;
    int8_t i8;
    int16_t i16;
    int32_t i32;
    int64_t i64;
    const void* blob;
  } value;
  uint32_t length;
  int32_t type;

  static ValueInfo Text(const wchar_t* text) {
    ValueInfo v{};
    v.value.text = text;
    v.type = kValueText;
    return v;
  }
  static ValueInfo Int8(int8_t x) {
    ValueInfo v{};
    v.value.i8 = x;
    v.type = kValueInt8;
    return v;
  }
  static ValueInfo Int16(int16_t x) {
    ValueInfo v{};
    v.value.i16 = x;
    v.type = kValueInt16;
    return v;
  }
  static ValueInfo Int32(int32_t x) {
    ValueInfo v{};
    v.value.i32 = x;
    v.type = kValueInt32;
    return v;
  }
  static ValueInfo Int64(int64_t x) {
    ValueInfo v{};
    v.value.i64 = x;
    v.type = kValueInt64;
    return v;
  }
  static ValueInfo Blob(const void* data, uint32_t length) {
    ValueInfo v{};
    v.value.blob = data;
    v.length = length;
    v.type = kValueBlob;
    return v;
  }
  static ValueInfo None() {
    ValueInfo v{};
    v.type = kValueNone;
    return v;
  }
};

// A value as a content stores it. Texts are held as UTF-8; `bytes` owns the
// text or blob (always NUL-terminated); integers sit in `integer`.
struct ValueType {
  int32_t type = kValueNone;
  std::string bytes;
  int64_t integer = 0;
  uint32_t length = 0;  // bytes of a text (UTF-8, no NUL) or blob; else 0

  // Throws std::invalid_argument for a null text, or a null blob with a
  // non-zero length. Unknown types give a record of type none.
  static ValueType From(const ValueInfo& info);
};

// A key as a content stores and hands it out.
struct KeyType {
  int32_t type = kKeyNone;
  std::string text;   // type 0: UTF-8
  uint16_t word = 0;  // type 1: the byte; type 2: the 16-bit word
};

// The order of the sorted maps. Keys of type none are never less; mixed
// types throw except::bad_type_error "KeyType: mismatched type.", types
// other than text and byte throw "KeyType: bad key type.".
struct KeyTypeLess {
  bool operator()(const KeyType& a, const KeyType& b) const;
};
