// The backup folder of skyhost's version conflicts and the one deletion the
// tray makes in it: a notice about a kept backup offers to discard the file.
// Any local program can queue a notice, so the path it names is outside
// input: only a regular file directly inside the backup folder is deleted,
// checked without following links, through the folder's descriptor.
#pragma once

#include <string>

// <application data folder>/Tarnwell/suite6/backup/ (with the closing '/';
// empty when there is no application data folder).
std::wstring BackupFolder();

enum class TDiscardResult {
  Deleted,
  Refused,  // not a regular file directly inside the folder: left alone
  Failed,   // the deletion itself failed
};

// Deletes `path` when it names a regular file directly inside `folder`
// (no link followed, "." and ".." refused, NUL refused); anything else is
// left alone.
TDiscardResult DiscardBackupFile(const std::wstring& folder, const std::wstring& path);
