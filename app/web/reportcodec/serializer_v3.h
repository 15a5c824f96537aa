// Serializer "S3": a 16-bit length L and then one record per pair in key
// order: value type (1 byte), key id (1 byte), n (16 bits), n value bytes.
// Numbers are little-endian; integers take 1, 2, 4 or 8 bytes, texts their
// UTF-8 bytes, blobs their bytes, a pair without value none. Keys must be
// 16-bit words (except::bad_type_error "Type mismatched!"). A value or a
// record run longer than 65535 bytes cannot be written and throws
// std::length_error; nothing is appended to `out` then.
#pragma once

#include "serializer.h"

class SerializerV3 : public Serializer {
 public:
  void Serialize(DataContent* content, ByteSeq* out) override;

 private:
  ByteSeq m_work;  // empty between calls
};
