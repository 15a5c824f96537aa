// Speed samples and usage reports (stand-in bodies until they land): no
// report is sent.
#include "twstorage.h"
#include "twstorage_stub.h"

void CTwStorage::InitReports() {}
void CTwStorage::UninitReports() {}
void CTwStorage::AddSpeedSample(CStorageTask* task, double bytesDone) {}
void CTwStorage::ReportTransfer(CStorageTask* task, bool upload) {}
void CTwStorage::ReportError(const wchar_t* word) {}
void CTwStorage::ReportLogin() {}
