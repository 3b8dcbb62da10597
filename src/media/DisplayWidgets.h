#pragma once

#include <QImage>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <functional>

namespace quorvi::media {

// Level meter that fills the widget it is attached to and follows its size: a bar graph
// (dB scale, peak mark) or an analog needle that swings in proportion to the amplitude, with
// full scale at +3 VU, so 0 VU is 3 dB below full scale.
class VuMeterWidget final : public QWidget {
  Q_OBJECT
 public:
  enum class Style { Bargraph, Analog };
  VuMeterWidget(QWidget* target, std::function<float()> level, Style style = Style::Bargraph);
  Style style() const { return style_; }
  void setStyle(Style style);
  float shownLevel() const { return style_ == Style::Analog ? needle_ : shown_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent*) override;

 private:
  void tick();
  void paintBargraph(QPainter& p);
  void paintAnalog(QPainter& p);
  std::function<float()> level_;
  Style style_;
  QTimer timer_;
  float shown_ = 0.f, peak_ = 0.f, needle_ = 0.f;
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
