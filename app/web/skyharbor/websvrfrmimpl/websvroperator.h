// The request operator handed to a route handler: its only view of the
// request (query string, form variables, body) and of the reply.
//
// The embedded server gives us the whole connection, so the body is read in
// full when the handler first asks for it. Handlers write the reply's
// header themselves, without a length; a reply of up to kHeldReplyBytes is
// held until End (or the handler's return) and then goes out with a
// Content-Length, so the connection can serve the client's next request. A
// larger one goes out as it is written, told to close the connection, whose
// end then ends the reply.
#pragma once

#include <cstddef>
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
  // The reply so far, while it is held; `streaming` once it went out as written.
  std::string held;
  bool streaming = false;
  bool replied = false;  // sent (or answered by the frame): nothing more goes out framed
  // Asked when a held reply goes out: whether the connection may stay open
  // for another request. Unset: it closes.
  std::function<bool()> mayKeepAlive;
};

constexpr size_t kHeldReplyBytes = 256 * 1024;

// Sends the held reply (once), framed with its length when it starts with a
// plain header block, and closes the connection after it unless
// mayKeepAlive agrees. A reply already streaming is left as it is.
void FinishReply(WebSvrRequest* request);

// Adds "Content-Length" (when `bodyLength` is given) and "Connection" to the
// header block that starts `reply`. False, `reply` untouched, when it does
// not start with a complete header block of a final status that may carry a
// body, or the block frames its body itself.
bool FrameReplyHeader(std::string* reply, bool hasLength, bool keepAlive);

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
