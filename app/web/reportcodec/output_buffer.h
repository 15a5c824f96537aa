// The codec's result: a byte sequence that always ends with exactly one NUL,
// so its bytes can be read as a text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class OutputBuffer {
 public:
  OutputBuffer();
  virtual ~OutputBuffer();

  // What Data answers, typed as text.
  virtual const char* Text() const;
  // Null while the buffer holds no byte besides the NUL; else the first byte.
  virtual const uint8_t* Data() const;
  // Bytes without the NUL.
  virtual int Size() const;

  // Appends behind the existing bytes; on an exception the buffer is as it was.
  void Append(const void* data, size_t count);
  void Clear();

 private:
  std::vector<uint8_t> m_bytes;
};

// Reverses the byte order of a 64-bit value.
uint64_t SwapBytes64(uint64_t value);
