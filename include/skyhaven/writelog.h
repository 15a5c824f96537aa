// The process-wide log and the check macros.
//
// WriteLog appends one UTF-16LE line to the log file when its level is at
// most the configured level. The check macros log a failed condition as
// written in the source ("ERROR_CHECK_BOOL:hr == S_OK") with the source file
// and line, then leave the function through its common exit: the label
// `Exit0`, after which the function returns `hr`. Functions that use them
// declare `HRESULT hr = S_OK;` and put their body in an inner block so the
// goto never jumps over an initialisation:
//
//   HRESULT hr = S_OK;
//   {
//     ERROR_CHECK_BOOLEX(pBuf != nullptr);
//     ...
//   }
//   Exit0:
//   return hr;
//
// _BOOLEX forms set hr to E_FAIL, _COM forms keep the failing HRESULT,
// _BOOL forms leave hr as it was. _MSG forms append "--MSG:" and a message
// (a wide text passed as an argument, never as a format) at a given level.
#pragma once

#include "platform/wintypes.h"

// Writes one line. `format` follows the Microsoft wide-printf rules (see
// platform/wformat.h). Never fails its caller.
void WriteLog(int level, const char* sourceFile, int line, const wchar_t* format, ...);

// Reads shcfg.ini and points the log at the dated file in the log folder.
void LoadLogConfig();
int InitLog(const wchar_t* name, const wchar_t* path, int level, int flags, int keepDays);
int SetLogLevel(int level);
int SetLogFlags(int flags, int keepDays);
int GetLogLevel();
// The current log file path (tests and diagnostics).
const wchar_t* GetLogFilePath();

// The condition text is made where the check is written: stringized one
// level down, a macro in it (NULL, INVALID_HANDLE_VALUE) would show its
// expansion instead.
#define SH_LOG(level, ...) WriteLog((level), __FILE__, __LINE__, __VA_ARGS__)

#define SH_CHECK_IMPL_(name, level, cond, text, onfail)                   \
  do {                                                               \
    if (!(cond)) {                                                   \
      WriteLog((level), __FILE__, __LINE__, L"%s", L"" name ":" text); \
      onfail;                                                        \
      goto Exit0;                                                    \
    }                                                                \
  } while (0)

#define SH_CHECK_MSG_IMPL_(name, level, cond, text, msg, onfail)                                    \
  do {                                                                                        \
    if (!(cond)) {                                                                            \
      WriteLog((level), __FILE__, __LINE__, L"%s--MSG:%s", L"" name ":" text, (const wchar_t*)(msg)); \
      onfail;                                                                                 \
      goto Exit0;                                                                             \
    }                                                                                         \
  } while (0)

#define SH_CHECK_COM_IMPL_(name, level, expr, text)                       \
  do {                                                              \
    HRESULT hrCheck_ = (expr);                                      \
    if (FAILED(hrCheck_)) {                                         \
      WriteLog((level), __FILE__, __LINE__, L"%s", L"" name ":" text); \
      hr = hrCheck_;                                                \
      goto Exit0;                                                   \
    }                                                               \
  } while (0)

#define SH_CHECK_COM_MSG_IMPL_(name, level, expr, text, msg)                                         \
  do {                                                                                         \
    HRESULT hrCheck_ = (expr);                                                                 \
    if (FAILED(hrCheck_)) {                                                                    \
      WriteLog((level), __FILE__, __LINE__, L"%s--MSG:%s", L"" name ":" text, (const wchar_t*)(msg)); \
      hr = hrCheck_;                                                                           \
      goto Exit0;                                                                              \
    }                                                                                          \
  } while (0)

#define ERROR_CHECK_BOOL(cond) SH_CHECK_IMPL_("ERROR_CHECK_BOOL", 5, cond, #cond, (void)0)
#define ERROR_CHECK_BOOLEX(cond) SH_CHECK_IMPL_("ERROR_CHECK_BOOLEX", 5, cond, #cond, hr = E_FAIL)
#define ERROR_CHECK_COM(expr) SH_CHECK_COM_IMPL_("ERROR_CHECK_COM", 5, expr, #expr)
#define CHECK_BOOL(cond) SH_CHECK_IMPL_("CHECK_BOOL", 9, cond, #cond, (void)0)
#define CHECK_BOOLEX(cond) SH_CHECK_IMPL_("CHECK_BOOLEX", 9, cond, #cond, hr = E_FAIL)
#define CHECK_COM(expr) SH_CHECK_COM_IMPL_("CHECK_COM", 9, expr, #expr)

#define ERROR_CHECK_BOOL_MSG(cond, level, msg) SH_CHECK_MSG_IMPL_("ERROR_CHECK_BOOL", level, cond, #cond, msg, (void)0)
#define ERROR_CHECK_BOOLEX_MSG(cond, level, msg) SH_CHECK_MSG_IMPL_("ERROR_CHECK_BOOLEX", level, cond, #cond, msg, hr = E_FAIL)
#define ERROR_CHECK_COM_MSG(expr, level, msg) SH_CHECK_COM_MSG_IMPL_("ERROR_CHECK_COM", level, expr, #expr, msg)
#define CHECK_BOOL_MSG(cond, level, msg) SH_CHECK_MSG_IMPL_("CHECK_BOOL", level, cond, #cond, msg, (void)0)
#define CHECK_BOOLEX_MSG(cond, level, msg) SH_CHECK_MSG_IMPL_("CHECK_BOOLEX", level, cond, #cond, msg, hr = E_FAIL)
#define CHECK_COM_MSG(expr, level, msg) SH_CHECK_COM_MSG_IMPL_("CHECK_COM", level, expr, #expr, msg)
