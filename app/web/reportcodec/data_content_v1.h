// Content "D1": text keys with text values, sorted by the unsigned bytes of
// the UTF-8 key.
#pragma once

#include <map>

#include "data_content.h"

class DataContentV1 : public DataContent {
 public:
  DataContentV1() = default;
  ~DataContentV1() override = default;

  // Both must be texts (else except::bad_type_error "DataContentV1:
  // mismatched type."); a null text throws std::invalid_argument. A key set
  // again takes the new value.
  bool Set(const KeyInfo* key, const ValueInfo* value) override;
  void Begin() override;
  bool HasMore() override;
  void Next() override;
  KeyType& Key(KeyType& key) override;
  const ValueType* Value() override;

 private:
  using Map = std::map<KeyType, ValueType, KeyTypeLess>;
  Map m_pairs;
  Map::iterator m_cursor = m_pairs.end();
  ValueType m_none;
};
