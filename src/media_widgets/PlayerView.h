#pragma once

#include <QColor>
#include <QImage>
#include <QWidget>

namespace quorvi::media {

// Paints the player's current picture, already converted to this widget's size, centred on a
// plain background. As a child it fills its host; as a window it covers the screen.
class PlayerView final : public QWidget {
  Q_OBJECT
 public:
  explicit PlayerView(QWidget* host);  // host == nullptr: a full-screen window
  void setImage(const QImage& image);
  void setBackground(const QColor& color);

 signals:
  void sizeChanged(QSize size);
  void leaveRequested();  // Esc or a double-click on the full-screen window

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  QRect pictureRect() const;  // where the picture is painted; empty without one
  QImage image_;
  QColor background_;
};

}  // namespace quorvi::media
