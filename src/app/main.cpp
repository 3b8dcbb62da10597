// Program entry: style, data module, main window, folder chooser, message loop.
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QScreen>
#include <QSocketNotifier>
#include <csignal>

#include "app/TFrmPrincipal.h"
#include "app/style.h"
#include "core/tdm.h"

namespace {

int signalPipe[2] = {-1, -1};

void onTerminate(int) {
  const char byte = 1;
  [[maybe_unused]] const auto n = ::write(signalPipe[1], &byte, 1);
}

// SIGTERM / SIGINT close the window like the close box does, so a running recording ends with
// its last segment finalised and cataloged instead of cut off.
void closeOnTerminate(quorvi::TFrmPrincipal* window) {
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0) return;
  auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, window);
  QObject::connect(notifier, &QSocketNotifier::activated, window, [window] {
    char byte;
    [[maybe_unused]] const auto n = ::read(signalPipe[0], &byte, 1);
    window->closeForShutdown();
  });
  struct sigaction action {};
  action.sa_handler = onTerminate;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

}  // namespace

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Quorvi"));
  quorvi::applyStyle(app, quorvi::kStyleName);
  quorvi::TDM DM;
  quorvi::TFrmPrincipal FrmPrincipal(&DM);
  closeOnTerminate(&FrmPrincipal);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect frame = FrmPrincipal.frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    FrmPrincipal.move(frame.topLeft());
  }
  FrmPrincipal.show();
  return app.exec();
}
