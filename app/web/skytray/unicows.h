// The Unicode layer loader and the two idle units of the design.
//
// On the design's NT-family systems the wide entry points come from the
// system's own libraries; only other systems needed the Unicode layer
// library. Linux behaves as the NT family with an empty binding table: no
// library is loaded and nothing needs binding, because our layer calls Qt
// directly. The tables stay, as data, for what reads them: the libraries
// and their entry-point counts in binding order, the 19 entry points the
// toolbar packs used, and the colour unit's 57 values. The unit keeps its
// place in the start and end order (the first to start, the last to end).
#pragma once

#include <array>
#include <cstdint>

struct TUnicoWSLibrary {
  const char* Name;
  int EntryPoints;
};
extern const std::array<TUnicoWSLibrary, 15> kUnicoWSLibraries;
extern const std::array<const char*, 19> kUnicoWSUsedEntryPoints;
// The colour unit's values, in order (0x00BBGGRR).
extern const std::array<uint32_t, 57> kColorUnitValues;

void UnicoWSStart();
void UnicoWSEnd();
bool UnicoWSStarted();
// Libraries this unit loaded (always 0 here: nothing needs loading).
int UnicoWSLoadedLibraries();
