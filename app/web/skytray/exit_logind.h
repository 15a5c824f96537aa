// The real exit call: asks logind (org.freedesktop.login1 on the system
// bus) to halt (flags 1), reboot (2), power off (8) or end our session
// (0), letting polkit ask the user where it must. Linked only into the
// skytray program; refuses while SKYHARBOR_TEST is set.
#pragma once

#include "app/web/skytray/comm_utils.h"

class LogindExitCall : public IExitCall {
 public:
  bool ExitWindows(uint32_t flags) override;
};
