// Encoder "E2": the EncryptC64 codec with the key MD5(key word) and the
// check flag of codec_constants.h. The key word is given by whoever
// creates the encoder (the facade reads it from the settings). A failing
// codec throws except::internal_error "EncoderV2: EncryptC64Codec.Encode
// failed.".
#pragma once

#include <string>
#include <string_view>

#include "encoder.h"

class EncoderV2 : public Encoder {
 public:
  explicit EncoderV2(std::string_view keyWord) : m_keyWord(keyWord) {}
  void Encode(const ByteSeq* input, OutputBuffer* output) override;

 private:
  std::string m_keyWord;  // UTF-8
};
