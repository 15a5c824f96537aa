// Content "D3": byte keys with typed values (or none), sorted by the
// unsigned key byte. Key hands out a 16-bit word: key byte * 256 plus the
// low 8 bits of the value's type (255 when the pair has no value).
#pragma once

#include <map>
#include <optional>

#include "data_content.h"

class DataContentV3 : public DataContent {
 public:
  DataContentV3() = default;
  ~DataContentV3() override = default;

  // The key must be a byte id (else except::bad_type_error "Type
  // mismatched!"). A value of type none leaves the pair without a value.
  bool Set(const KeyInfo* key, const ValueInfo* value) override;
  void Begin() override;
  bool HasMore() override;
  void Next() override;
  KeyType& Key(KeyType& key) override;
  const ValueType* Value() override;

 protected:
  static uint8_t KeyByte(const KeyInfo* key);
  void Put(uint8_t id, const ValueInfo* value);

 private:
  using Map = std::map<uint8_t, std::optional<ValueType>>;
  Map m_pairs;
  Map::iterator m_cursor = m_pairs.end();
  ValueType m_none;
};
