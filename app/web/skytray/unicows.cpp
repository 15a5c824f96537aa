#include "app/web/skytray/unicows.h"

const std::array<TUnicoWSLibrary, 15> kUnicoWSLibraries = {{
    {"kernel32.dll", 140}, {"user32.dll", 137}, {"gdi32.dll", 42},   {"mpr.dll", 19},     {"advapi32.dll", 23},
    {"comdlg32.dll", 9},   {"version.dll", 5},  {"shell32.dll", 14}, {"winspool.drv", 34}, {"oledlg.dll", 11},
    {"winmm.dll", 24},     {"avicap32.dll", 2}, {"msvfw32.dll", 3},  {"oleacc.dll", 3},   {"sensapi.dll", 1},
}};

const std::array<const char*, 19> kUnicoWSUsedEntryPoints = {{
    "GetLocaleInfoW", "GetProcAddress", "IsValidCodePage", "MultiByteToWideChar",             // kernel32
    "CharLowerBuffW", "DispatchMessageW", "DrawTextW", "GetKeyNameTextW", "IsWindowUnicode",  // user32
    "MapVirtualKeyW", "PeekMessageW", "SystemParametersInfoW",                                //
    "CreateFontIndirectW", "GetTextExtentPoint32W", "GetTextMetricsW", "TextOutW",            // gdi32
    "RegOpenKeyExW", "RegQueryValueExW",                                                      // advapi32
    "PlaySoundW",                                                                             // winmm
}};

const std::array<uint32_t, 57> kColorUnitValues = {{
    11709605, 16448250, 15987699, 15786171, 15263976, 15588530, 15853257, 16314073, 16313555, 16710388,
    15592941, 16053492, 13289670, 9408399,  15790320, 14540253, 9408399,  16576987, 16309675, 11632444,
    16180161, 15782295, 6834465,  12757111, 12947755, 16698372, 11711154, 16053492, 10921638, 15198183,
    13421772, 12171705, 13816530, 8684676,  14540253, 13816530, 8684676,  11119017, 12040119, 13882323,
    9803157,  9408399,  16053492, 12489514, 10921638, 11907757, 14934753, 15589567, 10716757, 16447966,
    14265126, 9134636,  15848604, 9660697,  7763574,  12765641, 11709605,
}};

namespace {
bool g_started = false;
}

void UnicoWSStart() { g_started = true; }
void UnicoWSEnd() { g_started = false; }
bool UnicoWSStarted() { return g_started; }
int UnicoWSLoadedLibraries() { return 0; }
