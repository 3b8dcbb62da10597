// The REC tab: preview, segmented recording and what the recorder tells of it.
#include "capture/rec_tab.h"

#include <QDesktopServices>
#include <QUrl>

#include "app/TFrmPrincipal.h"
#include "app/controls.h"
#include "core/alarms.h"
#include "core/formats.h"
#include "media_widgets/TVideoGrabber.h"
#include "media_widgets/frametext.h"
#include "station/recording.h"
#include "station/station.h"
#include "ui_alarms.h"
#include "ui_rec_tab.h"

namespace quorvi {

namespace {

// Alarm times are shown to the second, in 24-hour form.
const QString kHora = QStringLiteral("HH:mm:ss");

QString valueText(AlarmKind kind, const std::optional<double>& valor) {
  if (!valor) return {};
  if (kind == AlarmKind::Loudness) return QStringLiteral(" (%1 LUFS)").arg(*valor, 0, 'f', 1);
  if (kind == AlarmKind::TruePeak) return QStringLiteral(" (%1 dBTP)").arg(*valor, 0, 'f', 1);
  return {};
}

}  // namespace

// Defined here, where both generated Ui types are complete, since std::unique_ptr must be able to
// destroy them.
RecTab::~RecTab() = default;

RecTab::RecTab(TFrmPrincipal& window)
    : TabPage(window, QStringLiteral("TabSheet1")),
      ui_(std::make_unique<Ui::RecTab>()),
      alarmsUi_(std::make_unique<Ui::AlarmControls>()) {
  // The tab's font is set before setupUi so the form's widgets start from it.
  setFont(uiFont(13, true));
  ui_->setupUi(this);
  fitText(this);
  VideoGrabber1_ = new TVideoGrabber(&station_.recorder(), this);
  takePlace(ui_->VideoGrabber1, VideoGrabber1_);
  VideoGrabber1_->setVuMeter(vu_Bargraph);

  // The alarm form is set up on the same widget after the tab's own form, and fitText runs again
  // for its widgets.
  alarmsUi_->setupUi(this);
  fitText(this);  // before the title's own font: it keeps the size the tab's font gives it
  alarmsUi_->lblalarmes->hide();
  alarmsUi_->lblloudness->setFont(uiFont(10, false));
  alarmsUi_->lblEventosDeHoje->setFont(uiFont(9, true));
  alarmsUi_->lsteventos->setFont(uiFont(9, false));
  alarmsUi_->lblsaudets->setFont(uiFont(10, false));
  // Stays hidden until VideoGrabber1TsHealth receives its first bin and shows it.
  alarmsUi_->lblsaudets->hide();  // a network source's only
  connect(&station_.recorder(), &media::Grabber::OnTsHealth, this, &RecTab::VideoGrabber1TsHealth);
  connect(&loudnessTimer_, &QTimer::timeout, this, &RecTab::showLoudness);
  // Ticks every 1000 ms whether or not anything is captured; showLoudness clears the label while
  // the reading is invalid.
  loudnessTimer_.start(1000);

  // Each control goes through on(), so an exception from a handler ends in the error box instead
  // of the event loop.
  on(ui_->SpeedButton6, &QPushButton::clicked, &RecTab::SpeedButton6Click);
  on(ui_->rec, &QPushButton::clicked, &RecTab::recClick);
  on(ui_->stop, &QPushButton::clicked, &RecTab::stopClick);
  on(ui_->CheckBox2, &QCheckBox::toggled, &RecTab::CheckBox2Click);
  on(ui_->btvisualizastreaming, &QPushButton::clicked, &RecTab::btvisualizastreamingClick);
  // A lambda is needed here because on() takes only handlers without arguments; the call is still
  // guarded.
  connect(&station_.recorder(), &media::Grabber::OnFrameProgress, this,
          [this](quint32 number, qint64 time, int id) {
            guarded([&] { VideoGrabber1FrameProgress(number, time, id); });
          });
}

// Channel 0 drives VU1 and channel 1 drives VU2; passing nullptr detaches both meters.
void RecTab::attachMeters(bool on) {
  VideoGrabber1_->SetVUMeterSetting(0, vu_Handle, on ? ui_->VU1 : nullptr);
  VideoGrabber1_->SetVUMeterSetting(1, vu_Handle, on ? ui_->VU2 : nullptr);
}

// Unchecking fires toggled, which runs CheckBox2Click, so each new preview starts out of full
// screen.
void RecTab::SpeedButton6Click() {
  attachMeters(true);
  station_.recording().startPreview();
  ui_->CheckBox2->setEnabled(true);
  ui_->CheckBox2->setChecked(false);
}

void RecTab::recClick() {
  attachMeters(true);
  // A recording that could not start has pressed "Stop" already.
  if (!station_.recording().start()) return;
  // Reached only when the recording started, so a failed start leaves the check box as it was.
  ui_->CheckBox2->setEnabled(true);
  ui_->CheckBox2->setChecked(false);
}

void RecTab::stopClick() {
  attachMeters(false);
  station_.recording().stop();
  // Only disabled: its checked state stays until the next preview or recording unchecks it.
  ui_->CheckBox2->setEnabled(false);
}

void RecTab::CheckBox2Click() {
  VideoGrabber1_->setDisplay_FullScreen(ui_->CheckBox2->isChecked());
}

void RecTab::btvisualizastreamingClick() {
  const QString url = station_.recorder().StreamingURL();
  // An empty URL means no stream, so nothing is opened.
  if (url.isEmpty()) return;
  QDesktopServices::openUrl(QUrl(url));
}

void RecTab::VideoGrabber1FrameProgress(quint32, qint64, int FrameId) {
  // Only the frame id is used; the number and time from the signal are ignored.
  ui_->lblcapturado->setText(frameTimeText(station_.recorder(), FrameId));
}

void RecTab::showChannelName(const QString& descritor) { ui_->descritor1->setText(descritor); }

void RecTab::showSegmentLength(int seconds) {
  ui_->lbl_duracao->setText(segmentLengthText(seconds));
}

void RecTab::enableStreamingView(bool on) { ui_->btvisualizastreaming->setEnabled(on); }

// The strip lists what is wrong now; the day's list what was, newest first, and what is.
void RecTab::showAlarms(const AlarmsChanged& alarms) {
  QStringList active;
  for (const AlarmItem& a : alarms.active)
    active << QStringLiteral("%1 desde %2%3")
                  .arg(alarmTitle(a.kind), a.inicio.toString(kHora), valueText(a.kind, a.valor));
  QLabel* strip = alarmsUi_->lblalarmes;
  // With no active alarm the strip is emptied and hidden.
  strip->setText(active.isEmpty() ? QString() : QStringLiteral("ALARME: ") + active.join(" · "));
  strip->setVisible(!active.isEmpty());

  QListWidget* list = alarmsUi_->lsteventos;
  list->clear();
  // Today comes from the station's clock through now(), not from the system clock.
  const QDate today = now().date();
  // Active alarms come first, in red, and the ended events follow.
  for (const AlarmItem& a : alarms.active) {
    auto* item = new QListWidgetItem(
        QStringLiteral("%1 %2").arg(a.inicio.toString(kHora), alarmTitle(a.kind)), list);
    item->setForeground(QColor(255, 80, 80));
    item->setToolTip(
        QStringLiteral("%1 desde %2%3")
            .arg(alarmTitle(a.kind), a.inicio.toString(kHora), valueText(a.kind, a.valor)));
  }
  // Walks backwards, so the last entry of alarms.today is listed first.
  for (auto e = alarms.today.crbegin(); e != alarms.today.crend(); ++e) {
    // An event is kept if it began or ended today, so one running from 23:50 to 00:10 still shows
    // after midnight.
    if (e->fim.date() != today && e->inicio.date() != today) continue;
    auto* item = new QListWidgetItem(
        QStringLiteral("%1 %2").arg(e->inicio.toString(kHora), alarmTitle(e->kind)), list);
    item->setToolTip(
        QStringLiteral("%1: %2 – %3 (%4 s)%5")
            .arg(alarmTitle(e->kind), e->inicio.toString(kHora), e->fim.toString(kHora))
            .arg(std::max<qint64>(1, e->inicio.secsTo(e->fim)))
            .arg(valueText(e->kind, e->valor)));
  }
}

// Loudness of the captured sound, once a second while something is captured.
void RecTab::showLoudness() {
  const TLoudness l = station_.recorder().CurrentLoudness();
  const QString text =
      l.valid ? QStringLiteral("Loudness  M %1  S %2  I %3 LUFS   LRA %4 LU   Pico %5 dBTP")
                    .arg(l.momentary, 0, 'f', 1)
                    .arg(l.shortTerm, 0, 'f', 1)
                    .arg(l.integrated, 0, 'f', 1)
                    .arg(l.range, 0, 'f', 1)
                    .arg(l.truePeak, 0, 'f', 1)
              : QString();
  // The label is rewritten only when the text changes.
  if (alarmsUi_->lblloudness->text() != text) alarmsUi_->lblloudness->setText(text);
}

// A network source's transport-stream health: each check's errors since the start, and when
// the last one came.
void RecTab::VideoGrabber1TsHealth(const TsHealthBin& Bin) {
  // Bins accumulate in tsHealth_ from the start, and the label stays visible once shown.
  tsHealth_.add(Bin);
  alarmsUi_->lblsaudets->setText(tsHealth_.text());
  alarmsUi_->lblsaudets->show();
}

}  // namespace quorvi
