#include "app/messages.h"

#include <QApplication>
#include <exception>

#include "core/error.h"

namespace quorvi {

namespace {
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

void showMessage(QWidget* parent, const QString& text, const QString& title,
                 QMessageBox::Icon icon) {
  const QString caption = title.isEmpty() ? QApplication::applicationName() : title;
  if (showThroughSink({caption, text, icon})) return;
  QMessageBox box(icon, caption, text, QMessageBox::Ok, parent);
  box.exec();
}

void showError(QWidget* parent, const QString& text) {
  showMessage(parent, text, {}, QMessageBox::Critical);
}

void guarded(QWidget* parent, const std::function<void()>& handler) {
  try {
    handler();
  } catch (const Error& e) {
    showError(parent, e.message());
  } catch (const std::exception& e) {
    showError(parent, QString::fromLocal8Bit(e.what()));
  } catch (...) {
    showError(parent, QStringLiteral("Erro desconhecido"));
  }
}

}  // namespace quorvi
