/*
 * Keeps the bytes in a vector whose last element is the closing NUL from construction on, so an
 * empty buffer has vector size 1 and Size is one less.
 */
#include "output_buffer.h"

#include <cstring>

OutputBuffer::OutputBuffer() : m_bytes(1, 0) {}

OutputBuffer::~OutputBuffer() = default;

const char* OutputBuffer::Text() const { return reinterpret_cast<const char*>(Data()); }

const uint8_t* OutputBuffer::Data() const { return m_bytes.size() > 1 ? m_bytes.data() : nullptr; }

int OutputBuffer::Size() const { return static_cast<int>(m_bytes.size()) - 1; }

void OutputBuffer::Append(const void* data, size_t count) {
  if (count == 0) return;
  // Reserve first: only the reservation can throw, and it leaves the bytes alone.
  m_bytes.reserve(m_bytes.size() + count);
  // Index of the old NUL, which the copy overwrites: with "ab" held, end is 2.
  const size_t end = m_bytes.size() - 1;
  m_bytes.resize(m_bytes.size() + count);
  std::memcpy(m_bytes.data() + end, data, count);
  m_bytes.back() = 0;
}

void OutputBuffer::Clear() { m_bytes.assign(1, 0); }

uint64_t SwapBytes64(uint64_t value) { return __builtin_bswap64(value); }
