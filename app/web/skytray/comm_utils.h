// Small routines the tray's units share: decoding skyhost's URL-encoded
// values, reading integers strictly (StrToIntDef), scaling pixel sizes to
// the screen, and the exit call (power off, restart, log off).
#pragma once

#include <cstdint>
#include <string>

// Decodes a value that skyhost URL-encoded: '+' to space, %XX to its byte
// (dropped with its two characters when not hex or 0), then UTF-8; text that
// is not valid UTF-8 gives an empty text.
std::wstring UrlDecodeUtf8(const std::wstring& text);

// Cuts a URL-encoded value to at most `maxChars` characters where its
// decoding stays whole: never inside a %XX escape, and never after the
// first bytes of an escaped UTF-8 character whose other bytes were cut.
void CutUrlEncoded(std::wstring& text, size_t maxChars);

// Decimal signed 32-bit integer, or `def` for an empty, malformed or out of
// range text.
int32_t StrToIntDef(const std::wstring& text, int32_t def);

// A size given for 96 pixels per inch, scaled to the screen's resolution
// (Screen->PixelsPerInch), rounded to the nearest.
int ScaleByDpi(int n);

// Exit flags of the shutdown dialog.
constexpr uint32_t EWX_LOGOFF = 0;
constexpr uint32_t EWX_SHUTDOWN = 1;
constexpr uint32_t EWX_REBOOT = 2;
constexpr uint32_t EWX_POWEROFF = 8;

// Ends the session or the machine as `flags` say. The real call (logind
// over D-Bus) is linked only into the skytray program and refuses while
// SKYHARBOR_TEST is set; everything else reaches it through this seam.
class IExitCall {
 public:
  virtual ~IExitCall() = default;
  virtual bool ExitWindows(uint32_t flags) = 0;
};
// Not owned; null: no exit call at all (the call does nothing).
void SetExitCall(IExitCall* call);
IExitCall* GetExitCall();
// Asks the installed exit call; the result is not used.
void ExitWindowsWithPrivilege(uint32_t flags);
