/*
 * Finds stage letters in a version text and creates the content, serializer or encoder they
 * select. FindVersionLetter yields an index, and a pointer to that place goes to the matching
 * factory, which compares two characters. Nothing here returns null: a missing letter and an
 * unknown version both end in an exception.
 */
#include "codec_factory.h"

#include <cwchar>
#include <stdexcept>

#include "codec_errors.h"
#include "data_content_v1.h"
#include "data_content_v3.h"
#include "data_content_v4.h"
#include "encoder_v0.h"
#include "encoder_v1.h"
#include "encoder_v2.h"
#include "platform/text.h"
#include "serializer_v1.h"
#include "serializer_v3.h"

namespace {

// The letter at `at` and the character after it, compared without case.
bool Is(const wchar_t* at, const wchar_t* name) {
  // A non-zero first character means the second can be read, even if it is the terminator. Later
  // characters are ignored, so "E21" matches "E2".
  return at != nullptr && at[0] != 0 && AsciiToLower(at[0]) == AsciiToLower(name[0]) &&
         AsciiToLower(at[1]) == AsciiToLower(name[1]);
}

wchar_t ToUpper(wchar_t c) { return c >= L'a' && c <= L'z' ? c - L'a' + L'A' : c; }

}  // namespace

unsigned FindVersionLetter(const wchar_t* version, wchar_t letter, unsigned start) {
  if (version != nullptr) {
    const std::wstring_view text(version);
    if (start < text.size()) {
      // An upper-case letter wins over an earlier lower-case one: searching "s1S3" for S from 0
      // gives index 2.
      const size_t at = text.find(ToUpper(letter), start);
      if (at != std::wstring_view::npos) return static_cast<unsigned>(at);
    }
    // This search ignores `start`, so it can return an index before it.
    const size_t at = text.find(AsciiToLower(letter));
    if (at != std::wstring_view::npos) return static_cast<unsigned>(at);
  }
  throw std::invalid_argument("Invalid version.");
}

std::unique_ptr<DataContent> DataContentFactory(const wchar_t* at) {
  if (Is(at, L"D1")) return std::make_unique<DataContentV1>();
  if (Is(at, L"D3")) return std::make_unique<DataContentV3>();
  if (Is(at, L"D4")) return std::make_unique<DataContentV4>();
  throw except::compatibility_error("DataContentFactory: Unsupported version.");
}

std::unique_ptr<Serializer> SerializerFactory(const wchar_t* at) {
  if (Is(at, L"S1")) return std::make_unique<SerializerV1>();
  if (Is(at, L"S3")) return std::make_unique<SerializerV3>();
  throw except::compatibility_error("SerializerFactory: Unsupported version.");
}

std::unique_ptr<Encoder> EncoderFactory(const wchar_t* at, std::string_view keyWord) {
  if (Is(at, L"E0")) return std::make_unique<EncoderV0>();
  if (Is(at, L"E1")) return std::make_unique<EncoderV1>();
  // Only this encoder uses the key word, and it stores its own copy.
  if (Is(at, L"E2")) return std::make_unique<EncoderV2>(keyWord);
  throw except::compatibility_error("EncoderFactory: Unsupported version.");
}
