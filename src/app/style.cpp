/*
 * Loads a stylesheet from the program's Qt resources and applies it over the Fusion style with a
 * fixed dark palette. initResources registers the resources once, and applyStyle calls it before
 * opening ":/styles/<name>.qss". When the file cannot be opened, the error goes through the
 * message sink or a Close box, and the style, palette and sheet are left unchanged.
 */
#include "app/style.h"

#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QPalette>
#include <QStyleFactory>

#include "app/messages.h"

// The resources live in a static library: register them before the first lookup.
static void registerResources() { Q_INIT_RESOURCE(quorvi); }

namespace quorvi {

void initResources() {
  // The comma expression runs the registration once: C++ initialises a function-local static only
  // on the first call, even with concurrent callers.
  static const bool done = (registerResources(), true);
  Q_UNUSED(done);
}

bool applyStyle(QApplication& app, const QString& name) {
  initResources();
  QFile sheet(QStringLiteral(":/styles/") + name + QStringLiteral(".qss"));
  // Returning here leaves the application's style, palette and sheet exactly as they were.
  if (!sheet.open(QIODevice::ReadOnly)) {
    const QString text = QStringLiteral("Style '%1' not found").arg(name);
    // Before any window exists: the box has a Close button rather than OK.
    if (!showThroughSink({QApplication::applicationName(), text, QMessageBox::Critical})) {
      QMessageBox box(QMessageBox::Critical, QApplication::applicationName(), text,
                      QMessageBox::Close);
      box.exec();
    }
    return false;
  }
  // The style comes first because QApplication::setStyle resets the palette to the style's own,
  // which would discard a palette set earlier.
  app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  QPalette p;
  p.setColor(QPalette::Window, QColor(0x2e, 0x32, 0x36));
  p.setColor(QPalette::WindowText, QColor(0xd8, 0xdd, 0xe2));
  p.setColor(QPalette::Base, QColor(0x1f, 0x22, 0x25));
  p.setColor(QPalette::AlternateBase, QColor(0x26, 0x2a, 0x2e));
  p.setColor(QPalette::Text, QColor(0xe6, 0xe9, 0xec));
  p.setColor(QPalette::Button, QColor(0x47, 0x4d, 0x53));
  p.setColor(QPalette::ButtonText, QColor(0xe6, 0xe9, 0xec));
  p.setColor(QPalette::Highlight, QColor(0x4f, 0x6f, 0x8f));
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::ToolTipBase, QColor(0x2e, 0x32, 0x36));
  p.setColor(QPalette::ToolTipText, QColor(0xe6, 0xe9, 0xec));
  app.setPalette(p);
  // The sheet goes last, over the palette, and holds the whole file read as UTF-8.
  app.setStyleSheet(QString::fromUtf8(sheet.readAll()));
  return true;
}

}  // namespace quorvi
