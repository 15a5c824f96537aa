#include "skyhaven/skyhaven_hlp.h"

#include <tinyxml.h>

#include <cstring>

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

bool ParseXmlText(TiXmlDocument& doc, const char* text, int length, int encoding) {
  // The parser reads to a NUL: hand it a terminated copy of exactly the
  // bytes given, so it never reads past the caller's buffer.
  if (text && length < 0) length = static_cast<int>(std::strlen(text));
  std::string copy = (text && length > 0) ? std::string(text, static_cast<size_t>(length)) : std::string();
  doc.Parse(copy.c_str(), nullptr, static_cast<TiXmlEncoding>(encoding));
  return !doc.Error();
}
