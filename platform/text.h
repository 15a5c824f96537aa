// Text conversions between the program's wide text (wchar_t, UTF-32 on
// Linux), UTF-8 (wire, form variables, replies, ini files) and UTF-16LE
// (stored formats and digests that the design defines over UTF-16).
//
// None of these depends on the process locale. Invalid input never throws:
// a bad UTF-8 sequence or a lone surrogate becomes U+FFFD.
#pragma once

#include <string>
#include <string_view>

std::string WideToUtf8(std::wstring_view text);
std::wstring Utf8ToWide(std::string_view text);

// UTF-16LE as bytes, without byte-order mark. Characters beyond the BMP
// become surrogate pairs.
std::string WideToUtf16LE(std::wstring_view text);
// Reads `bytes` bytes of UTF-16LE; an odd trailing byte is dropped.
std::wstring Utf16LEToWide(std::string_view bytes);

// Whether `text` is well-formed UTF-8 (no overlongs, no surrogates).
bool IsValidUtf8(std::string_view text);

// The "ANSI code page" of the design is UTF-8 here.
inline std::string WideToAnsi(std::wstring_view text) { return WideToUtf8(text); }
inline std::wstring AnsiToWide(std::string_view text) { return Utf8ToWide(text); }

// ASCII-only case folding, independent of locale.
wchar_t AsciiToLower(wchar_t c);
char AsciiToLower(char c);
bool EqualsNoCaseAscii(std::wstring_view a, std::wstring_view b);
bool EqualsNoCaseAscii(std::string_view a, std::string_view b);
// The value of one hexadecimal digit (either case), -1 for any other character.
int HexDigitValue(char c);
