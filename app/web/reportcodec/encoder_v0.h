// Encoder "E0": the bytes unchanged.
#pragma once

#include "encoder.h"

class EncoderV0 : public Encoder {
 public:
  void Encode(const ByteSeq* input, OutputBuffer* output) override;
};
