// A serializer appends the bytes of a content to a byte sequence. On an
// exception part of a pair may already be in the sequence: callers discard
// it.
#pragma once

#include "byte_seq.h"
#include "data_content.h"

class Serializer {
 public:
  virtual ~Serializer() = default;
  virtual void Serialize(DataContent* content, ByteSeq* out) = 0;
};
