// A content collects key/value pairs in key order; a serializer walks it
// with Begin / HasMore / Next and reads Key and Value at the cursor.
// Set throws on a rejected key or value and then leaves the content as it
// was.
#pragma once

#include "key_value.h"

class DataContent {
 public:
  virtual ~DataContent() = default;
  virtual bool Set(const KeyInfo* key, const ValueInfo* value) = 0;
  virtual void Begin() = 0;
  virtual bool HasMore() = 0;
  virtual void Next() = 0;
  // Fills `key` with a copy of the key at the cursor; only while HasMore.
  virtual KeyType& Key(KeyType& key) = 0;
  // The value at the cursor, or a value of type none when the pair has
  // none. The content keeps ownership.
  virtual const ValueType* Value() = 0;
};
