/*
 * Turns the recorder's signal alarms into eventos rows, notices, operations-log lines and the
 * snapshot the station publishes. The recorder's OnAlarm signal goes through the station's guarded
 * call into began or ended, chosen by the alarm's started flag. began keeps the alarm in active_,
 * keyed by kind, so that ended can complete the same row under the same evento id and then move it
 * into today_; instant writes a row that starts and ends at once. closeLeftOpenAndLoadToday ends
 * rows a previous run left open and rebuilds today_ from the catalog. Each change ends by
 * publishing snapshot().
 */
#include "station/alarmdesk.h"

#include <QSet>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QUuid>

#include "core/alarmnotifier.h"
#include "core/catalogwriter.h"
#include "core/filter.h"
#include "media/Grabber.h"
#include "station/channel.h"
#include "station/ledgerrows.h"
#include "station/station.h"

namespace quorvi {

namespace {

const QString kHora = QStringLiteral("HH:mm:ss");

QString valueText(AlarmKind kind, const std::optional<double>& valor) {
  if (!valor) return {};
  if (kind == AlarmKind::Loudness) return QStringLiteral(" (%1 LUFS)").arg(*valor, 0, 'f', 1);
  if (kind == AlarmKind::TruePeak) return QStringLiteral(" (%1 dBTP)").arg(*valor, 0, 'f', 1);
  return {};
}

}  // namespace

AlarmDesk::AlarmDesk(Station& station) : station_(station), notifier_(new AlarmNotifier(this)) {
  // Failures and deliveries share the "notificacao" status key, so a later delivery clears the
  // message a failure left there.
  connect(notifier_, &AlarmNotifier::failed, this, [this](const QString& message) {
    station_.status(QStringLiteral("notificacao"), message);
  });
  connect(notifier_, &AlarmNotifier::delivered, this,
          [this] { station_.status(QStringLiteral("notificacao"), {}); });
  connect(&station_.recorder(), &media::Grabber::OnAlarm, this,
          [this](const TAlarm& alarm) { station_.guarded([&] { VideoGrabber1Alarm(alarm); }); });
}

AlarmDesk::~AlarmDesk() = default;

void AlarmDesk::finish() {
  // Notices the notifier still holds are named once in the log before they are dropped; nothing is
  // logged when all went out.
  const QStringList lost = notifier_->undelivered();
  if (!lost.isEmpty())
    station_.log(QStringLiteral("Avisos de alarme não entregues"),
                 QStringLiteral("descartados ao encerrar: ") + lost.join(QStringLiteral("; ")));
}

void AlarmDesk::readSettings() {
  QStringList refused;
  const AlarmSettings settings = readAlarmSettings(station_.settings(), &refused);
  const QString text = refused.join(QStringLiteral("; "));
  station_.status(QStringLiteral("alarmes_config"), text);
  // std::exchange stores the new text in refused_ and returns the old one, so the log line is
  // written only when the refused values differ from the last reading and are not empty; the
  // status line is set every time, so an empty text clears it.
  if (text != std::exchange(refused_, text) && !text.isEmpty())
    station_.log(QStringLiteral("Configuração recusada"), text);
  station_.recorder().setAlarmSettings(settings);
  notifier_->configure(settings.command, settings.url);
}

void AlarmDesk::VideoGrabber1Alarm(const TAlarm& Alarm) {
  if (Alarm.started)
    began(Alarm.kind, Alarm.inicio, Alarm.valor);
  else
    ended(Alarm.kind, Alarm.fim, Alarm.valor);
}

void AlarmDesk::began(AlarmKind kind, const QDateTime& inicio, std::optional<double> valor) {
  // A kind that is already active is ignored: a second start neither writes a row nor notifies,
  // and the open row stays the one ended will complete.
  if (active_.count(kind)) return;
  // Channel and descritor are taken at the start and kept in Active, so the end row and its notice
  // name the channel recorded when the alarm began, even if it changed meanwhile.
  const RowChannel channel = station_.channel().rowChannel();
  const Active alarm{QUuid::createUuid().toString(QUuid::WithoutBraces), inicio, valor,
                     channel.canal, channel.descritor};
  active_[kind] = alarm;
  // The row is written with no end; ended writes again under the same evento id with the end
  // filled in.
  station_.catalogWriter().write(alarmRow(alarm.evento, kind, channel, inicio, {}, valor));
  notifier_->notify({kind, true, alarm.canal, alarm.descritor, inicio, {}, valor});
  station_.log(QStringLiteral("Alarme"), QStringLiteral("%1; %2 (%3); desde %4%5")
                                             .arg(alarmTitle(kind), alarm.canal, alarm.descritor,
                                                  inicio.toString(kHora), valueText(kind, valor)));
  publish();
}

void AlarmDesk::ended(AlarmKind kind, const QDateTime& fim, std::optional<double> valor) {
  const auto it = active_.find(kind);
  if (it == active_.end()) return;
  const Active alarm = it->second;
  active_.erase(it);
  // The end never precedes the start: a fim earlier than inicio is raised to inicio.
  const QDateTime end = std::max(fim, alarm.inicio);
  // An end reported without a value keeps the value seen at the start.
  if (!valor) valor = alarm.valor;
  station_.catalogWriter().write(
      alarmRow(alarm.evento, kind, {alarm.canal, alarm.descritor}, alarm.inicio, end, valor));
  notifier_->notify({kind, false, alarm.canal, alarm.descritor, alarm.inicio, end, valor});
  today_.append({kind, alarm.inicio, end, valor});
  // The duration is logged as at least 1 s: an alarm from 10:00:00.0 to 10:00:00.4 gives secsTo 0
  // and is shown as 1 s.
  station_.log(QStringLiteral("Alarme encerrado"),
               QStringLiteral("%1; %2 (%3); de %4 a %5 (%6 s)%7")
                   .arg(alarmTitle(kind), alarm.canal, alarm.descritor,
                        alarm.inicio.toString(kHora), end.toString(kHora))
                   .arg(std::max<qint64>(1, alarm.inicio.secsTo(end)))
                   .arg(valueText(kind, valor)));
  publish();
}

void AlarmDesk::instant(AlarmKind kind, const QDateTime& when, const QString& detail) {
  const RowChannel channel = station_.channel().rowChannel();
  // A fresh evento id per call, with start and end both at when and no value.
  station_.catalogWriter().write(
      alarmRow(QUuid::createUuid().toString(QUuid::WithoutBraces), kind, channel, when, when, {}));
  notifier_->notify({kind, true, channel.canal, channel.descritor, when, when, {}});
  today_.append({kind, when, when, {}});
  station_.log(QStringLiteral("Alarme"), QStringLiteral("%1; %2 (%3); em %4; %5")
                                             .arg(alarmTitle(kind), channel.canal,
                                                  channel.descritor, when.toString(kHora), detail));
  publish();
}

AlarmsChanged AlarmDesk::snapshot() const {
  AlarmsChanged now;
  for (const auto& [kind, alarm] : active_)
    now.active.append({kind, alarm.inicio, {}, alarm.valor});
  now.today = today_;
  return now;
}

void AlarmDesk::publish() { station_.publish(snapshot()); }

void AlarmDesk::closeLeftOpenAndLoadToday() {
  // An alarm whose end still waits in the journal is not open: that row lands first.
  QSet<QString> waiting;
  // Collects the evento ids of eventos rows the catalog writer has not yet written.
  for (const CatalogRow& row : RowJournal(station_.catalogWriter().journalPath()).pending())
    if (row.tabela == QLatin1String("eventos"))
      for (const auto& [column, value] : row.campos)
        if (column == QLatin1String("evento")) waiting.insert(value.toString());
  QSqlQuery q(QSqlDatabase::database(station_.catalogConnection(), false));
  // On a shared catalog, only this station's: another's open alarm is still running there.
  const bool shared = station_.store().server;
  QList<CatalogRow> closing;
  // For each eventos row with no fim, the subquery takes the latest segmentos fim on the same
  // channel at or after its start; that becomes its end, or its start when no segment follows.
  q.prepare(QStringLiteral("SELECT e.evento, e.tipo, e.canal, e.descritor, e.inicio, e.valor, "
                           "(SELECT MAX(s.fim) FROM segmentos s WHERE s.canal = e.canal AND "
                           "s.fim >= e.inicio%1) FROM eventos e WHERE e.fim IS NULL%2")
                .arg(shared ? QStringLiteral(" AND s.estacao = e.estacao") : QString(),
                     shared ? QStringLiteral(" AND e.estacao = ?") : QString()));
  if (shared) q.addBindValue(station_.store().station);
  if (q.exec()) {
    while (q.next()) {
      if (waiting.contains(q.value(0).toString())) continue;
      const QDateTime inicio = fromStoredDateTime(q.value(4));
      const QDateTime last = fromStoredDateTime(q.value(6));
      closing << CatalogRow::event(q.value(0).toString(), q.value(1).toString(),
                                   q.value(2).toString(), q.value(3).toString(), inicio,
                                   last.isValid() ? last : inicio, q.value(5));
    }
  }
  // The rows are handed to the writer only after the query has been read through.
  for (CatalogRow& row : closing) station_.catalogWriter().write(std::move(row));

  // today_ is rebuilt from the catalog: rows with an end that began at or after midnight of the
  // station's current date, oldest first.
  today_.clear();
  const QDate today = station_.now().date();
  q.prepare(QStringLiteral("SELECT tipo, inicio, fim, valor FROM eventos WHERE inicio >= ? "
                           "AND fim IS NOT NULL%1 ORDER BY inicio")
                .arg(shared ? QStringLiteral(" AND estacao = ?") : QString()));
  q.addBindValue(toStoredDateTime(QDateTime(today, QTime(0, 0))));
  if (shared) q.addBindValue(station_.store().station);
  if (q.exec()) {
    while (q.next()) {
      const auto kind = alarmKindFromCode(q.value(0).toString());
      // A tipo code that maps to no known kind is skipped.
      if (!kind) continue;
      std::optional<double> valor;
      // A null valor stays empty instead of becoming 0.
      if (!q.value(3).isNull()) valor = q.value(3).toDouble();
      today_.append({*kind, fromStoredDateTime(q.value(1)), fromStoredDateTime(q.value(2)), valor});
    }
  }
  publish();
}

}  // namespace quorvi
