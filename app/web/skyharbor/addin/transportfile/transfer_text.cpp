/*
 * Turns caller-supplied text into the values a transfer needs and builds the text of one notice.
 * The functions share no state and call none of one another, so their order does not matter. The
 * two Append functions add to the end of the caller's container and leave its earlier entries
 * alone. The parsers work by hand, character by character, to fix exactly what is accepted and
 * what happens at the ends of the int range.
 */
#include "transfer_text.h"

#include <cwchar>
#include <optional>
#include <string_view>

#include "app/web/skyharbor/websvrfrmimpl/webtext.h"
#include "platform/text.h"
#include "platform/wformat.h"
#include "skyhaven/skyhaven_hlp.h"

namespace {

// The helper takes the option numbers of libcurl's old form interface.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
constexpr int kFormCopyName = CURLFORM_COPYNAME;
constexpr int kFormCopyContents = CURLFORM_COPYCONTENTS;
constexpr int kFormFile = CURLFORM_FILE;
#pragma GCC diagnostic pop

}  // namespace

HRESULT AppendMirrorUrls(const wchar_t* url, std::vector<std::wstring>* urls) {
  static constexpr std::wstring_view kVector = L"vector:";
  if (url == nullptr || *url == L'\0' || urls == nullptr) return E_FAIL;
  std::wstring_view text(url);
  if (text.size() >= kVector.size() && EqualsNoCaseAscii(text.substr(0, kVector.size()), kVector)) {
    std::vector<std::wstring> pieces;
    // Split into a local list first, so a failure leaves the caller's list untouched.
    SplitString(url + kVector.size(), L'|', &pieces);
    if (pieces.empty()) return E_FAIL;
    urls->insert(urls->end(), pieces.begin(), pieces.end());
  } else {
    urls->emplace_back(text);
  }
  return S_OK;
}

void AppendUploadFormParts(const wchar_t* postfield, const wchar_t* filefield, const wchar_t* localpath,
                           std::list<FormPart>* parts) {
  std::vector<std::wstring> pieces;
  if (postfield != nullptr) {
    std::wstring_view rest(postfield);
    // Names end at the first "=" and values at the next "&", so "a=b=c&d=2" gives a, "b=c", d, 2.
    // An empty value still adds a piece, which keeps names at even indexes.
    for (;;) {
      size_t eq = rest.find(L'=');
      if (eq == std::wstring_view::npos) break;
      pieces.emplace_back(rest.substr(0, eq));
      rest.remove_prefix(eq + 1);
      size_t amp = rest.find(L'&');
      if (amp == std::wstring_view::npos) break;
      pieces.emplace_back(rest.substr(0, amp));
      rest.remove_prefix(amp + 1);
    }
    // What remains is the last value or a name without "="; after a trailing "&" or "=" nothing
    // remains.
    if (!rest.empty()) pieces.emplace_back(rest);
  }
  for (size_t i = 0; i < pieces.size(); i += 2) {
    FormPart part;
    part.nNameOption = kFormCopyName;
    part.strName = pieces[i];
    part.nContentOption = kFormCopyContents;
    if (i + 1 < pieces.size()) part.strContent = pieces[i + 1];
    part.nTypeOption = 0;
    parts->push_back(std::move(part));
  }
  FormPart file;
  file.nNameOption = kFormCopyName;
  file.strName = filefield ? filefield : L"";
  file.nContentOption = kFormFile;
  file.strContent = localpath ? localpath : L"";
  file.nTypeOption = 0;
  parts->push_back(std::move(file));
}

bool IsPlainFileName(const wchar_t* name) {
  if (name == nullptr || *name == L'\0') return false;
  std::wstring_view text(name);
  if (text == L"." || text == L"..") return false;
  return text.find_first_of(L"/\\") == std::wstring_view::npos;
}

std::wstring BuildRetryNotice(const std::wstring& taskName) {
  std::wstring strContent =
      FormatW(L"<html><FONT size=2>文件“%s”传输失败，NRV会自动为您续传，请确保网络正常。</FONT></html>",
              HtmlEscape(taskName).c_str());
  std::string strCaption = UrlEncode(L"文件传输服务");
  // Encoded as a whole, so that any "&" or "=" in the HTML cannot split the notice's own parameter
  // list.
  std::string strEncoded = UrlEncode(strContent.c_str());
  return FormatW(L"popupmode=blend&showtime=6000&caption=%S&content=%S&height=150&width=230", strCaption.c_str(),
                 strEncoded.c_str());
}

bool ParseTaskId(const wchar_t* text, int* id) {
  if (text == nullptr || *text == L'\0') return false;
  long long value = 0;
  for (const wchar_t* p = text; *p; ++p) {
    if (*p < L'0' || *p > L'9') return false;
    value = value * 10 + (*p - L'0');
    // Tested after each digit, so value cannot overflow however long the text: 2147483647 passes,
    // 2147483648 is refused.
    if (value > 0x7fffffffLL) return false;
  }
  *id = static_cast<int>(value);
  return true;
}

bool FormValueHasNul(std::string_view form, std::string_view name) {
  // The very pair the handler's GetFormVar reads, before its decoding cuts it.
  std::optional<std::string_view> raw = FindRawFormVar(form, name);
  // An absent variable gives false. "%2500" does not match, since it decodes to the characters
  // "%00" and not to a NUL.
  return raw && raw->find("%00") != std::string_view::npos;
}

int ParseDecimal(const wchar_t* text) {
  if (text == nullptr) return 0;
  const wchar_t* p = text;
  while (*p == L' ' || (*p >= L'\t' && *p <= L'\r')) ++p;
  bool negative = false;
  if (*p == L'+' || *p == L'-') negative = *p++ == L'-';
  long long value = 0;
  for (; *p >= L'0' && *p <= L'9'; ++p) {
    value = value * 10 + (*p - L'0');
    // Capped one above the int maximum so that -2147483648 stays exact; a positive value is
    // lowered to 2147483647 below.
    if (value > 0x80000000LL) value = 0x80000000LL;
  }
  if (negative) value = -value;
  if (value > 0x7fffffffLL) value = 0x7fffffffLL;
  return static_cast<int>(value);
}
