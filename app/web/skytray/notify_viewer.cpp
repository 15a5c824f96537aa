/*
 * Shows a notice's HTML in a pop-up and, for message type "1", a panel with two links that locate
 * or discard the backed-up file. The HTML view takes no input, and its document answers resource
 * requests with blanks. The form's fields are set after construction: FormShow reads MsgType to
 * arrange the panel, PopupShow loads Content. Both links close the pop-up when their work is done.
 */
#include "app/web/skytray/notify_viewer.h"

#include <QImage>
#include <QMouseEvent>
#include <QPointer>
#include <QScrollBar>

#include "app/web/skytray/backup_files.h"
#include "app/web/skytray/file_icons.h"
#include "app/web/skytray/file_manager.h"
#include "app/web/skytray/message_box.h"
#include "platform/text.h"
#include "platform/wformat.h"

// The address is ignored, so a notice's HTML makes this method open neither file nor link.
QVariant TSafeHtmlDocument::loadResource(int type, const QUrl&) {
  // An empty image keeps the layout's own sizes without a placeholder;
  // style sheets and everything else come back empty.
  if (type == QTextDocument::ImageResource) {
    QImage none(1, 1, QImage::Format_ARGB32);
    none.fill(Qt::transparent);
    return none;
  }
  return QVariant(QString());
}

TSafeHtmlView::TSafeHtmlView(QWidget* parent) : QTextEdit(parent) {
  // Has to come before setUndoRedoEnabled, which acts on the current document. The view owns the
  // document as its parent.
  setDocument(new TSafeHtmlDocument(this));
  setReadOnly(true);
  setTextInteractionFlags(Qt::NoTextInteraction);
  setContextMenuPolicy(Qt::NoContextMenu);
  setFocusPolicy(Qt::NoFocus);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setUndoRedoEnabled(false);
  viewport()->setCursor(Qt::ArrowCursor);
}

void TSafeHtmlView::LoadHtml(const std::wstring& html) {
  QString text = QString::fromStdWString(html);
  // Cut before setHtml to bound the parsing; the limit counts UTF-16 units.
  if (text.size() > kMaxHtmlChars) text.truncate(kMaxHtmlChars);
  setHtml(text);
}

TLinkLabel::TLinkLabel(const QString& caption, QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setText(caption);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::NoFocus);
  QFont f(QStringLiteral("WenQuanYi Zen Hei"));
  f.setPixelSize(14);
  f.setUnderline(true);
  setFont(f);
  QPalette pal = palette();
  pal.setColor(QPalette::WindowText, Qt::blue);
  setPalette(pal);
}

void TLinkLabel::mouseReleaseEvent(QMouseEvent* e) {
  QLabel::mouseReleaseEvent(e);
  // Releasing outside the label cancels the click. OnClick runs last because it may close the
  // pop-up holding this label.
  if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && OnClick) OnClick();
}

TfrmNotify::TfrmNotify(TPopupWnd* owner)
    : TPopupViewer(owner),
      wbInfo(new TSafeHtmlView(this)),
      pnlButtom(new QWidget(this)),
      lbLocate(new TLinkLabel(QStringLiteral("定位文件"), pnlButtom)),
      lbLostIt(new TLinkLabel(QStringLiteral("舍弃文件"), pnlButtom)),
      BackupFolderPath(BackupFolder()) {
  pnlButtom->setAutoFillBackground(true);
  lbLocate->OnClick = [this] { lbLocateClick(); };
  lbLostIt->OnClick = [this] { lbLostItClick(); };
  resize(280, 265);
  // Qt holds back the resize event of a hidden widget until it is shown, so the first layout is
  // done by hand.
  Layout();
}

void TfrmNotify::Layout() {
  const int w = width();
  const int h = height();
  // isVisibleTo also works before the form is on screen, when isVisible would be false. At 280x265
  // a visible panel takes y 233 to 264 and leaves the view 233 pixels.
  const int panel = pnlButtom->isVisibleTo(this) ? 32 : 0;
  pnlButtom->setGeometry(0, h - panel, w, panel);
  wbInfo->setGeometry(0, 0, w, h - panel);
  // Laid out for a 280-pixel form and anchored to its right edge.
  lbLocate->setGeometry(w - (280 - 74), 5, 60, 16);
  // The link keeps 118 pixels from its left side to the form's right edge: x is 162 at width 280
  // and 182 at width 300.
  lbLostIt->setGeometry(w - (280 - 162), 5, 60, 16);
}

void TfrmNotify::resizeEvent(QResizeEvent* e) {
  TPopupViewer::resizeEvent(e);
  Layout();
}

void TfrmNotify::showEvent(QShowEvent* e) {
  TPopupViewer::showEvent(e);
  FormShow();
}

void TfrmNotify::FormShow() {
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::white);
  setPalette(pal);
  setAutoFillBackground(true);
  pnlButtom->setPalette(pal);
  const bool backupNotice = MsgType == L"1";
  pnlButtom->setVisible(backupNotice);
  // Showing or hiding the panel does not resize the form, so no resize event would lay it out
  // again.
  Layout();
  if (TPopupWnd* p = ParentPopup()) p->SetCloseBoxVisible(!backupNotice);
}

void TfrmNotify::PopupShow() {
  wbInfo->LoadHtml(Content);
}

void TfrmNotify::lbLocateClick() {
  ShowItemInFileManager(FileLocal);
  if (TPopupWnd* p = ParentPopup()) p->Close();
}

void TfrmNotify::lbLostItClick() {
  // The box runs its own message loop, in which the pop-up's timer may
  // close and free this form: keep what the answer needs.
  const std::wstring path = FileLocal;
  const std::wstring folder = BackupFolderPath;
  QPointer<TfrmNotify> self(this);
  const std::wstring text = FormatW(L"您确定要舍弃备份出来的文件\"%S\"吗？", WideToUtf8(FileNamePart(path)).c_str());
  // Cancel leaves both the file and the pop-up as they are.
  if (MessageBoxW(text, L"警告", MB_OKCANCEL | MB_ICONWARNING) != IDOK) return;
  // Only a regular file directly inside the backup folder; a failure is
  // not reported.
  DiscardBackupFile(folder, path);
  // Null when the form was freed while the box was open; the discard above has still run, from the
  // copies.
  if (!self) return;
  if (TPopupWnd* p = ParentPopup()) p->Close();
}
