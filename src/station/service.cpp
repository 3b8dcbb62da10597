/*
 * Runs a station without a window, from setup to exit. It builds the Station, sends its published
 * events to standard error, and turns SIGTERM and SIGINT into a quit of the event loop. Next it
 * applies the channel (ending with 78 on failure), reads settings, deletes clips by age and starts
 * the station. Then it either follows the schedule or keeps a continuous recording going with a
 * retry timer. After the loop ends it shuts the station down as by a signal.
 */
#include "station/service.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <csignal>
#include <cstdio>

#include "core/convert.h"
#include "core/error.h"
#include "core/formats.h"
#include "station/channel.h"
#include "station/recording.h"
#include "station/retention.h"
#include "station/schedule.h"
#include "station/station.h"

namespace quorvi {

namespace {

// Self-pipe: the handler only writes a byte, and a notifier reads it on the event loop's thread,
// where quitting is allowed.
int stopPipe[2] = {-1, -1};

void onStopSignal(int) {
  const char byte = 1;
  // The result is ignored; a failed write only means no quit.
  [[maybe_unused]] const auto n = ::write(stopPipe[1], &byte, 1);
}

void say(const QString& text) {
  // One line each; the journal takes standard error as it comes.
  std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
  // Flushed so each line reaches the journal at once.
  std::fflush(stderr);
}

// What the station publishes, as lines for the journal.
void journal(const StationEvent& event) {
  std::visit(Overloaded{
                 [](const StatusChanged& e) {
                   // Empty text means a status line was cleared; nothing is said.
                   if (!e.text.isEmpty()) say(QStringLiteral("quorvi: %1").arg(e.text));
                 },
                 [](const RecordingChanged& e) {
                   say(e.recording ? QStringLiteral("quorvi: gravando")
                                   : QStringLiteral("quorvi: gravação parada"));
                 },
                 [](const Notice& e) { say(QStringLiteral("quorvi: %1").arg(e.text)); },
                 [](const AlarmsChanged&) {},  // each alarm is a line of the operations log
                 [](const auto&) {},
             },
             event);
}

}  // namespace

int runStationService(const ServiceOptions& options) {
  // The three empty options select the system clock, the real engine and the machine's devices.
  Station station({options.settingsDir, options.recordingsDir, options.store, {}, {}, {}});
  QObject::connect(&station, &Station::published, &station, &journal);

  // If the socket pair cannot be made, no handlers are installed and both signals keep their
  // default action.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stopPipe) == 0) {
    auto* notifier = new QSocketNotifier(stopPipe[0], QSocketNotifier::Read, &station);
    QObject::connect(notifier, &QSocketNotifier::activated, &station, [] {
      char byte;
      [[maybe_unused]] const auto n = ::read(stopPipe[0], &byte, 1);
      QCoreApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART lets system calls the signal interrupted resume.
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
  }

  station.announce();
  try {
    station.channel().apply();
  } catch (const Error& e) {
    // A channel that cannot record is no station: say which setting, and end.
    say(QStringLiteral("quorvi: configuração inválida em %1: %2")
            .arg(station.channel().canal_atual(), e.message()));
    station.log(QStringLiteral("Fim do programa"), QStringLiteral("configuração inválida"));
    return 78;  // EX_CONFIG: systemd does not restart it in a loop
  }
  station.readSettings();
  station.recording().setDataHoje(shortDate(station.now().date()));
  const QString dias = station.channel().dias_exclusao();
  // "0" turns the age rule off; "30" deletes clips dated before today minus 30 days.
  if (dias != QLatin1String("0"))
    station.guarded([&] {
      const Station::Origin origin(station, QStringLiteral("ao iniciar o programa"));
      station.retention().deleteOlderThan(strToInt(dias));
    });
  station.start();

  // The value is trimmed and compared ignoring case, so " Agenda " selects the schedule. A missing
  // key means continuous recording.
  const bool scheduleOnly = station.settings()
                                .ReadString(QStringLiteral("SERVICO"), QStringLiteral("modo"), {})
                                .trimmed()
                                .compare(QLatin1String("agenda"), Qt::CaseInsensitive) == 0;
  // Declared outside the branch so it outlives exec and can be stopped afterwards.
  QTimer keepRecording;
  if (scheduleOnly) {
    station.guarded([&] { station.schedule().setAutomatic(true); });
    say(QStringLiteral("quorvi: estação segue a agenda"));
  } else {
    // Around the clock: a recording that could not start, or that a full disk or an error ended,
    // is tried again, less often while it keeps failing.
    const Station::Origin origin(station, QStringLiteral("pelo serviço (gravação contínua)"));
    station.guarded([&] { station.recording().start(); });
    keepRecording.setInterval(5000);
    // Retry backoff: while starts keep failing, the interval doubles (5000, 10000, 20000, 40000)
    // and is capped at 60000. Once the recording is wanted, it falls back to 5000.
    QObject::connect(&keepRecording, &QTimer::timeout, &station, [&] {
      if (station.recording().wanted()) {
        keepRecording.setInterval(5000);
        return;
      }
      const Station::Origin again(station, QStringLiteral("pelo serviço (gravação contínua)"));
      station.guarded([&] { station.recording().start(); });
      if (!station.recording().wanted())
        keepRecording.setInterval(std::min(keepRecording.interval() * 2, 60000));
    });
    keepRecording.start();
  }
  say(QStringLiteral("quorvi: estação %1 em serviço; configurações em %2")
          .arg(station.store().station, options.settingsDir));
  QCoreApplication::exec();
  // The retry is stopped first so it cannot restart the recording during shutdown.
  keepRecording.stop();
  station.shutdown(true);
  say(QStringLiteral("quorvi: fim"));
  return 0;
}

}  // namespace quorvi
