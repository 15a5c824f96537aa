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

// Starts `python3 -c script args`, as the other user when `asOther` (else
// as ourselves, for the same case with our own user); its standard output
// comes through the pipe, and pclose waits for it to end. `script` holds no
// single quote.
inline FILE* StartPython(bool asOther, const std::string& script, const std::string& args) {
  std::string cmd;
  if (asOther) {
    cmd = "setpriv --reuid=" + std::to_string(kUid) + " --regid=" + std::to_string(kUid) + " --clear-groups ";
  }
  // The system's interpreter: one in root's home is out of the other user's reach.
  cmd += (access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3");
  cmd += " -c '" + script + "' " + args;
  return popen(cmd.c_str(), "r");
}

// Python: opens argv[2] connections to 127.0.0.1:argv[1], sends half a
// header on every other one, prints "ready" and holds them argv[3] seconds.
constexpr const char* kStallerScript =
    "import socket, sys, time\n"
    "held = []\n"
    "for i in range(int(sys.argv[2])):\n"
    "    s = socket.socket()\n"
    "    s.connect((\"127.0.0.1\", int(sys.argv[1])))\n"
    "    if i % 2: s.sendall(b\"GET / HTTP/1.1\\r\\nX-Pad: \")\n"
    "    held.append(s)\n"
    "print(\"ready\", flush=True)\n"
    "time.sleep(float(sys.argv[3]))\n";

inline std::string ReadLine(FILE* p) {
  char line[256] = "";
  if (!fgets(line, sizeof line, p)) return "";
  return line;
}

}  // namespace foreign
