// The last stage: turns serialized bytes into text and appends it to the
// output. An empty input appends nothing. Encoders append only after their
// codec has succeeded, so a failure leaves the output as it was.
#pragma once

#include "byte_seq.h"
#include "output_buffer.h"

class Encoder {
 public:
  virtual ~Encoder() = default;
  virtual void Encode(const ByteSeq* input, OutputBuffer* output) = 0;
};
