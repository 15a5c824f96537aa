// Transfer speed limits (stand-in bodies until they land): the built-in
// limits stay in force.
#include "twstorage.h"
#include "twstorage_stub.h"

HRESULT CTwStorage::QueryMaxSpeed() { return E_NOTIMPL; }

HRESULT CTwStorage::GetSpeedLimits(unsigned* maxSend, unsigned* maxRecv) {
  if (maxSend) *maxSend = 0;
  if (maxRecv) *maxRecv = 0;
  return S_OK;
}

void CTwStorage::ApplySpeedLimits(int taskId) {}
