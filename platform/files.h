// File and folder helpers on native ('/') paths.
#pragma once

#include <functional>
#include <string>
#include <string_view>

bool FileExists(const std::wstring& path);  // a regular file
bool DirExists(const std::wstring& path);
// One level; true when it exists afterwards (also when it existed before).
// Sets GetLastError (ERROR_ALREADY_EXISTS, ERROR_PATH_NOT_FOUND, ...).
bool CreateDirectoryW(const std::wstring& path, int mode = 0700);
bool DeleteFileW(const std::wstring& path);
bool ReadFileBytes(const std::wstring& path, std::string* bytes);
// Writes `bytes` to a temporary file beside `path` and renames it over
// `path`: readers see the old or the new content, never a mix, and a
// failure leaves the old file as it was. New files get `mode`.
bool WriteFileAtomic(const std::wstring& path, std::string_view bytes, int mode = 0600);
// Like WriteFileAtomic, but never replaces: the complete file appears at
// `path` only when no file of that name exists (false and
// ERROR_FILE_EXISTS otherwise, nothing written). Readers never see a
// partial file. True only once the file and its name in the folder are on
// the disk (file and folder flushed); errno tells the cause of a failure.
bool WriteFileExclusive(const std::wstring& path, std::string_view bytes, int mode = 0600);
// Renames `from` to `to` unless `to` exists (false and ERROR_FILE_EXISTS).
bool MoveFileNoReplace(const std::wstring& from, const std::wstring& to);
// Appends under O_APPEND, creating the file with `mode`.
bool AppendFileBytes(const std::wstring& path, std::string_view bytes, int mode = 0600);
std::string NativePath(const std::wstring& path);  // UTF-8 form for system calls

// True when `name` ends with `marker` followed by the six letters and digits
// that mkstemp puts in place of "XXXXXX" (the temporary names of our writes).
bool EndsWithTempSuffix(std::string_view name, std::string_view marker);
// Deletes the regular files directly in `folder` whose names (UTF-8)
// `match`; links, folders and everything below stay. Answers how many went.
int DeleteMatchingFiles(const std::wstring& folder, const std::function<bool(std::string_view)>& match);
