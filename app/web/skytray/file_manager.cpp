/*
 * Asks the desktop's file manager to select a file, and opens the file's folder instead when there
 * is no session bus or the request fails. The path is checked before either the test call or the
 * desktop call sees it.
 */
#include "app/web/skytray/file_manager.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QFileInfo>
#include <QStringList>
#include <QUrl>

namespace {

class DesktopFileManager : public IFileManagerCall {
 public:
  void ShowItem(const std::wstring& path) override {
    const QString local = QString::fromStdWString(path);
    const QUrl folder = QUrl::fromLocalFile(QFileInfo(local).absolutePath());
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
      QDesktopServices::openUrl(folder);
      return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(local).toString(QUrl::FullyEncoded)} << QString();
    // The call does not block; no answer within 5000 ms counts as an error and leads to the
    // fallback. The lambda holds its own copy of the folder because ShowItem has returned by then.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [folder](QDBusPendingCallWatcher* w) {
      if (w->isError()) QDesktopServices::openUrl(folder);
      // The watcher has no parent and is still emitting its signal here, so it is deleted later
      // from the event loop.
      w->deleteLater();
    });
  }
};

DesktopFileManager g_desktop;
IFileManagerCall* g_call = nullptr;

}  // namespace

void SetFileManagerCallForTest(IFileManagerCall* call) { g_call = call; }

void ShowItemInFileManager(const std::wstring& path) {
  if (path.empty() || path[0] != L'/' || path.find(L'\0') != std::wstring::npos) return;
  (g_call ? g_call : &g_desktop)->ShowItem(path);
}
