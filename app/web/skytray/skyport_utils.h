// Making the SkyLink root object.
//
// The bridge is built in: LoadSkyPortLib/FreeSkyPortLib only keep a
// loaded/not-loaded state, so that callers keep their load-then-create
// order, and CreateSkyPort asks the port factory, which by default makes
// the HTTP bridge to 127.0.0.1:<SKYHARBOR_PORT> (http_skyport.h). Tests
// install a factory of their own (an in-process fake port, or none to play
// a missing component).
#pragma once

#include <functional>

#include "app/web/skytray/skylink.h"

bool LoadSkyPortLib();   // false when already loaded
bool FreeSkyPortLib();   // false when not loaded
// Root object into `root` (cleared first); false without a loaded library
// or when the factory makes none.
bool CreateSkyPort(CComPtr<ISkyPort>* root);

using SkyPortFactory = std::function<CComPtr<ISkyPort>()>;
// Replaces the factory (empty function: the default bridge again).
void SetSkyPortFactoryForTest(SkyPortFactory factory);
