// Program entry: style, data module, main window, folder chooser, message loop.
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QScreen>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "airing/cli.h"
#include "app/TFrmPrincipal.h"
#include "app/messages.h"
#include "app/style.h"
#include "core/catalogstore.h"
#include "core/error.h"
#include "core/inifile.h"
#include "core/instancelock.h"
#include "core/places.h"
#include "core/tdm.h"
#include "station/service.h"
#include "station/station.h"

namespace {

// A socket pair used as a self-pipe: the handler writes to end 1 and the event loop reads end 0.
// Both are -1 until closeOnTerminate creates it.
int signalPipe[2] = {-1, -1};

void onTerminate(int) {
  // Only write(), which is async-signal-safe, runs inside the handler; the window itself is closed
  // later from the event loop.
  const char byte = 1;
  [[maybe_unused]] const auto n = ::write(signalPipe[1], &byte, 1);
}

// SIGTERM / SIGINT close the window like the close box does, so a running recording ends with
// its last segment finalised and cataloged instead of cut off.
void closeOnTerminate(quorvi::TFrmPrincipal* window) {
  // If the pair cannot be made, SIGTERM and SIGINT keep their default action and end the process
  // at once.
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0) return;
  auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, window);
  QObject::connect(notifier, &QSocketNotifier::activated, window, [window] {
    char byte;
    // Reading the byte drains the socket, so the notifier does not fire again for the same signal.
    [[maybe_unused]] const auto n = ::read(signalPipe[0], &byte, 1);
    window->closeForShutdown();
  });
  struct sigaction action {};
  action.sa_handler = onTerminate;
  sigemptyset(&action.sa_mask);
  // SA_RESTART makes system calls interrupted by the signal resume instead of failing with EINTR.
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

// The folder of the running executable, known before any Qt application object exists.
QString executableDir() {
  // On Linux, /proc/self/exe is a link to the running binary; the folder of its target is
  // returned.
  return QFileInfo(QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget()).absolutePath();
}

void printHelp(const quorvi::Places& places) {
  const QString text =
      QStringLiteral(
          "Uso: quorvi [opções]\n"
          "Gravador para monitoramento de TV 24 horas: mostra a fonte ao vivo, grava em\n"
          "segmentos numa pasta por dia e cataloga cada arquivo.\n\n"
          "Opções:\n"
          "  --pasta PASTA    uma instância com tudo em PASTA: system.ini, data.db e as\n"
          "                   gravações em PASTA/gravacoes (um gravador por fonte)\n"
          "  --servico        grava sem janela e sem tela (um serviço do sistema): desde o\n"
          "                   início, sem parar, ou só na agenda com [SERVICO] modo=agenda\n"
          "  -h, --help       mostra esta ajuda e sai\n"
          "  -v, --version    mostra a versão e sai\n\n"
          "Arquivos%1:\n"
          "  configuração     %2\n"
          "  catálogo         %3\n"
          "  gravações        %4 (quando o canal não indica outra pasta)\n")
          .arg(places.ownFolder   ? QStringLiteral(" (instância na pasta dada)")
               : places.installed ? QStringLiteral(" (programa instalado: pastas do usuário)")
                                  : QStringLiteral(" (ao lado do programa)"),
               QDir::toNativeSeparators(places.settingsDir + QStringLiteral("system.ini")),
               QDir::toNativeSeparators(QFileInfo(places.databasePath).absoluteFilePath()),
               QDir::toNativeSeparators(places.recordingsDir));
  std::fputs(text.toLocal8Bit().constData(), stdout);
}

bool readStore(const quorvi::Places& places, quorvi::CatalogStore* store, QString* error) {
  // A quorvi::Error becomes the message in *error, and *store is left as it was.
  try {
    *store = quorvi::CatalogStore::fromIni(
        quorvi::IniFile(places.settingsDir + QStringLiteral("system.ini")), places.databasePath,
        quorvi::defaultStationName(places.ownFolder ? places.settingsDir : QString()));
    return true;
  } catch (const quorvi::Error& e) {
    *error = e.message();
    return false;
  }
}

// quorvi --servico: the station alone, no window and no display needed.
int runService(int argc, char* argv[], const quorvi::Places& places) {
  // Must be set before the application object exists. QGuiApplication is enough because no widget
  // is ever made.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  QGuiApplication::setApplicationName(QStringLiteral("Quorvi"));
  QGuiApplication::setApplicationVersion(QStringLiteral(QUORVI_VERSION));
  const auto fail = [](const QString& error) {
    std::fprintf(stderr, "quorvi: %s\n", error.toLocal8Bit().constData());
    return 1;
  };
  if (const QString error = quorvi::preparePlaces(places); !error.isEmpty()) return fail(error);
  // The lock is held until the function returns, so a second start on the same settings folder
  // fails here.
  quorvi::InstanceLock lock;
  if (QString error; !lock.acquire(places.settingsDir, &error)) return fail(error);
  quorvi::CatalogStore store;
  if (QString error; !readStore(places, &store, &error)) return fail(error);
  return quorvi::runStationService({places.settingsDir, places.recordingsDir, store});
}

}  // namespace

int main(int argc, char* argv[]) {
  // Places default to the executable's folder; --pasta replaces them.
  quorvi::Places places = quorvi::resolvePlaces(executableDir());
  // The instance's folder first, so --help shows its places.
  for (int i = 1; i < argc; ++i) {
    // Takes both "--pasta DIR" and "--pasta=DIR"; the second form's folder starts after the 8
    // characters of "--pasta=".
    const bool separate = std::strcmp(argv[i], "--pasta") == 0;
    if (!separate && std::strncmp(argv[i], "--pasta=", 8) != 0) continue;
    // A trailing "--pasta" with no value gives an empty folder, which is rejected just below.
    const char* folder = separate ? (i + 1 < argc ? argv[i + 1] : "") : argv[i] + 8;
    if (*folder == '\0') {
      std::fprintf(stderr, "quorvi: --pasta precisa de uma pasta.\nUse 'quorvi --help'.\n");
      return 2;
    }
    places = quorvi::instancePlaces(QFile::decodeName(folder));
    // Taken out so Qt does not see it among its own options.
    const int used = separate ? 2 : 1;
    // Shifts the rest left by used. With {quorvi, --pasta, d, -h} and used = 2, argv becomes
    // {quorvi, -h, null} and argc becomes 2.
    for (int j = i; j + used <= argc; ++j) argv[j] = j + used < argc ? argv[j + used] : nullptr;
    argc -= used;
    // The same slot, which now holds the next argument, is examined again; a later --pasta
    // overrides an earlier one.
    --i;
  }
  // Answered before any window: these work without a display.
  bool service = false;
  // The first match wins: --servico is only noted, so a --help placed after it still prints help
  // and exits.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--servico") == 0) {
      service = true;
      continue;
    }
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      printHelp(places);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-v") == 0) {
      std::printf("quorvi %s\n", QUORVI_VERSION);
      return 0;
    }
    // These take the next argument as a file, pass everything to the airing commands and return
    // their exit code without any window.
    if (const bool verify = std::strcmp(argv[i], "--verificar") == 0;
        verify || std::strcmp(argv[i], "--importar-pecas") == 0) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "quorvi: %s precisa de um arquivo.\n", argv[i]);
        return 2;
      }
      const QString file = QFile::decodeName(argv[i + 1]);
      return verify ? quorvi::airing::verifyFileCommand(argc, argv, places, file)
                    : quorvi::airing::importPiecesCommand(argc, argv, places, file);
    }
    // Qt's own options (-platform, -display, ...) pass through to the application object.
    if (std::strncmp(argv[i], "--", 2) == 0) {
      std::fprintf(stderr, "quorvi: opção desconhecida: %s\nUse 'quorvi --help'.\n", argv[i]);
      return 2;
    }
  }

  // The service path never builds a QApplication.
  if (service) return runService(argc, argv, places);

  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Quorvi"));
  QApplication::setApplicationVersion(QStringLiteral(QUORVI_VERSION));
  quorvi::applyStyle(app, quorvi::kStyleName);
  // Missing translations only produce a warning, and the program goes on in English for those
  // dialogs.
  if (!quorvi::useQtPortuguese(app))
    std::fprintf(stderr,
                 "quorvi: traduções do Qt não instaladas (qt6-translations-l10n): as caixas de "
                 "arquivo e os botões Sim/Não do Qt ficam em inglês.\n");
  const auto fail = [](const QString& error) {
    std::fprintf(stderr, "quorvi: %s\n", error.toLocal8Bit().constData());
    // A QApplication exists by now, so the error is also shown in a message box.
    QMessageBox::critical(nullptr, QStringLiteral("Quorvi"), error);
    return 1;
  };
  if (const QString error = quorvi::preparePlaces(places); !error.isEmpty()) return fail(error);
  quorvi::InstanceLock lock;
  if (QString error; !lock.acquire(places.settingsDir, &error)) return fail(error);
  quorvi::CatalogStore store;
  if (QString error; !readStore(places, &store, &error)) return fail(error);
  // The data module and the station are built on the store, and the window takes both. Locals are
  // destroyed in reverse order, so the window goes first after exec returns.
  quorvi::TDM DM(store);
  quorvi::Station station({places.settingsDir, places.recordingsDir, store, {}, {}, {}});
  quorvi::TFrmPrincipal FrmPrincipal(&DM, &station);
  // Installed once the window exists, since the signal handler's notifier closes that window.
  closeOnTerminate(&FrmPrincipal);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect frame = FrmPrincipal.frameGeometry();
    // The frame geometry includes the title bar, so the whole window is centred on the primary
    // screen's available area.
    frame.moveCenter(screen->availableGeometry().center());
    FrmPrincipal.move(frame.topLeft());
  }
  FrmPrincipal.show();
  return app.exec();
}
