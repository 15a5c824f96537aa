// The text rules of transfer tasks: mirror lists, upload form parts, the
// download file name, the retry notice and the numbers the routes read.
#pragma once

#include <list>
#include <string>
#include <string_view>
#include <vector>

#include "httpclient/curl_helper.h"
#include "platform/wintypes.h"

// Appends the mirror addresses of `url` to `urls`: the pieces after a
// leading "vector:" (any case) cut at "|" (empty inner pieces kept, an
// empty last piece dropped), else the whole url. E_FAIL, and nothing
// appended, when url is absent or empty or a "vector:" yields no address.
HRESULT AppendMirrorUrls(const wchar_t* url, std::vector<std::wstring>* urls);

// The parts of an upload: `postfield` ("a=1&b=2") cut into name/value text
// parts in order, then the file part (`filefield`, `localpath`). A last
// name without a value is sent with empty contents, so the server still
// sees the field. Values are passed on exactly as the caller wrote them.
void AppendUploadFormParts(const wchar_t* postfield, const wchar_t* filefield, const wchar_t* localpath,
                           std::list<FormPart>* parts);

// Whether `name` may name a file in the cache folder: not empty, not "."
// or "..", and without '/' or '\', so the path built from it cannot leave
// the folder. (A NUL cannot be seen here: callers holding a BSTR check
// that its length equals its C length.)
bool IsPlainFileName(const wchar_t* name);


// The pop-up notice queued when an upload keeps failing; the task name is
// HTML-escaped (it goes into the notice's HTML) and then URL-encoded.
std::wstring BuildRetryNotice(const std::wstring& taskName);

// A decimal number read the way _wtoi reads it: leading blanks and a sign,
// then digits up to the first other character; no digits give 0; values
// beyond the 32-bit range are clamped.
int ParseDecimal(const wchar_t* text);

// A task id as clients must send it: decimal digits only, within int.
// "nan", "", "-1" or "1x" are refused rather than read as some other id.
bool ParseTaskId(const wchar_t* text, int* id);

// Whether the first `name` variable of an "&"-joined form carries an
// encoded NUL. Values are read up to a NUL, so "ok%00/../x" would reach a
// handler as "ok": where a value names a file or a task it is refused.
bool FormValueHasNul(std::string_view form, std::string_view name);
