#pragma once

#include <QEvent>
#include <QObject>
#include <QPaintEvent>
#include <QRect>
#include <QWidget>

// Counts the paints a widget gets and the area they cover.
class PaintCounter : public QObject {
 public:
  explicit PaintCounter(QWidget* w) { w->installEventFilter(this); }
  int paints = 0;
  QRect covered;
  void reset() {
    paints = 0;
    covered = {};
  }

 protected:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) {
      ++paints;
      covered |= static_cast<QPaintEvent*>(e)->rect();
    }
    return false;
  }
};
