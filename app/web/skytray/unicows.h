// The Unicode layer loader, kept for its place in the units' start and end
// order (the first to start, the last to end).
//
// The wide entry points it once bound come straight from Qt here, so it
// loads no library and binds nothing; it only records that it started.
#pragma once

void UnicoWSStart();
void UnicoWSEnd();
bool UnicoWSStarted();
// Libraries this unit loaded (always 0 here: nothing needs loading).
int UnicoWSLoadedLibraries();
