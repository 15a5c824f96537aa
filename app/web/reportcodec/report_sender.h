// Two small senders of a finished report address: one HTTP GET or one POST
// without body. True only when the transfer completed (any HTTP status);
// the reply is discarded. The time-out is capped to 1 .. 300 seconds so
// that every call ends. Never throws.
#pragma once

bool SendReportGet(const wchar_t* url, int timeoutSeconds);
bool SendReportPost(const wchar_t* url, int timeoutSeconds);
// The same as SendReportGet.
bool SendReport(const wchar_t* url, int timeoutSeconds);
// Reserved: does nothing and answers false.
bool SendReportReserved(const wchar_t* url, int timeoutSeconds);
