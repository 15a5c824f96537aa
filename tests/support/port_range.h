// Ports for the servers a benchmark starts. Given a range (option
// --ports=LOW-HIGH or --ports LOW-HIGH), each server takes a port of it
// that nothing listens on and that no earlier call handed out, so that a
// benchmark can run beside other work that keeps out of the range; without
// one, any free port below the ephemeral range (rawhttp::FreePort).
#pragma once

#include <cstdlib>
#include <string>

#include "support/raw_http.h"

struct PortRange {
  int low = 0, high = 0;  // both included; 0: no range
};

// "LOW-HIGH"; false (range unchanged) for anything else.
inline bool ParsePortRange(const std::string& text, PortRange* range) {
  const size_t dash = text.find('-');
  if (dash == std::string::npos) return false;
  PortRange r{std::atoi(text.substr(0, dash).c_str()), std::atoi(text.substr(dash + 1).c_str())};
  if (r.low <= 0 || r.low > r.high || r.high > 65535) return false;
  *range = r;
  return true;
}

// The option among a program's arguments; false when it is there but
// malformed.
inline bool PortRangeOption(int argc, char** argv, PortRange* range) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.compare(0, 8, "--ports=") == 0) return ParsePortRange(a.substr(8), range);
    if (a == "--ports") return i + 1 < argc && ParsePortRange(argv[i + 1], range);
  }
  return true;
}

// A port of the range that nothing listens on and this process has not
// handed out before (0 when none is left); without a range, FreePort's.
inline int PortFrom(const PortRange& range) {
  if (range.low == 0) return rawhttp::FreePort();
  static int next = 0;
  if (next < range.low || next > range.high) next = range.low;
  for (; next <= range.high; ++next)
    if (rawhttp::TryBindLoopback(next)) return next++;
  return 0;
}
