// File-type icons for the transfer list: the small icon of a name by its
// extension alone (the file need not exist, it is often still in transfer).
// The desktop's MIME database names the type and the icon theme gives
// its icon; a seam lets tests supply icons of their own.
#pragma once

#include <QIcon>
#include <string>

class IFileIconSource {
 public:
  virtual ~IFileIconSource() = default;
  // The small icon for a file of this name (only its extension counts), or a
  // null icon when there is none.
  virtual QIcon SmallIcon(const std::wstring& name) = 0;
};

// Not owned; null restores the desktop's.
void SetFileIconSourceForTest(IFileIconSource* source);

// The icon of `name`, null when there is none.
QIcon GetSmallShellIcon(const std::wstring& name);

// The extension of a file name with its dot: from the last full stop to the
// end, when that stop comes after the last '/'; else empty. The native path
// separator is the only one: '\' and ':' are ordinary characters here.
std::wstring FileExtension(const std::wstring& name);
// The name after the last '/' (the whole text when there is none).
std::wstring FileNamePart(const std::wstring& path);
