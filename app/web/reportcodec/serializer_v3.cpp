/*
 * Builds the binary records in m_work and copies them to the output behind their total length only
 * once all of them have fitted. A throw before that leaves the output untouched.
 */
#include "serializer_v3.h"

#include <stdexcept>

#include "codec_errors.h"

namespace {

void PutLe(ByteSeq* out, uint64_t value, unsigned bytes) {
  // Lowest byte first: 0x1234 in 2 bytes gives 34 12. A negative integer goes out in two's
  // complement, so -2 in 2 bytes gives FE FF.
  for (unsigned i = 0; i < bytes; ++i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void PutValue(ByteSeq* out, const ValueType& v) {
  switch (v.type) {
    case kValueText:
    case kValueBlob:
      out->insert(out->end(), v.bytes.begin(), v.bytes.begin() + v.length);
      break;
    case kValueInt8:
      PutLe(out, static_cast<uint64_t>(v.integer), 1);
      break;
    case kValueInt16:
      PutLe(out, static_cast<uint64_t>(v.integer), 2);
      break;
    case kValueInt32:
      PutLe(out, static_cast<uint64_t>(v.integer), 4);
      break;
    case kValueInt64:
      PutLe(out, static_cast<uint64_t>(v.integer), 8);
      break;
    default:
      break;
  }
}

}  // namespace

void SerializerV3::Serialize(DataContent* content, ByteSeq* out) {
  m_work.clear();
  try {
    for (content->Begin(); content->HasMore(); content->Next()) {
      KeyType key;
      content->Key(key);
      if (key.type != kKeyWord) throw except::bad_type_error("Type mismatched!");
      // The low byte of the word lands first and is the record's type byte; the high byte is the
      // key id.
      PutLe(&m_work, key.word, 2);
      // The value's length is known only after PutValue, so two zero bytes hold its place and are
      // overwritten below; a 3-byte text turns them into 03 00.
      const size_t lengthAt = m_work.size();
      PutLe(&m_work, 0, 2);
      PutValue(&m_work, *content->Value());
      const size_t n = m_work.size() - lengthAt - 2;
      if (n > 0xFFFF) throw std::length_error("SerializerV3: value too long.");
      m_work[lengthAt] = static_cast<uint8_t>(n);
      m_work[lengthAt + 1] = static_cast<uint8_t>(n >> 8);
    }
    if (m_work.size() > 0xFFFF) throw std::length_error("SerializerV3: content too long.");
    PutLe(out, m_work.size(), 2);
    out->insert(out->end(), m_work.begin(), m_work.end());
  } catch (...) {
    // The work buffer outlives the call, so it is emptied on this way out as well.
    m_work.clear();
    throw;
  }
  m_work.clear();
}
