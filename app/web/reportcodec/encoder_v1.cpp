/*
 * Encodes into a local text first and appends it only on success.
 */
#include "encoder_v1.h"

#include <climits>

#include "base64_codec.h"
#include "codec_errors.h"

void EncoderV1::Encode(const ByteSeq* input, OutputBuffer* output) {
  if (input == nullptr || input->empty()) return;
  ByteSeq text;
  // The size test must precede the cast, which would otherwise cut a larger size short.
  if (input->size() > UINT_MAX || !Base64Codec::Encode(input->data(), static_cast<unsigned>(input->size()), &text)) {
    throw except::internal_error("EncoderV1: Base64Codec.Encode failed.");
  }
  output->Append(text.data(), text.size());
}
