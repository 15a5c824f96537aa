#include "skyhaven/skyhaven_hlp.h"

#include <tinyxml.h>

#include <cctype>
#include <cstring>
#include <string_view>

#include "platform/files.h"
#include "platform/text.h"
#include "skyhaven/writelog.h"

CReplyBuilder::CReplyBuilder(HRESULT* result) : m_pResult(result), m_strReply("code=") {}

void CReplyBuilder::SetCode(int result) {
  const char* word = "error";
  if (result == 0) word = "ok";
  else if (result == 2) word = "timeout";
  else if (result == 3) word = "cancel";
  m_strReply = std::string("code=") + word;
  m_pResult = nullptr;
}

void CReplyBuilder::SetCode(const wchar_t* word) {
  m_strReply = "code=";
  if (word) m_strReply += WideToUtf8(word);
  m_pResult = nullptr;
}

void CReplyBuilder::SetData(const wchar_t* text) {
  if (text) m_strData = WideToUtf8(text);
}

void CReplyBuilder::AddData(const wchar_t* key, const wchar_t* value, bool prepend) {
  std::string pair = WideToUtf8(key ? key : L"") + "=" + WideToUtf8(value ? value : L"");
  if (prepend) {
    m_strExtra = m_strExtra.empty() ? pair : pair + "&" + m_strExtra;
  } else {
    if (!m_strExtra.empty()) m_strExtra += "&";
    m_strExtra += pair;
  }
}

void CReplyBuilder::AddData(const wchar_t* key, int value, bool prepend) {
  AddData(key, std::to_wstring(value).c_str(), prepend);
}

const char* CReplyBuilder::GetReply() {
  if (m_pResult) SetCode(static_cast<int>(*m_pResult));
  if (!m_strSubcode.empty()) m_strReply += "&subcode=" + m_strSubcode;
  if (!m_strData.empty() && m_strReply != "code=ok") m_strReply += "&data=" + m_strData;
  if (!m_strExtra.empty()) m_strReply += "&" + m_strExtra;
  return m_strReply.c_str();
}

std::string UrlEncode(const wchar_t* text) {
  static constexpr char kHex[] = "0123456789abcdef";
  static constexpr char kReserved[] = "& =%./+`{}|[]\"<>\\^";
  std::string utf8 = text ? WideToUtf8(text) : std::string();
  std::string out;
  out.reserve(utf8.size());
  for (unsigned char c : utf8) {
    if (c > 0x7E || (c != 0 && std::strchr(kReserved, c) != nullptr)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::wstring HtmlEscape(const std::wstring& text) {
  std::wstring out;
  out.reserve(text.size());
  for (wchar_t c : text) {
    switch (c) {
      case L'<': out += L"&lt;"; break;
      case L'>': out += L"&gt;"; break;
      case L'&': out += L"&amp;"; break;
      case L'"': out += L"&quot;"; break;
      case L'\'': out += L"&#39;"; break;
      default: out += c; break;
    }
  }
  return out;
}

void SplitString(const wchar_t* text, wchar_t separator, std::vector<std::wstring>* pieces) {
  if (!text || !pieces) return;
  std::wstring_view rest(text);
  size_t pos;
  while ((pos = rest.find(separator)) != std::wstring_view::npos) {
    pieces->emplace_back(rest.substr(0, pos));
    rest.remove_prefix(pos + 1);
  }
  if (!rest.empty()) pieces->emplace_back(rest);
}

HRESULT CreateDir(const wchar_t* path) {
  HRESULT hr = E_FAIL;
  {
    std::wstring strPath = path ? path : L"";
    size_t nIdx = strPath.rfind(L'/');
    ERROR_CHECK_BOOL(std::wstring::npos != nIdx);
    std::wstring strLocalDir = strPath.substr(0, nIdx);
    // The root of the file system always exists.
    if (strLocalDir.empty() || DirExists(strLocalDir)) {
      hr = S_OK;
      goto Exit0;
    }
    ERROR_CHECK_COM(CreateDir(strLocalDir.c_str()));
    bool bRet = CreateDirectoryW(strLocalDir);
    ERROR_CHECK_BOOL(bRet || ERROR_ALREADY_EXISTS == ::GetLastError());
    hr = S_OK;
  }
Exit0:
  return hr;
}

namespace {

// The scan below walks the text the way the parser does on every path that
// parses without error (after an error the parser stops, so what follows
// does not matter): the same constructs, ended at the same bytes. Where it
// cannot tell, it counts an element open, never a close.
class XmlNestingScan {
 public:
  explicit XmlNestingScan(std::string_view text) : s_(text) {}

  bool Within(int maxDepth) {
    int depth = 0;
    size_t i = 0;
    while (i < s_.size()) {
      if (s_[i] != '<') {
        i += CharLength(i);  // text, as the parser steps it
      } else if (StartsNoCase(i, "<?xml")) {
        i = AfterDeclaration(i + 5);
      } else if (Starts(i, "<!--")) {
        i = After(i + 4, "-->");
      } else if (Starts(i, "<![CDATA[")) {
        i = After(i + 9, "]]>");
      } else if (Starts(i, "<!")) {
        i = After(i + 1, ">");
      } else if (depth > 0 && Starts(i, "</")) {
        --depth;  // the parser either closes an element here or fails
        i = After(i + 2, ">");
      } else if (NameStart(At(i + 1))) {
        bool empty = false;
        i = AfterStartTag(i + 1, &empty);
        if (depth + 1 > maxDepth) return false;  // an empty element is a level too
        if (!empty) ++depth;
      } else {
        i = After(i + 1, ">");  // anything else the parser skips to its '>'
      }
    }
    return true;
  }

 private:
  unsigned char At(size_t i) const { return i < s_.size() ? static_cast<unsigned char>(s_[i]) : 0; }
  bool Starts(size_t i, std::string_view word) const { return s_.substr(i, word.size()) == word; }
  bool StartsNoCase(size_t i, std::string_view word) const {
    return s_.size() - i >= word.size() && EqualsNoCaseAscii(s_.substr(i, word.size()), word);
  }
  size_t After(size_t from, std::string_view end) const {
    const size_t at = s_.find(end, from);
    return at == std::string_view::npos ? s_.size() : at + end.size();
  }
  // Bytes the parser takes as one character of text or of a quoted value:
  // a UTF-8 lead byte takes its followers, whatever they are.
  size_t CharLength(size_t i) const {
    const unsigned char c = At(i);
    if (c >= 0xC2 && c <= 0xDF) return 2;
    if (c >= 0xE0 && c <= 0xEF) return 3;
    if (c >= 0xF0 && c <= 0xF4) return 4;
    return 1;
  }
  static bool NameStart(unsigned char c) { return c >= 127 || c == '_' || std::isalpha(c); }
  static bool NameChar(unsigned char c) {
    return NameStart(c) || std::isdigit(c) || c == '-' || c == '.' || c == ':';
  }
  static bool Space(unsigned char c) { return c != 0 && std::isspace(c); }
  size_t SkipSpace(size_t i) const {
    while (i < s_.size()) {
      if (At(i) == 0xEF && ((At(i + 1) == 0xBB && At(i + 2) == 0xBF) || (At(i + 1) == 0xBF && (At(i + 2) == 0xBE || At(i + 2) == 0xBF)))) {
        i += 3;  // byte order marks count as space
      } else if (Space(At(i))) {
        ++i;
      } else {
        break;
      }
    }
    return i;
  }
  size_t AfterQuoted(size_t i) const {  // i at the opening quote
    const char quote = s_[i];
    for (++i; i < s_.size(); i += CharLength(i)) {
      if (s_[i] == quote) return i + 1;
    }
    return s_.size();
  }
  // From the byte after '<' to the byte after the tag's '>'.
  size_t AfterStartTag(size_t i, bool* empty) const {
    while (i < s_.size()) {
      const char c = s_[i];
      if (c == '"' || c == '\'') {
        i = AfterQuoted(i);
      } else if (c == '>') {
        return i + 1;
      } else if (c == '/' && At(i + 1) == '>') {
        *empty = true;
        return i + 2;
      } else {
        ++i;
      }
    }
    return i;
  }
  // The declaration honours quotes only in its three known attributes.
  size_t AfterDeclaration(size_t i) const {
    while (i < s_.size()) {
      if (s_[i] == '>') return i + 1;
      i = SkipSpace(i);
      if (StartsNoCase(i, "version") || StartsNoCase(i, "encoding") || StartsNoCase(i, "standalone")) {
        while (NameChar(At(i))) ++i;
        i = SkipSpace(i);
        if (At(i) != '=') return s_.size();  // the parser fails here
        i = SkipSpace(i + 1);
        if (At(i) == '"' || At(i) == '\'') {
          i = AfterQuoted(i);
        } else {
          while (i < s_.size() && !Space(At(i)) && At(i) != '/' && At(i) != '>') ++i;
        }
      } else {
        while (i < s_.size() && s_[i] != '>' && !Space(At(i))) ++i;
      }
    }
    return i;
  }

  std::string_view s_;
};

}  // namespace

bool XmlNestsWithin(std::string_view text, int maxDepth) { return XmlNestingScan(text).Within(maxDepth); }

bool ParseXmlText(TiXmlDocument& doc, const char* text, int length, int encoding) {
  // The parser reads to a NUL: hand it a terminated copy of exactly the
  // bytes given, so it never reads past the caller's buffer (a multi-byte
  // character at the very end steps up to three bytes on: the padding ends
  // it there).
  if (text && length < 0) length = static_cast<int>(std::strlen(text));
  std::string copy = (text && length > 0) ? std::string(text, static_cast<size_t>(length)) : std::string();
  // The parser recurses once per level: a text nested deeper than any
  // reply or list of ours is refused before it can exhaust the stack.
  if (!XmlNestsWithin(copy, kMaxXmlDepth)) {
    SH_LOG(4, L"XML text refused: nested deeper than %d levels", kMaxXmlDepth);
    doc.Clear();
    doc.Parse("", nullptr, static_cast<TiXmlEncoding>(encoding));
    return false;
  }
  // A NUL ends the parser's reading: what stands after it was never read.
  const bool whole = copy.find('\0') == std::string::npos;
  copy.append(4, '\0');
  doc.Parse(copy.c_str(), nullptr, static_cast<TiXmlEncoding>(encoding));
  return !doc.Error() && whole;
}
