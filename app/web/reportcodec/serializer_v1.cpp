/*
 * Writes the pairs straight into the caller's sequence in one walk over the content, checking each
 * key and value before its own bytes go in.
 */
#include "serializer_v1.h"

#include <stdexcept>
#include <string_view>

#include "codec_errors.h"

namespace {

void AppendChecked(std::string_view text, ByteSeq* out) {
  if (text.find_first_of("=&") != std::string_view::npos) throw std::invalid_argument("SerializerV1: found =/&.");
  out->insert(out->end(), text.begin(), text.end());
}

}  // namespace

void SerializerV1::Serialize(DataContent* content, ByteSeq* out) {
  bool any = false;
  for (content->Begin(); content->HasMore(); content->Next()) {
    KeyType key;
    content->Key(key);
    if (key.type != kKeyText) throw except::bad_type_error("Type mismatched!");
    AppendChecked(key.text, out);
    out->push_back('=');
    const ValueType* value = content->Value();
    if (value->type != kValueNone) {
      if (value->type != kValueText) throw except::bad_type_error("Type mismatched!");
      AppendChecked(std::string_view(value->bytes.data(), value->length), out);
    }
    out->push_back('&');
    any = true;
  }
  // Each pair ends with "&", so a=x and b=y give "a=x&b=y&" and the last one is cut here. Without
  // pairs, the byte cut would be one the caller already had.
  if (any) out->pop_back();
}
