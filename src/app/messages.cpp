/*
 * Routes the program's messages and Yes/No questions either to a replaceable sink or to real Qt
 * modal boxes. The process-wide sink is a function-local static that setMessageSink replaces, and
 * when it is empty showThroughSink reports false so the caller opens a box itself. Dialogs::show
 * tries its own sink, then the process-wide one, then a QMessageBox. The free functions use a
 * default-constructed Dialogs, so they reach only the process-wide sink.
 */
#include "app/messages.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <exception>

#include "core/error.h"
#include "core/errortext.h"

namespace quorvi {

namespace {
// Constructed on first call, so it exists whenever setMessageSink or showThroughSink first runs.
MessageSink& sink() {
  static MessageSink s;
  return s;
}
}  // namespace

void setMessageSink(MessageSink s) { sink() = std::move(s); }

bool showThroughSink(const ShownMessage& message) {
  if (!sink()) return false;
  sink()(message);
  return true;
}

void Dialogs::show(QWidget* parent, const QString& given, const QString& title,
                   QMessageBox::Icon icon) const {
  // A box always says something: an error without words is a fault of its own.
  // What the system says in English is shown in Portuguese; its own words go to the log.
  const QString text = given.trimmed().isEmpty() ? QStringLiteral("Ocorreu um erro sem descrição.")
                                                 : operatorErrorText(given);
  // Logs only when the shown text differs from a non-blank original; an empty or all-space message
  // is replaced by the fixed text without a log line.
  if (text != given && !given.trimmed().isEmpty()) qWarning("%s", qPrintable(given));
  const QString caption = title.isEmpty() ? QApplication::applicationName() : title;
  // A window's own sink wins outright: the process-wide sink is not consulted.
  if (sink) {
    sink({caption, text, icon});
    return;
  }
  if (showThroughSink({caption, text, icon})) return;
  QMessageBox box(icon, caption, text, QMessageBox::Ok, parent);
  box.exec();
}

bool Dialogs::ask(QWidget* parent, const QString& title, const QString& question) const {
  // Questions never reach the process-wide sink; without confirm a real box opens, and any answer
  // but Yes gives false.
  if (confirm) return confirm({title, question, QMessageBox::Question});
  return QMessageBox::question(parent, title, question) == QMessageBox::Yes;
}

// The first matching catch clause wins, so an Error shows its own message before the generic
// what() clause is tried.
void Dialogs::guarded(QWidget* parent, const std::function<void()>& handler) const {
  try {
    handler();
  } catch (const Error& e) {
    show(parent, e.message(), {}, QMessageBox::Critical);
  } catch (const std::exception& e) {
    show(parent, QString::fromLocal8Bit(e.what()), {}, QMessageBox::Critical);
  } catch (...) {
    show(parent, QStringLiteral("Erro desconhecido"), {}, QMessageBox::Critical);
  }
}

void showMessage(QWidget* parent, const QString& text, const QString& title,
                 QMessageBox::Icon icon) {
  Dialogs{}.show(parent, text, title, icon);
}

void showError(QWidget* parent, const QString& text) {
  Dialogs{}.show(parent, text, {}, QMessageBox::Critical);
}

void guarded(QWidget* parent, const std::function<void()>& handler) {
  Dialogs{}.guarded(parent, handler);
}

bool useQtPortuguese(QCoreApplication& app) {
  // "qt" gathers qtbase and qtmultimedia; owned by the application, as long as it lives.
  auto* texts = new QTranslator(&app);
  // Looks for a file built from "qt", "_" and the pt_BR locale in Qt's translations folder; on
  // failure the translator is deleted at once rather than left as an unused child of the
  // application.
  if (!texts->load(QLocale(QLocale::Portuguese, QLocale::Brazil), QStringLiteral("qt"),
                   QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    delete texts;
    return false;
  }
  return QCoreApplication::installTranslator(texts);
}

}  // namespace quorvi
