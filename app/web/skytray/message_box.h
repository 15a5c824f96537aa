// The message box of the tray's forms, behind a seam so that tests answer
// it. The real one is a modal Qt message box without owner window (it runs
// its own message loop; polls and timers go on meanwhile).
#pragma once

#include <string>

constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr unsigned MB_OK = 0x0;
constexpr unsigned MB_OKCANCEL = 0x1;
constexpr unsigned MB_ICONWARNING = 0x30;

class IMessageBox {
 public:
  virtual ~IMessageBox() = default;
  virtual int Show(const std::wstring& text, const std::wstring& caption, unsigned flags) = 0;
};

// Not owned; null restores the real one.
void SetMessageBoxForTest(IMessageBox* box);
// Answers IDOK or IDCANCEL (IDOK for a box with only OK).
int MessageBoxW(const std::wstring& text, const std::wstring& caption, unsigned flags);
