// Signal alarms on the REC tab: black, frozen, silent, lost or too loud a signal becomes a row
// of eventos (opened when it begins, completed when it ends), a red strip while it lasts, a line
// in the day's list, and a notice to the operator's command or address.
#include <QListWidget>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QUuid>

#include "app/TFrmPrincipal.h"
#include "core/alarmnotifier.h"
#include "core/filter.h"
#include "ui_alarms.h"

namespace quorvi {

namespace {

const QString kHora = QStringLiteral("HH:mm:ss");

QString valueText(AlarmKind kind, const std::optional<double>& valor) {
  if (!valor) return {};
  if (kind == AlarmKind::Loudness) return QStringLiteral(" (%1 LUFS)").arg(*valor, 0, 'f', 1);
  if (kind == AlarmKind::TruePeak) return QStringLiteral(" (%1 dBTP)").arg(*valor, 0, 'f', 1);
  return {};
}

QVariant storedValue(const std::optional<double>& valor) {
  return valor ? QVariant(*valor) : QVariant();
}

}  // namespace

void TFrmPrincipal::buildAlarmControls(QWidget* t) {
  Ui::AlarmControls ui;
  ui.setupUi(t);
  fitText(t);  // before the title's own font: it keeps the size the tab's font gives it
  lblalarmes = ui.lblalarmes;
  lblalarmes->hide();
  lblloudness = ui.lblloudness;
  lblloudness->setFont(uiFont(10, false));
  ui.lblEventosDeHoje->setFont(uiFont(9, true));
  lsteventos = ui.lsteventos;
  lsteventos->setFont(uiFont(9, false));

  notifier_ = new AlarmNotifier(this);
  connect(notifier_, &AlarmNotifier::failed, this, [this](const QString& message) {
    lblstatus->set(QStringLiteral("notificacao"), message);
  });
  connect(notifier_, &AlarmNotifier::delivered, this,
          [this] { lblstatus->set(QStringLiteral("notificacao"), {}); });
  connect(VideoGrabber1, &TVideoGrabber::OnAlarm, this,
          [this](const TAlarm& alarm) { guarded([&] { VideoGrabber1Alarm(alarm); }); });
  auto* loudnessTimer = new QTimer(this);
  connect(loudnessTimer, &QTimer::timeout, this, [this] { showLoudness(); });
  loudnessTimer->start(1000);
}

// [ALARMES]: thresholds, durations and where notices go; a capture started after this uses them.
void TFrmPrincipal::lealarmes() {
  const AlarmSettings settings = readAlarmSettings(systemIni());
  VideoGrabber1->setAlarmSettings(settings);
  notifier_->configure(settings.command, settings.url);
}

void TFrmPrincipal::VideoGrabber1Alarm(const TAlarm& Alarm) {
  if (Alarm.started)
    alarmBegan(Alarm.kind, Alarm.inicio, Alarm.valor);
  else
    alarmEnded(Alarm.kind, Alarm.fim, Alarm.valor);
}

void TFrmPrincipal::alarmBegan(AlarmKind kind, const QDateTime& inicio,
                               std::optional<double> valor) {
  if (activeAlarms_.count(kind)) return;
  const ActiveAlarm alarm{QUuid::createUuid().toString(QUuid::WithoutBraces), inicio, valor,
                          canal_atual, descritor1->text().trimmed()};
  activeAlarms_[kind] = alarm;
  DM->clipWriter->write(CatalogRow::event(alarm.evento, alarmCode(kind), alarm.canal,
                                          alarm.descritor, inicio, {}, storedValue(valor)));
  notifier_->notify({kind, true, alarm.canal, alarm.descritor, inicio, {}, valor});
  logAction(QStringLiteral("Alarme"), QStringLiteral("%1; %2 (%3); desde %4%5")
                                          .arg(alarmTitle(kind), alarm.canal, alarm.descritor,
                                               inicio.toString(kHora), valueText(kind, valor)));
  showAlarms();
}

void TFrmPrincipal::alarmEnded(AlarmKind kind, const QDateTime& fim, std::optional<double> valor) {
  const auto it = activeAlarms_.find(kind);
  if (it == activeAlarms_.end()) return;
  const ActiveAlarm alarm = it->second;
  activeAlarms_.erase(it);
  const QDateTime end = std::max(fim, alarm.inicio);
  if (!valor) valor = alarm.valor;
  DM->clipWriter->write(CatalogRow::event(alarm.evento, alarmCode(kind), alarm.canal,
                                          alarm.descritor, alarm.inicio, end, storedValue(valor)));
  notifier_->notify({kind, false, alarm.canal, alarm.descritor, alarm.inicio, end, valor});
  todayEvents_.append({kind, alarm.inicio, end, valor});
  logAction(QStringLiteral("Alarme encerrado"),
            QStringLiteral("%1; %2 (%3); de %4 a %5 (%6 s)%7")
                .arg(alarmTitle(kind), alarm.canal, alarm.descritor, alarm.inicio.toString(kHora),
                     end.toString(kHora))
                .arg(std::max<qint64>(1, alarm.inicio.secsTo(end)))
                .arg(valueText(kind, valor)));
  showAlarms();
}

// The strip lists what is wrong now; the day's list what was, newest first, and what is.
void TFrmPrincipal::showAlarms() {
  QStringList now;
  for (const auto& [kind, alarm] : activeAlarms_)
    now << QStringLiteral("%1 desde %2%3")
               .arg(alarmTitle(kind), alarm.inicio.toString(kHora), valueText(kind, alarm.valor));
  lblalarmes->setText(now.isEmpty() ? QString() : QStringLiteral("ALARME: ") + now.join(" · "));
  lblalarmes->setVisible(!now.isEmpty());

  lsteventos->clear();
  const QDate today = this->now().date();
  for (const auto& [kind, alarm] : activeAlarms_) {
    auto* item = new QListWidgetItem(
        QStringLiteral("%1 %2").arg(alarm.inicio.toString(kHora), alarmTitle(kind)), lsteventos);
    item->setForeground(QColor(255, 80, 80));
    item->setToolTip(
        QStringLiteral("%1 desde %2%3")
            .arg(alarmTitle(kind), alarm.inicio.toString(kHora), valueText(kind, alarm.valor)));
  }
  for (auto e = todayEvents_.crbegin(); e != todayEvents_.crend(); ++e) {
    if (e->fim.date() != today && e->inicio.date() != today) continue;
    auto* item = new QListWidgetItem(
        QStringLiteral("%1 %2").arg(e->inicio.toString(kHora), alarmTitle(e->kind)), lsteventos);
    item->setToolTip(
        QStringLiteral("%1: %2 – %3 (%4 s)%5")
            .arg(alarmTitle(e->kind), e->inicio.toString(kHora), e->fim.toString(kHora))
            .arg(std::max<qint64>(1, e->inicio.secsTo(e->fim)))
            .arg(valueText(e->kind, e->valor)));
  }
}

// Alarms the last run left open (a crash, a power cut) end with the last file recorded after
// they began, or where they began; then the day's events are listed.
void TFrmPrincipal::loadAlarmEvents() {
  // An alarm whose end still waits in the journal is not open: that row lands first.
  QSet<QString> waiting;
  for (const CatalogRow& row : RowJournal(DM->clipWriter->journalPath()).pending())
    if (row.tabela == QLatin1String("eventos"))
      for (const auto& [column, value] : row.campos)
        if (column == QLatin1String("evento")) waiting.insert(value.toString());
  QSqlQuery q(QSqlDatabase::database(DM->connectionName(), false));
  // On a shared catalog, only this station's: another's open alarm is still running there.
  const bool shared = DM->store().server;
  QList<CatalogRow> closing;
  q.prepare(QStringLiteral("SELECT e.evento, e.tipo, e.canal, e.descritor, e.inicio, e.valor, "
                           "(SELECT MAX(s.fim) FROM segmentos s WHERE s.canal = e.canal AND "
                           "s.fim >= e.inicio%1) FROM eventos e WHERE e.fim IS NULL%2")
                .arg(shared ? QStringLiteral(" AND s.estacao = e.estacao") : QString(),
                     shared ? QStringLiteral(" AND e.estacao = ?") : QString()));
  if (shared) q.addBindValue(DM->store().station);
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
  for (CatalogRow& row : closing) DM->clipWriter->write(std::move(row));

  todayEvents_.clear();
  const QDate today = now().date();
  q.prepare(QStringLiteral("SELECT tipo, inicio, fim, valor FROM eventos WHERE inicio >= ? "
                           "AND fim IS NOT NULL%1 ORDER BY inicio")
                .arg(shared ? QStringLiteral(" AND estacao = ?") : QString()));
  q.addBindValue(toStoredDateTime(QDateTime(today, QTime(0, 0))));
  if (shared) q.addBindValue(DM->store().station);
  if (q.exec()) {
    while (q.next()) {
      const auto kind = alarmKindFromCode(q.value(0).toString());
      if (!kind) continue;
      std::optional<double> valor;
      if (!q.value(3).isNull()) valor = q.value(3).toDouble();
      todayEvents_.append(
          {*kind, fromStoredDateTime(q.value(1)), fromStoredDateTime(q.value(2)), valor});
    }
  }
  showAlarms();
}

// Loudness of the captured sound, once a second while something is captured.
void TFrmPrincipal::showLoudness() {
  const TLoudness l = VideoGrabber1->CurrentLoudness();
  const QString text =
      l.valid ? QStringLiteral("Loudness  M %1  S %2  I %3 LUFS   LRA %4 LU   Pico %5 dBTP")
                    .arg(l.momentary, 0, 'f', 1)
                    .arg(l.shortTerm, 0, 'f', 1)
                    .arg(l.integrated, 0, 'f', 1)
                    .arg(l.range, 0, 'f', 1)
                    .arg(l.truePeak, 0, 'f', 1)
              : QString();
  if (lblloudness->text() != text) lblloudness->setText(text);
}

}  // namespace quorvi
