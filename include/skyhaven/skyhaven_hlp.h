// Helpers every add-in shares: the reply builder, URL encoding, splitting,
// folder creation and XML parsing from memory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/wintypes.h"

class TiXmlDocument;

// Builds the reply text "code=<word>[&subcode=..][&data=..][&k=v...]".
// It escapes nothing: values that may hold "&", "=" or "%" go through
// UrlEncode first.
class CReplyBuilder {
 public:
  // `result` points to the handler's result variable; the reply reflects
  // its value when GetReply runs.
  explicit CReplyBuilder(HRESULT* result = nullptr);

  void SetCode(int result);            // 0 ok, 2 timeout, 3 cancel, other error
  void SetCode(const wchar_t* word);   // a word of the handler's own
  void SetData(const wchar_t* text);   // null changes nothing
  void AddData(const wchar_t* key, const wchar_t* value, bool prepend = false);
  void AddData(const wchar_t* key, int value, bool prepend = false);
  // Composes the reply; meant to be called once.
  const char* GetReply();

  HRESULT* m_pResult;
  std::string m_strReply;
  std::string m_strSubcode;
  std::string m_strData;
  std::string m_strExtra;
};

// UTF-8 of `text` with bytes above 0x7E and & space = % . / + ` { } | [ ] " < > \ ^
// as "%xx" (lower-case hex).
std::string UrlEncode(const wchar_t* text);
// "<", ">", "&" and both quotes as HTML character references: for names
// put into the HTML of a notice.
std::wstring HtmlEscape(const std::wstring& text);
// Appends the pieces of `text` between `separator`s; empty inner pieces are
// kept, a trailing empty piece is not.
void SplitString(const wchar_t* text, wchar_t separator, std::vector<std::wstring>* pieces);
// Makes sure the folder part of `path` (everything before its last '/')
// exists, creating missing ancestors.
HRESULT CreateDir(const wchar_t* path);
// Deepest element nesting a text from outside (a remote reply, a list file)
// may have; the storage service's replies nest a few levels.
inline constexpr int kMaxXmlDepth = 32;
// True when no element of `text` lies deeper than `maxDepth` levels, as the
// XML parser would read it. A text that does not parse may pass.
bool XmlNestsWithin(std::string_view text, int maxDepth);
// Parses exactly `length` bytes of `text` into `doc`; true when the whole
// text parsed without error (a NUL in it ends the parse: false). A text nested deeper than kMaxXmlDepth is not
// parsed at all: false, and `doc` is left empty with an error.
bool ParseXmlText(TiXmlDocument& doc, const char* text, int length, int encoding);
