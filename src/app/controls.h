#pragma once

#include <QButtonGroup>
#include <QFont>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QList>
#include <QMap>
#include <QRadioButton>
#include <QSlider>
#include <QStaticText>
#include <QStringList>

namespace quorvi {

// A captioned group of radio items with an index (-1 = nothing selected). changed() fires
// whenever the index changes, by the user or from code; setting the same index fires nothing.
class RadioGroup : public QGroupBox {
  Q_OBJECT
  // A form sets these: how many items make a row, then the items.
  Q_PROPERTY(int columns READ columns WRITE setColumns)
  Q_PROPERTY(QStringList items READ items WRITE setItems)
 public:
  explicit RadioGroup(QWidget* parent = nullptr);

  int columns() const { return columns_; }
  void setColumns(int columns);
  QStringList items() const;
  void setItems(const QStringList& items);

  int ItemIndex() const { return index_; }
  void setItemIndex(int index);
  QString itemText(int index) const;
  int count() const { return buttons_.size(); }
  QRadioButton* button(int index) const { return buttons_.value(index); }

 signals:
  void changed();

 private:
  void place();
  QGridLayout* grid_;
  QList<QRadioButton*> buttons_;
  int columns_ = 1;
  int index_ = -1;
};

// A label whose text changes with every frame (a running counter), painted as a QLabel paints
// it. It paints its own background, so a new text repaints only the label and not every widget
// under it, and lays its text out once per change rather than on every paint.
class CounterLabel : public QLabel {
  Q_OBJECT
 public:
  explicit CounterLabel(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QStaticText laidOut_;
  QFont laidOutFont_;
};

// A horizontal track bar that also shows a selected stretch (SelStart..SelEnd).
class TrackBar : public QSlider {
  Q_OBJECT
 public:
  explicit TrackBar(QWidget* parent = nullptr);
  int SelStart() const { return selStart_; }
  int SelEnd() const { return selEnd_; }
  void setSelStart(int value);
  void setSelEnd(int value);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int selStart_ = 0, selEnd_ = 0;
};

// The program's sans font (DejaVu Sans stands in for the Windows fonts) at a pixel size.
inline QFont uiFont(int pixels, bool bold) {
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setPixelSize(pixels);
  font.setBold(bold);
  return font;
}

// Sizes the widgets a form marks with the property fitText to their text (captions whose size
// follows the font and the style sheet).
void fitText(QWidget* root);

// Brazilian dates and times under root, whatever the system's language: children inherit the
// locale, but windows of their own do not, and a date picker takes its format from the system's
// locale, not from its own.
void useDisplayFormats(QWidget* root);

// Puts widget where a form keeps a plain placeholder for it (a widget that needs more than a
// parent to be made): the placeholder's name, geometry and place among its siblings. The
// placeholder is deleted.
void takePlace(QWidget* placeholder, QWidget* widget);

}  // namespace quorvi

namespace quorvi {

// A line under the banner for conditions that last (a catalog that refuses rows, ...): each
// source sets or clears its own text, and the line shows until every source has cleared. It
// never asks for a click, so a failure that repeats every segment is shown once.
class StatusLine : public QLabel {
  Q_OBJECT
 public:
  explicit StatusLine(QWidget* parent = nullptr);
  void set(const QString& source, const QString& text);  // an empty text clears that source
  QString sourceText(const QString& source) const { return texts_.value(source); }
  QString fullText() const { return full_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void fit();
  QMap<QString, QString> texts_;
  QString full_;
};

}  // namespace quorvi
