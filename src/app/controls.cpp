/*
 * Small widgets and form helpers. RadioGroup keeps its own selected index over non-exclusive radio
 * buttons laid out in rows of columns_, and emits changed() only when that index moves.
 * CounterLabel paints its own background and a cached QStaticText, and hands any case it cannot
 * place to QLabel. TrackBar draws a selected stretch under its groove, and StatusLine joins
 * per-source texts into one line that is cut at a word. fitText, useDisplayFormats and takePlace
 * act on a form's widget tree after it is built.
 */
#include "app/controls.h"

#include <QDateEdit>
#include <QGridLayout>
#include <QPaintEvent>
#include <QPainter>
#include <QSignalBlocker>
#include <QStyle>
#include <QStyleOption>
#include <QStyleOptionSlider>

#include "core/formats.h"

namespace quorvi {

// grid_ is this group box's own layout; the margins are in pixels.
RadioGroup::RadioGroup(QWidget* parent) : QGroupBox(parent), grid_(new QGridLayout(this)) {
  grid_->setContentsMargins(6, 4, 6, 4);
}

void RadioGroup::setColumns(int columns) {
  // Clamped to at least 1 so place() never divides by zero; place() re-lays the existing buttons,
  // so columns and items can be set in either order.
  columns_ = qMax(1, columns);
  place();
}

QStringList RadioGroup::items() const {
  QStringList texts;
  for (const QRadioButton* b : buttons_) texts.append(b->text());
  return texts;
}

void RadioGroup::setItems(const QStringList& items) {
  // The old buttons are deleted along with their clicked connections, and the index goes back to
  // -1 without emitting changed().
  qDeleteAll(buttons_);
  buttons_.clear();
  index_ = -1;
  for (int i = 0; i < items.size(); ++i) {
    auto* b = new QRadioButton(items[i], this);
    // Exclusivity is ours, so "no item selected" stays possible.
    b->setAutoExclusive(false);
    buttons_.append(b);
    // Each lambda captures its item's position i. Because auto-exclusive is off, a click on the
    // current item would otherwise uncheck it.
    connect(b, &QRadioButton::clicked, this, [this, i] {
      if (index_ == i) {
        // Blocked so that re-checking the button emits no toggled signal.
        const QSignalBlocker block(buttons_[i]);
        buttons_[i]->setChecked(true);  // clicking the selected item changes nothing
        return;
      }
      setItemIndex(i);
    });
  }
  place();
}

void RadioGroup::place() {
  // Rows are filled first. With 3 columns, item 4 goes to row 4/3 = 1, column 4%3 = 1. Each button
  // is removed before it is added, so a change of columns does not place it twice.
  for (int i = 0; i < buttons_.size(); ++i) {
    grid_->removeWidget(buttons_[i]);
    grid_->addWidget(buttons_[i], i / columns_, i % columns_);
  }
}

void RadioGroup::setItemIndex(int index) {
  // An out-of-range value, such as 5 with three items, becomes -1 and clears every button.
  if (index < -1 || index >= buttons_.size()) index = -1;
  for (int i = 0; i < buttons_.size(); ++i) {
    // The checks are synced even when the index does not change, so a button the user toggled is
    // set back to match index_.
    const QSignalBlocker block(buttons_[i]);
    buttons_[i]->setChecked(i == index);
  }
  // index_ is updated before the emit, so handlers read the new value.
  if (index == index_) return;
  index_ = index;
  emit changed();
}

QString RadioGroup::itemText(int index) const {
  // Out-of-range indexes, including -1, give an empty string.
  if (index < 0 || index >= buttons_.size()) return {};
  return buttons_[index]->text();
}

void fitText(QWidget* root) {
  // findChildren searches recursively, so nested widgets that carry the property are sized too.
  for (QWidget* w : root->findChildren<QWidget*>())
    if (w->property("fitText").toBool()) w->adjustSize();
}

void useDisplayFormats(QWidget* root) {
  // The locale set on root reaches the children that inherit it; each date picker's display format
  // is then set explicitly from that locale.
  root->setLocale(displayLocale());
  for (QDateEdit* picker : root->findChildren<QDateEdit*>())
    picker->setDisplayFormat(displayLocale().dateFormat(QLocale::ShortFormat));
}

void takePlace(QWidget* placeholder, QWidget* widget) {
  widget->setParent(placeholder->parentWidget());
  widget->setObjectName(placeholder->objectName());
  widget->setGeometry(placeholder->geometry());
  // stackUnder needs the placeholder alive, which is why it is deleted only afterwards.
  widget->stackUnder(placeholder);
  delete placeholder;
}

TrackBar::TrackBar(QWidget* parent) : QSlider(Qt::Horizontal, parent) {
  // A range of 1..1 gives a one-position bar until a caller widens it.
  setRange(1, 1);
  setPageStep(1);
  setValue(1);
}

void TrackBar::setSelStart(int value) {
  // Neither setter checks start against end; paintEvent draws nothing unless end is greater than
  // start.
  selStart_ = value;
  update();
}

void TrackBar::setSelEnd(int value) {
  selEnd_ = value;
  update();
}

CounterLabel::CounterLabel(QWidget* parent) : QLabel(parent) {
  // This attribute tells Qt the label covers its whole rectangle, so paintEvent has to fill its
  // own background, as its first lines do.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void CounterLabel::paintEvent(QPaintEvent* event) {
  QPainter p(this);
  // The background the window would have painted under it: palette, then the style sheet's.
  p.fillRect(event->rect(), palette().brush(backgroundRole()));
  QStyleOption option;
  option.initFrom(this);
  style()->drawPrimitive(QStyle::PE_Widget, &option, &p, this);
  // Rich text, word wrap, frames and indents are QLabel's own business.
  if (textFormat() == Qt::RichText || Qt::mightBeRichText(text()) || wordWrap() ||
      frameWidth() > 0 || indent() > 0 || text().isEmpty()) {
    // The painter is ended before QLabel::paintEvent opens its own painter on the same widget.
    p.end();
    QLabel::paintEvent(event);
    return;
  }
  // The text is laid out again only when the text or the font changed; otherwise the cached layout
  // is reused on every paint.
  if (laidOut_.text() != text() || laidOutFont_ != font()) {
    laidOut_.setTextFormat(Qt::PlainText);
    laidOut_.setText(text());
    laidOut_.prepare(QTransform(), font());
    laidOutFont_ = font();
  }
  // Where QLabel puts one line of text in its contents.
  const QRect box = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
  // visualAlignment turns leading and trailing into left and right for the layout direction.
  const Qt::Alignment align = QStyle::visualAlignment(layoutDirection(), alignment());
  const QSizeF size = laidOut_.size();
  // With box x 0, width 100 and text width 40: AlignRight gives x = 60, AlignHCenter gives x = 30,
  // and anything else stays at 0.
  qreal x = box.x(), y = box.y();
  if (align & Qt::AlignRight)
    x = box.x() + box.width() - size.width();
  else if (align & Qt::AlignHCenter)
    x = box.x() + (box.width() - size.width()) / 2;
  if (align & Qt::AlignBottom)
    y = box.y() + box.height() - size.height();
  else if (align & Qt::AlignVCenter)
    y = box.y() + (box.height() - size.height()) / 2;
  p.setFont(font());
  p.setPen(palette().color(isEnabled() ? QPalette::Normal : QPalette::Disabled, foregroundRole()));
  p.drawStaticText(QPointF(x, y), laidOut_);
}

void TrackBar::paintEvent(QPaintEvent* event) {
  QSlider::paintEvent(event);
  // This also keeps the division in x() from dividing by zero when the range holds a single value.
  if (selEnd_ <= selStart_ || maximum() <= minimum()) return;
  QStyleOptionSlider option;
  initStyleOption(&option);
  const QRect groove =
      style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, this);
  auto x = [&](int v) {
    // This maps a value linearly onto the groove. With range 0..100, groove left 10 and width 200,
    // the value 25 lands at 10 + 50 = 60.
    return groove.left() + int(double(v - minimum()) / (maximum() - minimum()) * groove.width());
  };
  QPainter painter(this);
  // The band runs from 2 px below the groove down to the widget's bottom edge.
  painter.fillRect(
      QRect(QPoint(x(selStart_), groove.bottom() + 2), QPoint(x(selEnd_), height() - 1)),
      QColor(0, 200, 255));
}

}  // namespace quorvi

namespace quorvi {

StatusLine::StatusLine(QWidget* parent) : QLabel(parent) {
  setObjectName(QStringLiteral("lblstatus"));
  setStyleSheet(QStringLiteral(
      "background-color: #8b1a1a; color: white; padding-left: 6px; padding-right: 6px;"));
  setFont(uiFont(11, true));
  // It stays hidden until set() stores a first text.
  hide();
}

void StatusLine::set(const QString& source, const QString& text) {
  // The map keeps its sources in key order, so the joined line is ordered by source name rather
  // than by arrival.
  if (text.isEmpty())
    texts_.remove(source);
  else
    texts_.insert(source, text);
  const QStringList lines = texts_.values();
  full_ = lines.join(QStringLiteral("  •  "));
  setToolTip(lines.join(u'\n'));
  fit();
  // The line is visible only while at least one source has text.
  setVisible(!lines.isEmpty());
}

void StatusLine::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  // The cut depends on the width, so the text is refitted on each resize.
  fit();
}

// Too long for the line: cut after a whole word (a cut word can read as another one), the whole
// text in the tooltip.
void StatusLine::fit() {
  const QFontMetrics metrics = fontMetrics();
  // The two 6 px paddings set in the constructor add up to the 12 px taken off.
  const int width = contentsRect().width() - 12;
  if (metrics.horizontalAdvance(full_) <= width) {
    QLabel::setText(full_);
    return;
  }
  const QString more = QStringLiteral(" …");
  QString shown;
  // The loop walks every space, and the head before it is tested with " …" appended. It stops at
  // the first head that no longer fits. Heads ending in the "•" separator are skipped, so the line
  // never ends on a bare separator.
  for (qsizetype space = full_.indexOf(u' '); space > 0; space = full_.indexOf(u' ', space + 1)) {
    const QString head = full_.left(space).trimmed();
    if (metrics.horizontalAdvance(head + more) > width) break;
    if (!head.endsWith(u'•')) shown = head;
  }
  // When no word boundary fits, for example because the first word alone is too wide, Qt's
  // character-level eliding is used.
  QLabel::setText(shown.isEmpty() ? metrics.elidedText(full_, Qt::ElideRight, width)
                                  : shown + more);
}

}  // namespace quorvi
