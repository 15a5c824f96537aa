// The worker threads of transfer tasks and their progress hook.
//
// A worker makes attempts over the task's mirror addresses in turn until
// one succeeds, the task is cancelled or its attempt budget is spent,
// pausing between attempts; then it writes the final state, makes the
// finishing callback and releases the task's libcurl handle. It is the only
// thread that uses the task's HTTP client while it runs.
#pragma once

class CTransportFile;
class TransferTask;

void UploadThreadProc(CTransportFile* pOwner, TransferTask* pTask);
void DownloadThreadProc(CTransportFile* pOwner, TransferTask* pTask);

// The HTTP client's progress function while a task's attempt runs; `param`
// is the task. Turns libcurl's counts into the task's percentage and byte
// counts, makes the progress callback and hands changed speed limits to
// the running connection. Always 0: the client itself answers the cancel.
int OnTaskProgress(void* param, double dlTotal, double dlNow, double ulTotal, double ulNow);
