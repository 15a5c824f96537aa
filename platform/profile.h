// Private-profile (ini) files, as the Windows profile functions read them.
//
// Section and key names match without regard to ASCII case; values are
// trimmed of blanks and lose one pair of matching quotes around them, as
// on Windows; the first section and the first key of a name count. The file
// is UTF-8 ("ANSI"), its line ends are kept (new files: CR LF). A write
// refuses a value, key or section name that holds a line break (or a key
// with '=', a section with ']'), so no value can add lines of its own.
// A write keeps every other line of the file as it was (comments, unknown
// sections, their order) and replaces the file atomically (temporary file
// in the same folder, then rename), so a crash never leaves half a file.
// Writers in one process are serialised; the file keeps the mode it had
// (new files: 0600).
#pragma once

#include <string>

// The value, or `defaultValue` when the file, section or key is missing.
std::wstring GetPrivateProfileStringW(const wchar_t* section, const wchar_t* key, const wchar_t* defaultValue,
                                      const std::wstring& path);
// Leading blanks, an optional sign and the leading decimal digits of the
// value ("12abc" is 12, "abc" is 0, beyond int: saturated); `defaultValue`
// when the key is missing or its value empty.
int GetPrivateProfileIntW(const wchar_t* section, const wchar_t* key, int defaultValue, const std::wstring& path);
// Sets key=value; a null value deletes the key; a null key deletes the
// section (every copy of it). Creates the file when missing. Answers false
// (GetLastError set) when it cannot write or refuses the text.
bool WritePrivateProfileStringW(const wchar_t* section, const wchar_t* key, const wchar_t* value,
                                const std::wstring& path);
