#pragma once

#include <QMessageBox>
#include <QString>
#include <functional>

class QWidget;

namespace quorvi {

// Every message the program shows goes through here, so tests can read them instead of
// facing a modal box.
struct ShownMessage {
  QString title;
  QString text;
  QMessageBox::Icon icon;
};
using MessageSink = std::function<void(const ShownMessage&)>;
void setMessageSink(MessageSink sink);  // empty: real modal boxes
// Hands the message to the sink when one is set; false when the caller must show it.
bool showThroughSink(const ShownMessage& message);

// The standard error box: the error's own text and an OK button.
void showError(QWidget* parent, const QString& text);
// A system message: a fixed text, an OK button.
void showMessage(QWidget* parent, const QString& text, const QString& title = {},
                 QMessageBox::Icon icon = QMessageBox::Information);

// Runs a handler; an error it raises ends it and is shown in the standard error box, so no
// exception ever reaches Qt's event loop.
void guarded(QWidget* parent, const std::function<void()>& handler);

}  // namespace quorvi
