// IDownloadObserver: sees the body of a download as it goes to its file,
// so that an owner can work on the bytes while they arrive (a digest, say)
// instead of reading the file again afterwards.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/com.h"

struct IDownloadObserver : IUnknown {
  static constexpr IID iid{0x3B0F6C2A, 0x91D4, 0x4E57, {0x8A, 0x1C, 0x5E, 0x2B, 0x7D, 0x90, 0x46, 0xF3}};

  // Both run on the downloading thread and must not fail or throw.
  // A new attempt begins: its file starts empty, whatever came before.
  virtual void OnRestart() = 0;
  // The attempt's next bytes, once they are written to its file.
  virtual void OnBytes(const void* data, size_t length) = 0;
  // The same for bytes in a buffer of `capacity` bytes that the caller owns
  // and would refill: an observer that keeps the bytes may take the buffer
  // instead of copying them, leaving in *block a free one of the same
  // capacity or null.
  virtual void OnBlock(std::unique_ptr<unsigned char[]>* block, size_t length, size_t capacity) {
    (void)capacity;
    OnBytes(block->get(), length);
  }
};
