// The data module TdmMain: the image lists that the tray's forms draw from.
// The artwork is drawn at start with QPainter (no image files):
//   ilProj      4 images 16x16: 0 running download (or no direction),
//               1 running upload, 2 stopped without finishing, 3 finished
//   ilCloseBtn  3 images 42x17: a pop-up's close box, normal, hot, pressed
//   ilTray      8 images 16x16: image 0 the idle tray icon, 0..7 the frames
//               of the animation while transfers run
// Needs a running QGuiApplication. GUI thread only.
#pragma once

#include <QIcon>
#include <QPixmap>
#include <vector>

class QPainter;

class TImageList {
 public:
  TImageList(int width, int height) : Width(width), Height(height) {}
  int Count() const { return static_cast<int>(m_images.size()); }
  // Adds an image, scaled to the list's size when it differs; answers its index.
  int Add(const QPixmap& image);
  int AddIcon(const QIcon& icon);  // -1 when the icon gives no image
  const QPixmap& Image(int index) const;  // an empty pixmap out of range
  // Draws image `index` with its top left at (x, y); nothing out of range.
  void Draw(QPainter& canvas, int x, int y, int index) const;

  const int Width;
  const int Height;

 private:
  std::vector<QPixmap> m_images;
};

class TdmMain {
 public:
  TdmMain();
  TdmMain(const TdmMain&) = delete;
  TdmMain& operator=(const TdmMain&) = delete;

  TImageList ilProj{16, 16};
  TImageList ilCloseBtn{42, 17};
  TImageList ilTray{16, 16};
};

// The one data module, made on first use; FreeDmMain frees it (program end).
TdmMain& DmMain();
void FreeDmMain();
