// Version strings such as "D1S1E2": the letters D (content), S (serializer)
// and E (encoder), each with the one character after it, choose the stages.
// The factories throw; their callers (the facade and the plain interface)
// catch everything.
#pragma once

#include <memory>
#include <string_view>

#include "data_content.h"
#include "encoder.h"
#include "serializer.h"

// Index of `letter` in `version`: the upper-case letter searched from
// `start` on (when start is inside the text), else the lower-case letter
// searched over the whole text. Throws std::invalid_argument "Invalid
// version." when neither is found.
unsigned FindVersionLetter(const wchar_t* version, wchar_t letter, unsigned start);

// Each takes a pointer to the letter inside the version text and compares
// the letter and the next character, without regard to case. Unknown
// versions throw except::compatibility_error.
std::unique_ptr<DataContent> DataContentFactory(const wchar_t* at);     // D1, D3, D4
std::unique_ptr<Serializer> SerializerFactory(const wchar_t* at);       // S1, S3
// `keyWord` (UTF-8) is the key word of the E2 encoder.
std::unique_ptr<Encoder> EncoderFactory(const wchar_t* at, std::string_view keyWord);  // E0, E1, E2
