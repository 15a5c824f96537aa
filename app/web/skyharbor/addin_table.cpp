// The program's add-ins, in the order they are created and initialised
// (and so the order their routes are matched).
#include "addin/addinmgr.h"

#ifdef SKYHARBOR_HAVE_ADDIN_NETDISKTRAY
#include "addin/netdisktray/netdisktray.h"
#endif
#ifdef SKYHARBOR_HAVE_ADDIN_TRANSPORTFILE
#include "addin/transportfile/transportfile.h"
#endif
#ifdef SKYHARBOR_HAVE_ADDIN_FILECACHE
#include "addin/filecache/filecache.h"
#endif
#ifdef SKYHARBOR_HAVE_ADDIN_TWSTORAGE
#include "addin/twstorage/twstorage.h"
#endif

std::vector<AddinFactory> GetAddinFactories() {
  std::vector<AddinFactory> factories;
#ifdef SKYHARBOR_HAVE_ADDIN_NETDISKTRAY
  factories.push_back(&CreateNetDiskTray);
#endif
#ifdef SKYHARBOR_HAVE_ADDIN_TRANSPORTFILE
  factories.push_back(&CreateTransportFile);
#endif
#ifdef SKYHARBOR_HAVE_ADDIN_FILECACHE
  factories.push_back(&CreateFileCache);
#endif
#ifdef SKYHARBOR_HAVE_ADDIN_TWSTORAGE
  factories.push_back(&CreateTwStorage);
#endif
  return factories;
}
