/*
 * Keeps one flag between start and end; nothing is ever loaded.
 */
#include "app/web/skytray/unicows.h"

namespace {
bool g_started = false;
}

void UnicoWSStart() { g_started = true; }
void UnicoWSEnd() { g_started = false; }
bool UnicoWSStarted() { return g_started; }
int UnicoWSLoadedLibraries() { return 0; }
