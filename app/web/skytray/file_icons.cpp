/*
 * Finds a small icon for a file name and splits names into parts. Icon requests go to a source set
 * for tests or, without one, to the desktop source, which maps the name to a MIME type and the
 * type to a theme icon. The theme is settled once, on the first desktop lookup.
 */
#include "app/web/skytray/file_icons.h"

#include <QDir>
#include <QMimeDatabase>
#include <QMimeType>

namespace {

class DesktopIcons : public IFileIconSource {
 public:
  QIcon SmallIcon(const std::wstring& name) override {
    EnsureTheme();
    QMimeDatabase db;
    const QMimeType type = db.mimeTypeForFile(QString::fromStdWString(name), QMimeDatabase::MatchExtension);
    if (!type.isValid()) return QIcon();
    QIcon icon = QIcon::fromTheme(type.iconName());
    // A theme may lack the exact type's icon yet have one for its broader family.
    if (icon.isNull()) icon = QIcon::fromTheme(type.genericIconName());
    return icon;
  }

 private:
  // Outside a desktop session (a bare X server, the offscreen platform) Qt
  // knows no theme; the icon themes installed on the system still serve.
  static void EnsureTheme() {
    static bool done = false;
    if (done) return;
    // Set before the search, so a system with none of these themes is not searched again on each
    // lookup.
    done = true;
    if (!QIcon::themeName().isEmpty() && QIcon::themeName() != QStringLiteral("hicolor")) return;
    for (const char* theme : {"Adwaita", "breeze", "oxygen", "Tango"}) {
      if (QDir(QStringLiteral("/usr/share/icons/") + QString::fromLatin1(theme)).exists()) {
        QIcon::setThemeName(QString::fromLatin1(theme));
        return;
      }
    }
  }
};

DesktopIcons g_desktop;
IFileIconSource* g_source = nullptr;

}  // namespace

void SetFileIconSourceForTest(IFileIconSource* source) { g_source = source; }

QIcon GetSmallShellIcon(const std::wstring& name) { return (g_source ? g_source : &g_desktop)->SmallIcon(name); }

// "a.tar.gz" gives ".gz", "/a.b/c" gives an empty text, and ".profile" counts as all extension.
std::wstring FileExtension(const std::wstring& name) {
  const size_t dot = name.rfind(L'.');
  if (dot == std::wstring::npos) return std::wstring();
  const size_t slash = name.rfind(L'/');
  if (slash != std::wstring::npos && slash > dot) return std::wstring();
  return name.substr(dot);
}

std::wstring FileNamePart(const std::wstring& path) {
  const size_t slash = path.rfind(L'/');
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}
