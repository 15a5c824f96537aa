// Content "D4": DataContentV3 with a fixed schema for the key ids 0 to 6,
// which exist from the start without values:
//   0 text, 1 int32, 2 int16, 3 text, 4 blob, 5 blob, 6 text.
// Key ids above 6 take any type.
#pragma once

#include "data_content_v3.h"

class DataContentV4 : public DataContentV3 {
 public:
  DataContentV4();
  ~DataContentV4() override = default;

  // A value whose type differs from the schema throws std::invalid_argument
  // with an empty message (a value of type none included).
  bool Set(const KeyInfo* key, const ValueInfo* value) override;
};
