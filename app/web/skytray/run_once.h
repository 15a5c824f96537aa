// Keeps a second skytray of the same user from running.
//
// The guard is the lock file "<runtime>/{E8CF2D5A-BC7C-4849-B3ED-
// 7516F707F40D}.lock": the registered instance holds an exclusive flock on
// it for its lifetime (released when it dies) and writes its handle into
// it. Without a safe runtime folder there is no guard and every instance
// runs: a tray too many is better than none.
#pragma once

#include <cstdint>

// Opens the lock file (the unit's start); RunOnceEnd closes it.
void RunOnceStart();
void RunOnceEnd();
// True when another instance is registered; otherwise registers `handle`
// and answers false.
bool RunOnceCheck(uint32_t handle);
