/*
 * Adds a type check for the schema ids in front of the inherited storage. Since the constructor
 * creates those pairs, a walk visits them even when unset: id 4 then yields key word 4 * 256 + 255
 * = 1279.
 */
#include "data_content_v4.h"

#include <stdexcept>

namespace {

constexpr int32_t kSchema[] = {kValueText, kValueInt32, kValueInt16, kValueText, kValueBlob, kValueBlob, kValueText};
constexpr uint8_t kSchemaSize = sizeof(kSchema) / sizeof(kSchema[0]);

}  // namespace

DataContentV4::DataContentV4() {
  for (uint8_t id = 0; id < kSchemaSize; ++id) Put(id, nullptr);
}

bool DataContentV4::Set(const KeyInfo* key, const ValueInfo* value) {
  const uint8_t id = KeyByte(key);
  if (id < kSchemaSize && (value == nullptr || value->type != kSchema[id])) throw std::invalid_argument("");
  Put(id, value);
  return true;
}
