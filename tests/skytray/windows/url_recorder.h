// Takes the desktop's URL openings in tests (QDesktopServices::setUrlHandler).
#pragma once

#include <QObject>
#include <QUrl>
#include <vector>

class UrlRecorder : public QObject {
  Q_OBJECT
 public:
  std::vector<QUrl> opened;
  Q_INVOKABLE void Open(const QUrl& url) { opened.push_back(url); }
};
