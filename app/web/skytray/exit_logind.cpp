/*
 * Carries out an exit request as blocking calls to logind on the system bus, where true means that
 * logind answered without an error.
 */
#include "app/web/skytray/exit_logind.h"

#include <unistd.h>

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <cstdlib>

namespace {
const char kService[] = "org.freedesktop.login1";
const char kPath[] = "/org/freedesktop/login1";
const char kManager[] = "org.freedesktop.login1.Manager";
}  // namespace

bool LogindExitCall::ExitWindows(uint32_t flags) {
  // Test runs must never end the machine or the session.
  if (std::getenv("SKYHARBOR_TEST") != nullptr) return false;
  QDBusInterface manager(kService, kPath, kManager, QDBusConnection::systemBus());
  if (!manager.isValid()) return false;
  const bool interactive = true;
  // The flags are compared as a whole value, not as bits, since log off is 0. A combination such
  // as 9 falls to the default and does nothing.
  switch (flags) {
    case EWX_SHUTDOWN: return manager.call("Halt", interactive).type() != QDBusMessage::ErrorMessage;
    case EWX_REBOOT: return manager.call("Reboot", interactive).type() != QDBusMessage::ErrorMessage;
    case EWX_POWEROFF: return manager.call("PowerOff", interactive).type() != QDBusMessage::ErrorMessage;
    case EWX_LOGOFF: {
      // The cast keeps the argument an unsigned 32-bit D-Bus value, as the method's signature
      // demands. The reply is the object path of the session this process belongs to, on which
      // Terminate is then called.
      QDBusReply<QDBusObjectPath> session = manager.call("GetSessionByPID", static_cast<uint32_t>(::getpid()));
      if (!session.isValid()) return false;
      QDBusInterface s(kService, session.value().path(), "org.freedesktop.login1.Session",
                       QDBusConnection::systemBus());
      return s.isValid() && s.call("Terminate").type() != QDBusMessage::ErrorMessage;
    }
    default: return false;
  }
}
