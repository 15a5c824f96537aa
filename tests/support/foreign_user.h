// Requests sent by another local account: curl run through setpriv as uid
// 65534. Only root can switch users, so callers skip when not root.
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <string>

namespace foreign {

constexpr int kUid = 65534;

inline bool CanSwitchUser() { return geteuid() == 0; }

struct Reply {
  int status = 0;  // 0: no HTTP reply at all
  std::string body;
};

// `target` and `data` are test constants: no shell quoting beyond single quotes.
inline Reply Request(int port, const std::string& target, const std::string& data = "") {
  std::string cmd = "setpriv --reuid=" + std::to_string(kUid) + " --regid=" + std::to_string(kUid) +
                    " --clear-groups curl -s --max-time 10 -w '\\n%{http_code}' ";
  if (!data.empty()) cmd += "--data '" + data + "' ";
  cmd += "'http://127.0.0.1:" + std::to_string(port) + target + "' 2>/dev/null";
  Reply r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  size_t nl = out.rfind('\n');
  if (nl == std::string::npos) return r;
  r.status = std::atoi(out.c_str() + nl + 1);
  r.body = out.substr(0, nl);
  return r;
}

}  // namespace foreign
