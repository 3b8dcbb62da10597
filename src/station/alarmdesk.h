#pragma once

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <map>
#include <optional>

#include "core/alarms.h"
#include "station/events.h"

struct TAlarm;

namespace quorvi {

class AlarmNotifier;
class Station;

// Signal alarms: black, frozen, silent, lost or too loud a signal becomes a row of eventos
// (opened when it begins, completed when it ends), a line in the operations log, a notice to the
// operator's command or address, and an entry in what the station publishes as active now and
// ended today.
class AlarmDesk : public QObject {
  Q_OBJECT
 public:
  explicit AlarmDesk(Station& station);
  ~AlarmDesk() override;

  // [ALARMES]: thresholds, durations and where notices go; a capture started after this uses
  // them. A value refused keeps its default and is said on the status line and, once per
  // change, in the operations log.
  void readSettings();
  void began(AlarmKind kind, const QDateTime& inicio, std::optional<double> valor);
  void ended(AlarmKind kind, const QDateTime& fim, std::optional<double> valor);
  // An alarm that is a moment, not a stretch (a file found changed): its row begins and ends at
  // once, one notice, and one log line saying what (detail).
  void instant(AlarmKind kind, const QDateTime& when, const QString& detail);
  // Alarms the last run left open (a crash, a power cut) end with the last file recorded after
  // they began, or where they began; then the day's ended alarms are read.
  void closeLeftOpenAndLoadToday();
  AlarmsChanged snapshot() const;
  // Where notices go ([ALARMES]); other parts send theirs (an airing found) to the same targets.
  AlarmNotifier& notifier() const { return *notifier_; }
  // At the station's end: notices still waiting for a target that does not answer are dropped
  // with the program, so the log says how many and for whom.
  void finish();

 private:
  void VideoGrabber1Alarm(const TAlarm& Alarm);
  void publish();

  struct Active {
    QString evento;  // names the alarm's row in eventos
    QDateTime inicio;
    std::optional<double> valor;
    QString canal, descritor;
  };
  Station& station_;
  AlarmNotifier* notifier_;
  std::map<AlarmKind, Active> active_;
  QList<AlarmItem> today_;
  QString refused_;  // the settings' values refused at the last reading
};

}  // namespace quorvi
