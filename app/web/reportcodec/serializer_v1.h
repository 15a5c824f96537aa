// Serializer "S1": key "=" value for each pair in key order, joined by "&",
// nothing escaped and no NUL. A pair without value gives "key=".
// Keys must be texts (except::bad_type_error "Type mismatched!"); "=" or
// "&" inside a key or value throws std::invalid_argument "SerializerV1:
// found =/&.".
#pragma once

#include "serializer.h"

class SerializerV1 : public Serializer {
 public:
  void Serialize(DataContent* content, ByteSeq* out) override;
};
