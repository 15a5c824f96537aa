// Answers of the routes and members whose bodies have not landed yet: an
// error reply and one log line, never a crash.
#pragma once

#include "skyhaven/skyhaven_hlp.h"
#include "skyhaven/writelog.h"
#include "skyhaven/websvr.h"

inline HRESULT AnswerNotBuilt(IWebSvrOperator* op, const wchar_t* what) {
  op->Write(nullptr);
  WriteLog(5, "twstorage", 0, L"%s is not built yet", what);
  HRESULT hr = E_NOTIMPL;
  CReplyBuilder reply(&hr);
  op->WriteData(reply.GetReply(), -1);
  return op->End();
}

inline void LogNotBuilt(const wchar_t* what) { WriteLog(5, "twstorage", 0, L"%s is not built yet", what); }
