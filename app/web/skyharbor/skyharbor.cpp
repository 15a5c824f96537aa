// Entry of skyhost: start, serve until asked to stop, shut down.
#include <curl/curl.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "platform/folders.h"
#include "platform/heap.h"
#include "platform/text.h"
#include "skyharborobj.h"
#include "skyhaven/settings.h"
#include "skyhaven/writelog.h"
#ifdef SKYHARBOR_HAVE_HOSTROUTES
#include "hostroutes.h"
#endif

namespace {

HostOptions OptionsFromCommandLine(int argc, char** argv) {
  HostOptions options;
  options.alone = argc > 1 && EqualsNoCaseAscii(std::string_view(argv[1]), "-alone");
  options.watcherPeriodMs = GetSettingInt(L"WatcherPeriodMs", "SKYHARBOR_WATCH_PERIOD_MS", 3000);
  if (options.watcherPeriodMs <= 0) options.watcherPeriodMs = 3000;
  options.frame = WebSvrFrmOptions::FromEnvironment();
  int retry = GetSettingInt(L"PortRetryMs", "SKYHARBOR_PORT_RETRY_MS", 3000);
  if (retry > 0) options.frame.retryPeriodMs = retry;
  options.factories = GetAddinFactories();
#ifdef SKYHARBOR_HAVE_HOSTROUTES
  options.routes = {{"/skyharbor/httprequest", &OnHttpRequest}, {"/skyharbor/report", &OnReport}};
#endif
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  LoadLogConfig();
  // Writes to a client that has gone must fail, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // Large blocks (reply and request bodies) are mapped and go back to the
  // system when freed.
  KeepLargeBlocksMapped();

  // Without a runtime folder of our own there are no named objects, and the
  // start fails further on with nothing to say why: say it here.
  const std::string strProblem = RuntimeDirProblem();
  if (!strProblem.empty()) {
    std::fprintf(stderr, "skyhost: %s\n", strProblem.c_str());
    WriteLog(4, __FILE__, __LINE__, L"Skyharbor cannot start: %S", strProblem.c_str());
    curl_global_cleanup();
    return 0;
  }

  CSkyharborObj& host = CSkyharborObj::Instance();
  HRESULT hr = host.Init(OptionsFromCommandLine(argc, argv));
  if (FAILED(hr)) {
    WriteLog(4, __FILE__, __LINE__, L"%s--MSG:%s", L"ERROR_CHECK_COM:hr", L"Skyharbor Init Failded!");
  } else {
    host.RunPollLoop();
    host.UnInit();
  }
  curl_global_cleanup();
  return 0;
}
