// The content of a notice pop-up: the notice's HTML, and for a notice about
// a kept backup (type "1") a panel with two links, "定位文件" (show the file
// in the file manager) and "舍弃文件" (discard it after a confirmation).
//
// Notice HTML is outside input (any local program can queue a notice): the
// HTML area is a rich-text view that loads no resources at all (no file:,
// data: or network images, no style sheets), follows no links, offers no
// context menu, takes no focus and shows no scroll bars.
#pragma once

#include <QLabel>
#include <QTextDocument>
#include <QTextEdit>
#include <functional>
#include <string>

#include "app/web/skytray/popup_viewers.h"

// A document that never loads a resource: every image reads as empty.
class TSafeHtmlDocument : public QTextDocument {
 public:
  explicit TSafeHtmlDocument(QObject* parent) : QTextDocument(parent) {}

 protected:
  QVariant loadResource(int type, const QUrl& name) override;
};

class TSafeHtmlView : public QTextEdit {
 public:
  explicit TSafeHtmlView(QWidget* parent);
  // Longer notice texts are cut to this many characters before layout, so
  // a huge notice cannot stall the tray.
  static constexpr int kMaxHtmlChars = 64 * 1024;
  void LoadHtml(const std::wstring& html);
};

// A text link: blue, underlined, hand cursor; a left click runs OnClick.
class TLinkLabel : public QLabel {
 public:
  TLinkLabel(const QString& caption, QWidget* parent);
  std::function<void()> OnClick;

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override;
};

class TfrmNotify : public TPopupViewer {
 public:
  explicit TfrmNotify(TPopupWnd* owner);

  void PopupShow() override;
  void FormShow();
  void lbLocateClick();
  void lbLostItClick();

  TSafeHtmlView* wbInfo;
  QWidget* pnlButtom;
  TLinkLabel* lbLocate;
  TLinkLabel* lbLostIt;

  std::wstring Content;
  std::wstring FileLocal;
  std::wstring MsgType;

  // Where discarding may delete (the backup folder; tests redirect it).
  std::wstring BackupFolderPath;

 protected:
  void showEvent(QShowEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  void Layout();
};
