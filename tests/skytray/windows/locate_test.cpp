// "定位文件" over D-Bus: a fake file manager on a private session bus
// (the test runs under dbus-run-session) receives ShowItems with the file's
// URI; no child process is started. Without a file manager the folder goes
// to the desktop's URL handler.
#include <dirent.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QUrl>
#include <fstream>

#include "app/web/skytray/file_manager.h"
#include "tests/skytray/windows/qt_env.h"
#include "tests/skytray/windows/url_recorder.h"

namespace {

// One virtual object receives the raw messages sent to its path, so the test sees the arguments
// exactly as they crossed the bus. Each accepted ShowItems call is kept in `calls` before its
// reply goes out.
class FakeFileManager : public QDBusVirtualObject {
 public:
  QString introspect(const QString&) const override {
    return QStringLiteral(
        "<interface name=\"org.freedesktop.FileManager1\"><method name=\"ShowItems\">"
        "<arg type=\"as\" direction=\"in\"/><arg type=\"s\" direction=\"in\"/></method></interface>");
  }
  // Returning true claims the message and leaves the reply to this method, hence the explicit
  // send. False hands anything but ShowItems back to Qt as unhandled.
  bool handleMessage(const QDBusMessage& m, const QDBusConnection& c) override {
    if (m.interface() != QStringLiteral("org.freedesktop.FileManager1") ||
        m.member() != QStringLiteral("ShowItems")) {
      return false;
    }
    calls.push_back(m.arguments());
    c.send(m.createReply());
    return true;
  }
  std::vector<QList<QVariant>> calls;
};

// Linux lists children under the thread that started them, so the sum has to run over every task
// of the process. An unreadable task directory gives -1.
int ChildProcesses() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/children");
    int pid;
    while (f >> pid) ++n;
  }
  ::closedir(d);
  return n;
}

// Turns the event loop instead of sleeping, because bus messages and URL handler calls are
// delivered on this thread. Gives up after 5000 ms; the closing done() call still counts a
// condition met in the last turn.
template <class Pred>
bool WaitFor(Pred done) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

TEST(Locate, AsksTheFileManagerOverDBus) {
  ASSERT_NE(qgetenv("DBUS_SESSION_BUS_ADDRESS"), QByteArray()) << "run under dbus-run-session";
  UrlRecorder urls;
  QDesktopServices::setUrlHandler(QStringLiteral("file"), &urls, "Open");

  // Nobody serves the file manager yet: the folder goes to the desktop.
  ShowItemInFileManager(L"/home/u/backup/plan(6月9日).doc");
  ASSERT_TRUE(WaitFor([&] { return !urls.opened.empty(); }));
  EXPECT_EQ(urls.opened[0], QUrl::fromLocalFile(QStringLiteral("/home/u/backup")));

  // A connection under its own name makes the fake a separate peer, so the request really travels
  // through the bus.
  QDBusConnection fmBus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-fm"));
  ASSERT_TRUE(fmBus.isConnected());
  FakeFileManager fm;
  // The object goes up before the service name, so nobody can find the name while its path is
  // still empty.
  ASSERT_TRUE(fmBus.registerVirtualObject(QStringLiteral("/org/freedesktop/FileManager1"), &fm));
  ASSERT_TRUE(fmBus.registerService(QStringLiteral("org.freedesktop.FileManager1")));

  const int children = ChildProcesses();
  ShowItemInFileManager(L"/home/u/backup/plan(6月9日) \"x\".doc");
  ASSERT_TRUE(WaitFor([&] { return !fm.calls.empty(); }));
  ASSERT_EQ(fm.calls[0].size(), 2);
  // Each UTF-8 byte is escaped on its own: 月 becomes %E6%9C%88, a space %20 and a quote %22, while
  // the parentheses stay as they are.
  EXPECT_EQ(fm.calls[0][0].toStringList(),
            QStringList{QStringLiteral("file:///home/u/backup/plan(6%E6%9C%889%E6%97%A5)%20%22x%22.doc")});
  EXPECT_EQ(fm.calls[0][1].toString(), QString());
  QCoreApplication::processEvents();
  // The single entry is the one from the first call, made before the service existed.
  EXPECT_EQ(urls.opened.size(), 1u) << "no fallback when the file manager answers";
  EXPECT_EQ(ChildProcesses(), children) << "no child process";

  fmBus.unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
  QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
  QDBusConnection::disconnectFromBus(QStringLiteral("fake-fm"));
}

}  // namespace
