// quorvi-web: the archive in a browser, a program of its own beside the recorders.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "core/error.h"
#include "core/opslog.h"
#include "core/places.h"
#include "station/report.h"
#include "web/accounts.h"
#include "web/reports.h"
#include "web/webservice.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

// The folder of the running binary, read from the Linux /proc link.
QString executableDir() {
  return QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget()).absolutePath();
}

void printHelp(const quorvi::Places& places) {
  const QString text =
      QStringLiteral(
          "Uso: quorvi-web [--pasta PASTA] [--porta N] [--endereco ENDERECO]\n"
          "     quorvi-web [--pasta PASTA] --criar-admin NOME   (a senha vem da entrada "
          "padrão)\n"
          "O arquivo de gravações no navegador: estações, dias, linha do tempo, reprodução de\n"
          "qualquer momento, ao vivo, exportação com manifesto SHA-256, alarmes, relatório e\n"
          "registro de operações, com contas e papéis por estação.\n\n"
          "Opções:\n"
          "  --pasta PASTA        a pasta de uma instância do gravador (system.ini, data.db)\n"
          "  --porta N            porta (padrão: [WEB] porta, ou 8090)\n"
          "  --endereco ENDERECO  endereço de escuta (padrão: [WEB] endereco, ou 127.0.0.1)\n"
          "  --criar-admin NOME   cria um administrador de todas as estações e sai\n"
          "  -h, --help           mostra esta ajuda e sai\n"
          "  -v, --version        mostra a versão e sai\n\n"
          "Arquivos:\n"
          "  configuração     %1\n"
          "  catálogo         %2\n")
          .arg(QDir::toNativeSeparators(places.settingsDir + QStringLiteral("system.ini")),
               QDir::toNativeSeparators(QFileInfo(places.databasePath).absoluteFilePath()));
  std::fputs(text.toLocal8Bit().constData(), stdout);
}

// main returns this value, so errors exit with 1 and usage errors with 2.
int fail(const QString& message, int code = 1) {
  std::fprintf(stderr, "quorvi-web: %s\n", message.toLocal8Bit().constData());
  return code;
}

// A line of standard input; typed without echo when it is a terminal.
std::string readSecret(const char* prompt) {
  // Echo is switched off only on a terminal and restored after the line is read. At end of input
  // the line is empty. A trailing '\r' is stripped.
  const bool tty = ::isatty(STDIN_FILENO);
  termios saved{};
  if (tty) {
    std::fputs(prompt, stderr);
    ::tcgetattr(STDIN_FILENO, &saved);
    termios quiet = saved;
    quiet.c_lflag &= ~tcflag_t(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::string line;
  std::getline(std::cin, line);
  if (tty) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    std::fputs("\n", stderr);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

// Options are read in order. --pasta replaces the places found from the binary's folder. --version
// exits at once where it appears. Help is printed only after every option is read, so it shows the
// paths of a --pasta given after it.
int main(int argc, char* argv[]) {
  quorvi::Places places = quorvi::resolvePlaces(executableDir());
  QString port, address, newAdmin;
  bool help = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Consumes the next argument. When it is missing the process exits with 2 right away.
    auto value = [&](const char* option) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "quorvi-web: %s precisa de um valor.\n", option);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--pasta")
      places = quorvi::instancePlaces(QFile::decodeName(value("--pasta")));
    else if (a == "--porta")
      port = QString::fromLocal8Bit(value("--porta"));
    else if (a == "--endereco")
      address = QString::fromLocal8Bit(value("--endereco"));
    else if (a == "--criar-admin")
      newAdmin = QString::fromLocal8Bit(value("--criar-admin"));
    else if (a == "--help" || a == "-h")
      help = true;
    else if (a == "--version" || a == "-v") {
      std::printf("quorvi-web %s\n", QUORVI_VERSION);
      return 0;
    } else {
      std::fprintf(stderr, "quorvi-web: opção desconhecida: %s\nUse 'quorvi-web --help'.\n",
                   argv[i]);
      return 2;
    }
  }
  if (help) {
    printHelp(places);
    return 0;
  }

  // The encoders' chatter (one line per stream and per export) stays out of the journal.
  av_log_set_level(AV_LOG_ERROR);
  // The burned-in time of exports is drawn with Qt's fonts: a display-less platform serves.
  // Making an account draws nothing.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Qt sees only the program's name; the options were parsed above.
  int qtArgc = 1;
  std::unique_ptr<QCoreApplication> app;
  if (newAdmin.isEmpty())
    app = std::make_unique<QGuiApplication>(qtArgc, argv);
  else
    app = std::make_unique<QCoreApplication>(qtArgc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("quorvi-web"));
  QCoreApplication::setApplicationVersion(QStringLiteral(QUORVI_VERSION));

  // The report's PDF is the station's own drawing, made without a window.
  quorvi::web::setPdfReportWriter(&quorvi::writeReportPdf);

  quorvi::web::WebSettings settings;
  try {
    settings = quorvi::web::readWebSettings(places);
  } catch (const quorvi::Error& e) {
    return fail(e.message());
  }
  // Port 0 passes here, though [WEB] porta must be 1 or more. The port printed below is the one
  // bind returns.
  if (!port.isEmpty()) {
    bool ok = false;
    settings.port = port.toInt(&ok);
    if (!ok || settings.port < 0 || settings.port > 65535)
      return fail(QStringLiteral("--porta: \"%1\" não é uma porta.").arg(port), 2);
  }
  if (!address.isEmpty()) settings.listenAddress = address;

  // Signals are taken by one thread of their own, so every other thread (the server's pool,
  // the exports, the log) starts with them blocked.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  // Threads inherit the mask of the thread that creates them, so this must come before WebService
  // starts any thread.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // --criar-admin also goes through the opened service, which provides the accounts and the
  // operations log.
  quorvi::web::WebService service(settings);
  try {
    service.open();
  } catch (const quorvi::Error& e) {
    return fail(e.message());
  }

  if (!newAdmin.isEmpty()) {
    // The password is asked twice only on a terminal; piped input gives one line, used as it is.
    const std::string first = readSecret("Senha: ");
    if (::isatty(STDIN_FILENO) && readSecret("Repita a senha: ") != first)
      return fail(QStringLiteral("As senhas não conferem."));
    try {
      service.accounts().create(newAdmin, QString::fromStdString(first),
                                {{quorvi::web::kEveryStation, quorvi::web::Role::Admin}});
    } catch (const quorvi::Error& e) {
      return fail(e.message());
    }
    service.log().append(QStringLiteral("Web: administrador criado"),
                         QStringLiteral("\"%1\", pela linha de comando").arg(newAdmin));
    std::printf("Administrador %s criado.\n", newAdmin.toLocal8Bit().constData());
    return 0;
  }

  QString error;
  // The port actually bound, or a negative value with the reason in error.
  const int bound = service.bind(&error);
  if (bound < 0) return fail(error);
  std::fprintf(stderr, "quorvi-web: escutando em http://%s:%d/ (catálogo %s)\n",
               settings.listenAddress.toLocal8Bit().constData(), bound,
               settings.store.describe().toLocal8Bit().constData());
  std::fflush(stderr);

  // The signals are blocked in every thread, so sigwait here is where they arrive. stop makes
  // serve return.
  std::thread waiter([&] {
    int which = 0;
    sigwait(&stopSignals, &which);
    service.stop();
  });
  service.serve();
  // Ended by something other than a signal: wake the waiter so it can be joined.
  ::kill(::getpid(), SIGTERM);
  waiter.join();
  return 0;
}
