/*
 * Stores optional typed values under byte keys and walks them in key order with one cursor, which
 * Begin must set first. Key packs the id and the value's type into one word, so a reader learns
 * the type before it asks for the value.
 */
#include "data_content_v3.h"

#include <stdexcept>

#include "codec_errors.h"

uint8_t DataContentV3::KeyByte(const KeyInfo* key) {
  if (key == nullptr || key->type != kKeyByte) throw except::bad_type_error("Type mismatched!");
  // Higher bits are dropped: id 0x105 addresses the same pair as 5.
  return static_cast<uint8_t>(key->key.id & 0xFF);
}

void DataContentV3::Put(uint8_t id, const ValueInfo* value) {
  std::optional<ValueType> record;
  if (value != nullptr && value->type != kValueNone) record = ValueType::From(*value);
  m_pairs.insert_or_assign(id, std::move(record));
}

bool DataContentV3::Set(const KeyInfo* key, const ValueInfo* value) {
  Put(KeyByte(key), value);
  return true;
}

void DataContentV3::Begin() { m_cursor = m_pairs.begin(); }

bool DataContentV3::HasMore() { return m_cursor != m_pairs.end(); }

void DataContentV3::Next() {
  if (m_cursor != m_pairs.end()) ++m_cursor;
}

KeyType& DataContentV3::Key(KeyType& key) {
  if (m_cursor == m_pairs.end()) throw std::logic_error("DataContentV3: no current pair.");
  const auto& record = m_cursor->second;
  const uint16_t low = record ? static_cast<uint8_t>(record->type & 0xFF) : 0xFF;
  key.type = kKeyWord;
  key.text.clear();
  // Id 2 with an int16 (type 2) gives 2 * 256 + 2 = 514; without a value it gives 2 * 256 + 255 =
  // 767.
  key.word = static_cast<uint16_t>(m_cursor->first * 256 + low);
  return key;
}

const ValueType* DataContentV3::Value() {
  if (m_cursor == m_pairs.end() || !m_cursor->second) return &m_none;
  return &*m_cursor->second;
}
