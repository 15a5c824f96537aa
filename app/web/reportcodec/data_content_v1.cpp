/*
 * Keeps text pairs in a sorted map and walks them with one cursor. The cursor starts at the end,
 * so Begin must come before a walk; Set never moves it, and map insertion keeps it valid.
 */
#include "data_content_v1.h"

#include <stdexcept>

#include "codec_errors.h"
#include "platform/text.h"

bool DataContentV1::Set(const KeyInfo* key, const ValueInfo* value) {
  if (key == nullptr || value == nullptr || key->type != kKeyText || value->type != kValueText) {
    throw except::bad_type_error("DataContentV1: mismatched type.");
  }
  if (key->key.text == nullptr) throw std::invalid_argument("DataContentV1: null key.");
  KeyType k;
  k.type = kKeyText;
  k.text = WideToUtf8(key->key.text);
  // A null value text throws inside From, before the map is touched.
  ValueType v = ValueType::From(*value);
  // insert_or_assign only changes the map once everything above succeeded.
  m_pairs.insert_or_assign(std::move(k), std::move(v));
  return true;
}

void DataContentV1::Begin() { m_cursor = m_pairs.begin(); }

bool DataContentV1::HasMore() { return m_cursor != m_pairs.end(); }

void DataContentV1::Next() {
  if (m_cursor != m_pairs.end()) ++m_cursor;
}

KeyType& DataContentV1::Key(KeyType& key) {
  if (m_cursor == m_pairs.end()) throw std::logic_error("DataContentV1: no current pair.");
  key = m_cursor->first;
  return key;
}

const ValueType* DataContentV1::Value() {
  // Past the last pair this yields the shared none value, whereas Key throws there.
  if (m_cursor == m_pairs.end()) return &m_none;
  return &m_cursor->second;
}
