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
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  void tick();
  void paintBargraph(QPainter& p);
  void paintAnalog(QPainter& p);
  static int litSegments(float level);  // of the bar graph's 24
  // What the last paint showed: lit segments and peak mark, or the needle's step.
  struct Shown {
    int lit = -2, peak = -2, needle = -2;
    bool operator==(const Shown&) const = default;
  };
  std::function<float()> level_;
  Style style_;
  Shown drawn_;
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

// Where a picture of this size sits, centred in box.
QRect centredRect(const QRect& box, QSize image);
// Paints the dirty part of a picture centred on a filled background.
void paintCentred(QWidget* w, const QRect& dirty, const QImage& image, const QColor& background);
// Asks for the repaint a new picture needs: its own rectangle when the size stayed.
void updatePicture(QWidget* w, QSize before, QSize after);

}  // namespace quorvi::media
