// The report codec's facade. Construct it with a version such as "D1S1E2",
// Set pairs through GetDataContent, Encode, and read the text through
// GetOutput. Nothing ever throws out of it: failures are false or null.
//
// A facade and its stages belong to the thread that made them; separate
// facades share nothing.
#pragma once

#include <memory>
#include <string_view>

#include "key_value.h"
#include "output_buffer.h"

class DataContent;

// Non-owning view of the facade's content.
class DataContentRef {
 public:
  explicit DataContentRef(DataContent* content = nullptr) : m_content(content) {}
  // False when empty or when the content rejects the pair (the content is
  // then unchanged). A key set again takes the new value.
  bool Set(KeyInfo key, ValueInfo value);

 private:
  DataContent* m_content;
};

// Non-owning view of the facade's output; empty until the first successful
// Encode.
class BufferRef {
 public:
  explicit BufferRef(OutputBuffer* output = nullptr) : m_output(output) {}
  // The bytes as a NUL-terminated text; null when empty or without bytes.
  const char* GetText() const;
  const uint8_t* GetData() const;
  // Bytes without the NUL; 0 when empty.
  int GetSize() const;

 private:
  friend class PayloadEncoder;
  OutputBuffer* m_output;
};

class PayloadEncoder {
 public:
  // The key word of the E2 encoder comes from the settings (ReportKeyWord).
  explicit PayloadEncoder(const wchar_t* version);
  // The same with an explicit key word (UTF-8).
  PayloadEncoder(const wchar_t* version, std::string_view keyWord);
  ~PayloadEncoder();
  PayloadEncoder(const PayloadEncoder&) = delete;
  PayloadEncoder& operator=(const PayloadEncoder&) = delete;

  // Null when construction failed.
  DataContentRef* GetDataContent();
  // Serializes the content and appends its text to the output. False on
  // any failure ("=" or "&" in a key or value among them); the output then
  // keeps what it held. A content without pairs appends nothing.
  bool Encode();
  // Null when construction failed.
  BufferRef* GetOutput();

 private:
  struct Impl;
  bool Create(const wchar_t* version, std::string_view keyWord);
  std::unique_ptr<Impl> m_impl;
};
