/*
 * Gates creation of the SkyLink root object behind one process-wide flag, which the load and free
 * calls flip.
 */
#include "app/web/skytray/skyport_utils.h"

#include "app/web/skytray/http_skyport.h"

namespace {
bool g_loaded = false;
SkyPortFactory g_factory;
}  // namespace

bool LoadSkyPortLib() {
  if (g_loaded) return false;
  g_loaded = true;
  return true;
}

bool FreeSkyPortLib() {
  if (!g_loaded) return false;
  // Ports already handed out are not touched; only later CreateSkyPort calls fail.
  g_loaded = false;
  return true;
}

bool CreateSkyPort(CComPtr<ISkyPort>* root) {
  if (!root) return false;
  // Released before the flag check, so a failed call leaves no earlier port in root.
  root->Release();
  if (!g_loaded) return false;
  *root = g_factory ? g_factory() : NewHttpSkyPort(BridgeOptionsFromEnv());
  return root->get() != nullptr;
}

void SetSkyPortFactoryForTest(SkyPortFactory factory) { g_factory = std::move(factory); }
