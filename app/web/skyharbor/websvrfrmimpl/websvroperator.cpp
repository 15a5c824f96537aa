/*
 * Gives a route handler its request variables and body and gathers its reply. Write and WriteData
 * feed SendBytes, which holds bytes up to kHeldReplyBytes and after that passes them straight to
 * the connection. FinishReply sends what is still held, with length and connection fields added.
 * The flags that steer this live in the shared WebSvrRequest, so it sends the reply once however
 * often it is called.
 */
#include "websvroperator.h"

#include <civetweb.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/text.h"
#include "skyhaven/writelog.h"
#include "webtext.h"

namespace {
constexpr char kDefaultHeader[] = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";
}

// S_FALSE means the name is absent and leaves *value untouched; a variable present but empty, as
// in "a=", gives S_OK and an empty string. The caller frees the BSTR.
HRESULT LookupVar(const std::string& text, const wchar_t* name, BSTR* value) {
  if (!name || !value) return E_POINTER;
  std::string decoded;
  if (!FindFormVar(text, WideToUtf8(name), &decoded)) return S_FALSE;
  std::wstring wide = Utf8ToWide(decoded);
  *value = SysAllocStringLen(wide.data(), wide.size());
  return *value ? S_OK : E_OUTOFMEMORY;
}

namespace {

bool WriteRaw(mg_connection* conn, const char* data, size_t length) {
  return conn && mg_write(conn, data, length) > 0;
}

void SendHeld(WebSvrRequest* request) {
  std::string held;
  held.swap(request->held);
  if (!held.empty()) WriteRaw(request->conn, held.data(), held.size());
}

}  // namespace

bool FrameReplyHeader(std::string* reply, bool hasLength, bool keepAlive) {
  if (reply->compare(0, 7, "HTTP/1.") != 0 || reply->size() < 12) return false;
  size_t end = reply->find("\r\n\r\n");
  if (end == std::string::npos) return false;
  // Replies that must carry no body, or interim ones: left as written.
  int status = std::atoi(reply->c_str() + 9);
  if (status < 200 || status == 204 || status == 304) return false;
  // Keeps the CRLF of the last header line, so every find in the loop below succeeds.
  std::string_view block(reply->data(), end + 2);
  size_t pos = block.find("\r\n") + 2;
  while (pos < block.size()) {
    size_t next = block.find("\r\n", pos);
    std::string_view line = block.substr(pos, next - pos);
    size_t colon = line.find(':');
    std::string_view name = line.substr(0, colon == std::string_view::npos ? 0 : colon);
    if (EqualsNoCaseAscii(name, "Content-Length") || EqualsNoCaseAscii(name, "Transfer-Encoding") ||
        EqualsNoCaseAscii(name, "Connection")) {
      return false;
    }
    pos = next + 2;
  }
  std::string fields;
  // The 4 is the CRLF pair that ends the header: "HTTP/1.1 200 OK\r\n\r\nhello" has 24 bytes and
  // end at 15, so the length is 5. It must be taken before the insert changes the size.
  if (hasLength) fields = "Content-Length: " + std::to_string(reply->size() - end - 4) + "\r\n";
  fields += keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  reply->insert(end + 2, fields);
  return true;
}

void FinishReply(WebSvrRequest* request) {
  if (request->replied) return;
  request->replied = true;
  if (request->streaming) return;
  bool keepAlive = !request->held.empty() && request->mayKeepAlive && request->mayKeepAlive();
  if (!FrameReplyHeader(&request->held, true, keepAlive)) keepAlive = false;
  // An unframed reply has no length added here, so the closing connection has to mark its end.
  if (!keepAlive && request->conn) mg_disable_connection_keep_alive(request->conn);
  SendHeld(request);
}

HRESULT CWebSvrOperator::SendBytes(const char* data, size_t length) {
  if (m_pArg->ended || m_pArg->replied) return E_FAIL;
  if (length == 0) return S_OK;
  // With 200000 bytes held, 50000 more stay within 262144; 100000 more would not, and switch the
  // reply to streaming.
  if (!m_pArg->streaming && m_pArg->held.size() + length <= kHeldReplyBytes) {
    m_pArg->held.append(data, length);
    m_pArg->wroteAny = true;
    return S_OK;
  }
  if (!m_pArg->streaming) {
    // Too large to hold: out as written, ended by closing the connection.
    m_pArg->streaming = true;
    FrameReplyHeader(&m_pArg->held, false, false);
    if (m_pArg->conn) mg_disable_connection_keep_alive(m_pArg->conn);
    SendHeld(m_pArg);
  }
  if (!WriteRaw(m_pArg->conn, data, length)) return E_FAIL;
  m_pArg->wroteAny = true;
  return S_OK;
}

HRESULT CWebSvrOperator::Write(const char* text) {
  if (!text) text = kDefaultHeader;
  size_t length = std::strlen(text);
  if (length == 0) return E_FAIL;
  return SendBytes(text, length);
}

HRESULT CWebSvrOperator::Reserved(int, int) { return S_OK; }

HRESULT CWebSvrOperator::GetQueryVar(const wchar_t* name, BSTR* value) {
  if (!m_pArg->hasQuery) return S_FALSE;
  return LookupVar(m_pArg->query, name, value);
}

void CWebSvrOperator::EnsureBody() {
  if (m_pArg->bodyAsked) return;
  // Set before loading, so a failed load is not tried again and later calls see the emptied body.
  m_pArg->bodyAsked = true;
  if (m_pArg->loadBody && !m_pArg->loadBody()) m_pArg->body.clear();
}

HRESULT CWebSvrOperator::GetFormVar(const wchar_t* name, BSTR* value) {
  EnsureBody();
  return LookupVar(m_pArg->body, name, value);
}

// The pointer leads into the request's own string: the handler must not free it or keep it past
// its call. A failed load shows as length 0 with S_OK.
HRESULT CWebSvrOperator::GetBody(char** data, int* length) {
  if (!data || !length) return E_POINTER;
  EnsureBody();
  *data = m_pArg->body.data();
  *length = static_cast<int>(m_pArg->body.size());
  return S_OK;
}

HRESULT CWebSvrOperator::WriteData(const char* data, int length) {
  if (!data) return length == 0 ? S_OK : E_POINTER;
  // -1 means NUL-terminated text; other negative lengths count as 0 and send nothing.
  size_t n = length == -1 ? std::strlen(data) : static_cast<size_t>(length < 0 ? 0 : length);
  return SendBytes(data, n);
}

HRESULT CWebSvrOperator::End() {
  FinishReply(m_pArg);
  m_pArg->ended = true;
  return S_OK;
}

HRESULT CreateWebSvrOperator(WebSvrRequest* request, IWebSvrOperator** out) {
  HRESULT hr = S_OK;
  {
    // The braces end op's scope before Exit0, as C++ forbids a jump past an initialization into
    // its scope.
    ERROR_CHECK_BOOLEX(request != nullptr && out != nullptr);
    auto* op = new CWebSvrOperator(request);
    op->AddRef();
    *out = op;
  }
Exit0:
  if (FAILED(hr)) WriteLog(5, __FILE__, __LINE__, L"%s", L"ERROR_CHECK_COM:hr");
  return hr;
}
