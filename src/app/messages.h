#pragma once

#include <QMessageBox>
#include <QString>
#include <functional>

class QCoreApplication;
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
// A Yes/No question; true for Yes.
using Confirmation = std::function<bool(const ShownMessage& question)>;
void setMessageSink(MessageSink sink);  // empty: real modal boxes
// Hands the message to the sink when one is set; false when the caller must show it.
bool showThroughSink(const ShownMessage& message);

// Qt's own texts (file dialogs, Yes and No, Cancel) in Brazilian Portuguese, from Qt's
// translations (package qt6-translations-l10n); false when they are not installed, and those
// texts stay in English.
bool useQtPortuguese(QCoreApplication& app);

// Where one window's messages and questions go. A window gets its own (a test's); what it
// leaves empty goes to the process-wide sink, and from there to real boxes.
struct Dialogs {
  MessageSink sink;
  Confirmation confirm;

  void show(QWidget* parent, const QString& text, const QString& title = {},
            QMessageBox::Icon icon = QMessageBox::Information) const;
  bool ask(QWidget* parent, const QString& title, const QString& question) const;
  // Runs a handler; an error it raises ends it and is shown in the standard error box, so no
  // exception ever reaches Qt's event loop.
  void guarded(QWidget* parent, const std::function<void()>& handler) const;
};

// The same through the process-wide sink, for what belongs to no window.
// The standard error box: the error's own text and an OK button.
void showError(QWidget* parent, const QString& text);
// A system message: a fixed text, an OK button.
void showMessage(QWidget* parent, const QString& text, const QString& title = {},
                 QMessageBox::Icon icon = QMessageBox::Information);
void guarded(QWidget* parent, const std::function<void()>& handler);

}  // namespace quorvi
