#include "websvroperator.h"

#include <civetweb.h>

#include <cstring>

#include "platform/text.h"
#include "skyhaven/writelog.h"
#include "webtext.h"

namespace {
constexpr char kDefaultHeader[] = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";
}

HRESULT LookupVar(const std::string& text, const wchar_t* name, BSTR* value) {
  if (!name || !value) return E_POINTER;
  std::string decoded;
  if (!FindFormVar(text, WideToUtf8(name), &decoded)) return S_FALSE;
  std::wstring wide = Utf8ToWide(decoded);
  *value = SysAllocStringLen(wide.data(), wide.size());
  return *value ? S_OK : E_OUTOFMEMORY;
}

HRESULT CWebSvrOperator::SendBytes(const char* data, size_t length) {
  if (m_pArg->ended) return E_FAIL;
  if (length == 0) return S_OK;
  int written = m_pArg->conn ? mg_write(m_pArg->conn, data, length) : -1;
  if (written <= 0) return E_FAIL;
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
  m_pArg->bodyAsked = true;
  if (m_pArg->loadBody && !m_pArg->loadBody()) m_pArg->body.clear();
}

HRESULT CWebSvrOperator::GetFormVar(const wchar_t* name, BSTR* value) {
  EnsureBody();
  return LookupVar(m_pArg->body, name, value);
}

HRESULT CWebSvrOperator::GetBody(char** data, int* length) {
  if (!data || !length) return E_POINTER;
  EnsureBody();
  *data = m_pArg->body.data();
  *length = static_cast<int>(m_pArg->body.size());
  return S_OK;
}

HRESULT CWebSvrOperator::WriteData(const char* data, int length) {
  if (!data) return length == 0 ? S_OK : E_POINTER;
  size_t n = length == -1 ? std::strlen(data) : static_cast<size_t>(length < 0 ? 0 : length);
  return SendBytes(data, n);
}

HRESULT CWebSvrOperator::End() {
  m_pArg->ended = true;
  return S_OK;
}

HRESULT CreateWebSvrOperator(WebSvrRequest* request, IWebSvrOperator** out) {
  HRESULT hr = S_OK;
  {
    ERROR_CHECK_BOOLEX(request != nullptr && out != nullptr);
    auto* op = new CWebSvrOperator(request);
    op->AddRef();
    *out = op;
  }
Exit0:
  if (FAILED(hr)) WriteLog(5, __FILE__, __LINE__, L"%s", L"ERROR_CHECK_COM:hr");
  return hr;
}
