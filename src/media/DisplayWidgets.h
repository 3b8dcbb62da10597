#pragma once

#include <QImage>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <functional>

namespace quorvi::media {

// Bar-graph level meter that fills the widget it is attached to and follows its size.
class VuMeterWidget final : public QWidget {
  Q_OBJECT
 public:
  VuMeterWidget(QWidget* target, std::function<float()> level);
  float shownLevel() const { return shown_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent*) override;

 private:
  void tick();
  std::function<float()> level_;
  QTimer timer_;
  float shown_ = 0.f, peak_ = 0.f;
  int peakAge_ = 0;
};

// The live picture on the whole screen; paints whatever image it is handed.
class FullScreenView final : public QWidget {
  Q_OBJECT
 public:
  FullScreenView();
  void setImage(const QImage& image);

 signals:
  void boxChanged();

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  QImage image_;
};

// Draws an image centred on a filled background.
void paintCentred(QWidget* w, const QImage& image, const QColor& background);

}  // namespace quorvi::media
