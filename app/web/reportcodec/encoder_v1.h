// Encoder "E1": Base64. A failing codec throws except::internal_error
// "EncoderV1: Base64Codec.Encode failed.".
#pragma once

#include "encoder.h"

class EncoderV1 : public Encoder {
 public:
  void Encode(const ByteSeq* input, OutputBuffer* output) override;
};
