/*
 * Derives the 16-byte cipher key from the stored key word on each non-empty call, encrypts into a
 * local text and appends that text once the codec has succeeded.
 */
#include "encoder_v2.h"

#include <climits>

#include "codec_constants.h"
#include "codec_errors.h"
#include "encrypt_c64_codec.h"
#include "skyhaven/md5.h"

void EncoderV2::Encode(const ByteSeq* input, OutputBuffer* output) {
  if (input == nullptr || input->empty()) return;
  uint8_t key[16];
  MD5Raw(m_keyWord.data(), m_keyWord.size(), key);
  ByteSeq text;
  if (input->size() > UINT_MAX ||
      !EncryptC64Codec::Encode(input->data(), static_cast<unsigned>(input->size()), key, c64::kCheckFlag, &text)) {
    throw except::internal_error("EncoderV2: EncryptC64Codec.Encode failed.");
  }
  output->Append(text.data(), text.size());
}
