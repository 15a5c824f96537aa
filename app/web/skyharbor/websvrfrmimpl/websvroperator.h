// The request operator handed to a route handler: its only view of the
// request (query string, form variables, body) and of the reply.
//
// The embedded server gives us the whole connection, so the body is read in
// full when the handler first asks for it and reply bytes go straight to the socket:
// any amount reaches the client whole and in order, and End only marks the
// reply complete (the connection closes after it, which ends the reply).
#pragma once

#include <functional>
#include <string>

#include "skyhaven/websvr.h"

struct mg_connection;

// What the frame knows of one request while its handler runs.
struct WebSvrRequest {
  mg_connection* conn = nullptr;
  std::string query;  // raw query string, empty when absent
  bool hasQuery = false;
  std::string body;
  // Reads the body the first time a handler asks for it, so a route that
  // reads none never holds one. False when it could not be had: the frame
  // has then answered the request itself (too large, broken off, too slow).
  std::function<bool()> loadBody;
  bool bodyAsked = false;
  bool ended = false;
  bool wroteAny = false;
};

class CWebSvrOperator : public ComObject<IWebSvrOperator> {
 public:
  explicit CWebSvrOperator(WebSvrRequest* request) : m_pArg(request) {}

  HRESULT Write(const char* text) override;
  HRESULT Reserved(int a, int b) override;
  HRESULT GetQueryVar(const wchar_t* name, BSTR* value) override;
  HRESULT GetFormVar(const wchar_t* name, BSTR* value) override;
  HRESULT GetBody(char** data, int* length) override;
  HRESULT WriteData(const char* data, int length) override;
  HRESULT End() override;

 private:
  HRESULT SendBytes(const char* data, size_t length);
  void EnsureBody();
  WebSvrRequest* m_pArg;  // not owned; lives for the handler call
};

HRESULT CreateWebSvrOperator(WebSvrRequest* request, IWebSvrOperator** out);

// Looks `name` up in an "&"-joined text as GetQueryVar/GetFormVar do.
HRESULT LookupVar(const std::string& text, const wchar_t* name, BSTR* value);
