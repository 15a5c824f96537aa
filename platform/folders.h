// Folders the programs use, each redirectable by environment so that tests
// never touch the real user's files.
//
// User data folder (the maker framework's answer, `_qmx_GetUserDirInfo`):
//   $SKYHARBOR_USER_DIR, else $XDG_DATA_HOME/skyharbor,
//   else ~/.local/share/skyharbor. Created (0700) when missing.
// Application data folder (backups): $SKYHARBOR_APPDATA_DIR, else
//   $XDG_DATA_HOME, else ~/.local/share.
// Runtime folder (named objects): $SKYHARBOR_RUNTIME_DIR, else
//   $XDG_RUNTIME_DIR/skyharbor, else /tmp/skyharbor-<uid>; created 0700 and
//   refused when another user owns it or others can write into it.
// Service port: $SKYHARBOR_PORT, default 3888.
//
// Paths use '/'. Texts that travel to clients in the design's "\" form are
// mapped with ToNativePath/ToDesignPath at the boundary.
#pragma once

#include <string>

// Stand-in of the maker framework's export: fills `buffer` (room for `size`
// wide characters, NUL included) with the user data folder and answers 0;
// answers a non-zero value when there is none or it does not fit. `kind`
// 1 asks for the user data folder; other kinds are not supported.
int _qmx_GetUserDirInfo(int kind, int flags, wchar_t* buffer, int size);

std::wstring GetUserDataDir();     // empty when it cannot be found or made
std::wstring GetAppDataDir();      // empty when no home is known
std::wstring GetRuntimeDir();      // empty when it cannot be made safely
// Why GetRuntimeDir is empty, as a sentence for the user ("the runtime
// folder /tmp/skyharbor-1000 belongs to uid 0, not to this user (uid
// 1000)"); empty when the folder is fine.
std::string RuntimeDirProblem();
std::wstring GetModuleFileName();  // full path of the running program
int GetServicePort();              // 1..65535

// '\' to '/' and back.
std::wstring ToNativePath(std::wstring path);
std::wstring ToDesignPath(std::wstring path);
