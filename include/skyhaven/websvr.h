// Interfaces of the local web service: the frame that owns the route table
// and the per-request operator that route handlers read and write through.
#pragma once

#include "platform/bstr.h"
#include "platform/com.h"

struct IWebSvrOperator : IUnknown {
  static constexpr IID iid{0xBFD7C4D2, 0xF1AA, 0x406D, {0x95, 0x4E, 0x2D, 0x0E, 0x80, 0xE4, 0x4D, 0x0F}};
  // Null writes the default "HTTP/1.1 200 OK" text/plain header. S_OK when
  // at least one byte was written, E_FAIL otherwise. Never a format.
  virtual HRESULT Write(const char* text) = 0;
  virtual HRESULT Reserved(int a, int b) = 0;
  // S_OK and a new BSTR; S_FALSE (value untouched) when absent.
  virtual HRESULT GetQueryVar(const wchar_t* name, BSTR* value) = 0;
  virtual HRESULT GetFormVar(const wchar_t* name, BSTR* value) = 0;
  // The raw body; valid while the handler runs; not NUL-terminated.
  virtual HRESULT GetBody(char** data, int* length) = 0;
  // Appends reply bytes; length -1 means a NUL-terminated text.
  virtual HRESULT WriteData(const char* data, int length) = 0;
  virtual HRESULT End() = 0;
};

using WebSvrHandler = HRESULT (*)(IWebSvrOperator* op, void* context);

struct IWebSvrFrm : IUnknown {
  static constexpr IID iid{0x70D33C63, 0x64AB, 0x45DB, {0x9A, 0x24, 0x5D, 0x27, 0xBB, 0xC5, 0xAE, 0xC8}};
  virtual HRESULT Init() = 0;
  virtual HRESULT Uninit() = 0;
  virtual HRESULT RegisterHandler(const char* uri, WebSvrHandler handler, void* context) = 0;
  virtual HRESULT Poll(int milliseconds) = 0;
  virtual HRESULT GetRootPath(BSTR* path) = 0;
};
