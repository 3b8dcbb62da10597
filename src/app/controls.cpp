#include "app/controls.h"

#include <QGridLayout>
#include <QSignalBlocker>

namespace quorvi {

RadioGroup::RadioGroup(const QString& caption, const QStringList& items, int columns,
                       QWidget* parent)
    : QGroupBox(caption, parent) {
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(6, 4, 6, 4);
  for (int i = 0; i < items.size(); ++i) {
    auto* b = new QRadioButton(items[i], this);
    // Exclusivity is ours, so "no item selected" stays possible.
    b->setAutoExclusive(false);
    buttons_.append(b);
    grid->addWidget(b, i / columns, i % columns);
    connect(b, &QRadioButton::clicked, this, [this, i] {
      if (index_ == i) {
        const QSignalBlocker block(buttons_[i]);
        buttons_[i]->setChecked(true);  // clicking the selected item changes nothing
        return;
      }
      setItemIndex(i);
    });
  }
}

void RadioGroup::setItemIndex(int index) {
  if (index < -1 || index >= buttons_.size()) index = -1;
  for (int i = 0; i < buttons_.size(); ++i) {
    const QSignalBlocker block(buttons_[i]);
    buttons_[i]->setChecked(i == index);
  }
  if (index == index_) return;
  index_ = index;
  emit changed();
}

QString RadioGroup::itemText(int index) const {
  if (index < 0 || index >= buttons_.size()) return {};
  return buttons_[index]->text();
}

}  // namespace quorvi
