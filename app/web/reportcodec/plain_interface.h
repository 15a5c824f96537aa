// Plain functions over the codec's stages, beside the PayloadEncoder
// facade. Nothing throws out of them: failures are false and a null result.
#pragma once

#include <string_view>

#include "key_value.h"
#include "output_buffer.h"

class DataContent;

// Owns one content, or none.
class DataContentHandle {
 public:
  explicit DataContentHandle(DataContent* content) : m_content(content) {}
  // Releases the content and the handle itself.
  virtual void Release();
  // False without content or when the content rejects the pair.
  virtual bool Set(const KeyInfo* key, const ValueInfo* value);

  DataContent* Content() const { return m_content; }

 protected:
  virtual ~DataContentHandle();

 private:
  DataContent* m_content;
};

struct EncodeInfo {
  DataContentHandle* content;
  const wchar_t* version;
  OutputBuffer** output;  // receives a buffer the caller deletes, or null
};

// A handle whose content comes from the D letter of `version`. On failure
// *handle is null and the result false.
bool CreateObject(const wchar_t* version, DataContentHandle** handle);
// Serializes and encodes the handle's content with the S and E letters of
// the version (the D letter is not looked at) into a new OutputBuffer. A
// null content, version or output, or an empty version, gives false with
// the output untouched; every other failure gives false and a null output.
// The key word of the E2 encoder comes from the settings (ReportKeyWord).
bool CreateObject(const EncodeInfo& info);
// The same with an explicit key word (UTF-8).
bool CreateObject(const EncodeInfo& info, std::string_view keyWord);
