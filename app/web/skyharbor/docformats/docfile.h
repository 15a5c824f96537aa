// File access for the document formats (container, 7z, ZIP).
//
// Documents are whole-file reads and whole-file replacements. CDocReadFile
// reads a file through one descriptor; CDocReplaceFile writes the new
// content to a unique temporary file (mode 0600) in the target's folder and
// renames it over the target only when Commit succeeds, so readers see the
// old or the new file, never a mix, and a failure (or an object destroyed
// without Commit) removes the temporary file and leaves the old one as it
// was. Every write is checked for its full length. Descriptors are opened
// with O_CLOEXEC. Errors set the thread's last error (platform/wintypes.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class CDocReadFile {
 public:
  CDocReadFile() = default;
  ~CDocReadFile();
  CDocReadFile(const CDocReadFile&) = delete;
  CDocReadFile& operator=(const CDocReadFile&) = delete;

  bool Open(const std::wstring& path);
  bool IsOpen() const { return m_fd >= 0; }
  // Size of a regular file; false for other kinds of files.
  bool GetSize(uint64_t* size) const;
  // Reads up to `length` bytes at the current position; answers the count
  // read (short only at the end of the file), or -1 on error.
  long long Read(void* buffer, size_t length);
  // Reads `length` bytes at `offset` without moving the position.
  bool ReadAt(uint64_t offset, void* buffer, size_t length) const;
  int Descriptor() const { return m_fd; }
  void Close();

 private:
  int m_fd = -1;
};

class CDocReplaceFile {
 public:
  explicit CDocReplaceFile(std::wstring target);
  ~CDocReplaceFile();  // without Commit: removes the temporary file
  CDocReplaceFile(const CDocReplaceFile&) = delete;
  CDocReplaceFile& operator=(const CDocReplaceFile&) = delete;

  // Creates the temporary file beside the target.
  bool Create();
  bool Write(const void* data, size_t length);
  bool WriteAt(uint64_t offset, const void* data, size_t length);
  // Current end of what was written.
  bool GetPosition(uint64_t* position) const;
  // Flushes the data to the disk and closes the file, so that only the
  // rename is left for Commit (which seals first when this was not
  // called). False discards the temporary file.
  bool Seal();
  // Flushes the data to the disk, closes the file and renames it over the
  // target. False leaves the target as it was.
  bool Commit();
  int Descriptor() const { return m_fd; }
  const std::wstring& Target() const { return m_target; }

 private:
  void Discard();

  std::wstring m_target;
  std::string m_tempPath;  // native form; empty while none exists
  int m_fd = -1;
};

// Copies the file src to dst through a CDocReplaceFile.
bool CopyDocFile(const std::wstring& src, const std::wstring& dst);
