// The codec's exception classes. They never leave the codec: the facade
// (PayloadEncoder) and the plain interface turn every exception into a
// false or null result.
#pragma once

#include <stdexcept>

namespace except {

// A version letter and digit that a factory does not know.
class compatibility_error : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// A codec that failed inside an encoder.
class internal_error : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// A key or value type that a content or serializer does not accept.
class bad_type_error : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

}  // namespace except
