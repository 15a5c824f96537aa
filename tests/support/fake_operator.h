// A request operator for handler tests: built from a query string and a
// body, it records the header, the data and whether the reply was ended,
// with the same variable rules as the real operator. Link sh_websvr.
#pragma once

#include <cstring>
#include <string>

#include "websvrfrmimpl/websvroperator.h"

class FakeWebSvrOperator : public ComObject<IWebSvrOperator> {
 public:
  // `query` null: the request has no query string.
  FakeWebSvrOperator(const char* query, std::string body) : m_body(std::move(body)) {
    if (query) {
      m_hasQuery = true;
      m_query = query;
    }
    AddRef();  // owned by the test; never deleted by a handler's Release
  }

  HRESULT Write(const char* text) override {
    std::string t = text ? text : "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";
    if (t.empty() || ended) return E_FAIL;
    header += t;
    ++writes;
    return S_OK;
  }
  HRESULT Reserved(int, int) override { return S_OK; }
  HRESULT GetQueryVar(const wchar_t* name, BSTR* value) override {
    return m_hasQuery ? LookupVar(m_query, name, value) : S_FALSE;
  }
  HRESULT GetFormVar(const wchar_t* name, BSTR* value) override { return LookupVar(m_body, name, value); }
  HRESULT GetBody(char** data, int* length) override {
    *data = m_body.data();
    *length = static_cast<int>(m_body.size());
    return S_OK;
  }
  HRESULT WriteData(const char* d, int length) override {
    if (ended) return E_FAIL;
    data.append(d, length == -1 ? std::strlen(d) : static_cast<size_t>(length));
    return S_OK;
  }
  HRESULT End() override {
    ended = true;
    return S_OK;
  }

  std::string header;  // what Write received
  std::string data;    // what WriteData received
  bool ended = false;
  int writes = 0;

 private:
  bool m_hasQuery = false;
  std::string m_query;
  std::string m_body;
};
