// Showing a file in the desktop's file manager ("定位文件" of a backup
// notice). The file manager is asked over D-Bus
// (org.freedesktop.FileManager1.ShowItems with the file's file:// URI);
// when no file manager answers, the folder is opened through the desktop
// (QDesktopServices). No command line is ever built from the path.
// The call returns at once; the answer comes back through the message loop.
#pragma once

#include <string>

class IFileManagerCall {
 public:
  virtual ~IFileManagerCall() = default;
  virtual void ShowItem(const std::wstring& path) = 0;
};

// Not owned; null restores the desktop's.
void SetFileManagerCallForTest(IFileManagerCall* call);
// Nothing for a path that is not absolute or holds a NUL.
void ShowItemInFileManager(const std::wstring& path);
