/*
 * Passes the serialized bytes straight to the output, without an intermediate buffer.
 */
#include "encoder_v0.h"

void EncoderV0::Encode(const ByteSeq* input, OutputBuffer* output) {
  if (input == nullptr || input->empty()) return;
  output->Append(input->data(), input->size());
}
