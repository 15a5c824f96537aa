// printf-style formatting with the rules of the Microsoft C runtime.
//
// The design's format texts were written for the Microsoft wide printf, in
// which "%s" in a wide format is a wide string and "%S" a narrow one (glibc
// reads them the other way round). FormatW applies the Microsoft rules:
//   wide format:   %s %ls %ws -> wchar_t*   %S %hs -> char* (UTF-8)
//                  %c %lc -> wchar_t        %C %hc -> char
//   narrow format: %s %hs -> char*          %S %ls %ws -> wchar_t*
// plus d i u x X o e E f g G a A p n(ignored) %, flags, width, precision,
// "*", and the size prefixes h hh l ll I32 I64 I z j t (L: long double).
// As on Windows, "l" on an integer is 32 bits (LONG, DWORD); 64-bit values
// take "ll" or "I64", size_t "z" or "I". A null string argument prints
// "(null)"; "%p" prints all hex digits in capitals; "%05s" pads with zeros.
// Width and precision count wchar_t (whole characters) in FormatW and bytes
// in FormatA; a narrow "%.Ns" argument is read through at most N bytes.
// A text after '%' that is no conversion is copied as it stands. Output is
// independent of the locale (the decimal point is always ".") and never
// overflows: the result is a std::wstring/std::string of whatever length is
// needed.
//
// Never pass outside data as the format: pass it as an argument of "%s".
#pragma once

#include <cstdarg>
#include <string>

std::wstring FormatW(const wchar_t* format, ...);
std::wstring VFormatW(const wchar_t* format, va_list args);
std::string FormatA(const char* format, ...);
std::string VFormatA(const char* format, va_list args);
