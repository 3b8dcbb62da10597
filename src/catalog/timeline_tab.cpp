// The PLAYER tab's timeline of a day: open the clip of a moment, mark a range across files, and
// the day's continuity report.
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QPageSize>
#include <QPdfWriter>

#include "app/TFrmPrincipal.h"
#include "catalog/timelineview.h"
#include "core/alarms.h"
#include "core/error.h"
#include "core/timecode.h"
#include "core/timeline.h"

namespace quorvi {

namespace {

QString stamp(const QDateTime& t) { return t.toString(QStringLiteral("dd/MM/yyyy HH:mm:ss.zzz")); }

// A time of day as the marks' labels write frames: "HH:MM:SS:FF".
QString timeOfDayText(const QDateTime& t) {
  return FrameToHMSF30(qint64(t.time().msecsSinceStartOfDay()) * 30 / 1000);
}

QString alarmName(const QString& code) {
  const auto kind = alarmKindFromCode(code);
  return kind ? alarmTitle(*kind) : code;
}

// One landscape page: the figures, the day's timeline, the gaps, the alarms and the loudness
// per hour. Lists longer than the page ends with how many more the CSV holds.
QString writeReportPdf(const QString& path, const ContinuityReport& r, const Timeline& timeline) {
  QPdfWriter pdf(path);
  pdf.setPageSize(QPageSize(QPageSize::A4));
  pdf.setPageOrientation(QPageLayout::Landscape);
  pdf.setResolution(96);
  pdf.setTitle(QStringLiteral("Relatório de continuidade"));
  pdf.setCreator(QStringLiteral("Quorvi"));
  QPainter p;
  if (!p.begin(&pdf)) return QStringLiteral("Não foi possível gravar o relatório %1.").arg(path);
  const QRect page = pdf.pageLayout().paintRectPixels(96);
  const int w = page.width();
  QFont font(QStringLiteral("DejaVu Sans"));
  auto text = [&](int x, int y, const QString& s, int px, bool bold = false) {
    font.setPixelSize(px);
    font.setBold(bold);
    p.setFont(font);
    p.setPen(Qt::black);
    p.drawText(QPoint(x, y), s);
  };
  const qint64 range = r.from.msecsTo(r.to);
  text(0, 18,
       QStringLiteral("Relatório de continuidade — %1 — %2")
           .arg(r.canal.isEmpty() ? QStringLiteral("canal") : r.canal,
                r.from.date().toString(QStringLiteral("dd/MM/yyyy"))),
       18, true);
  text(0, 40,
       QStringLiteral("De %1 a %2   Tempo coberto: %3 (%4 %)   Segmentos: %5   Lacunas: %6   "
                      "Alarmes: %7   Pico máximo: %8 dBTP")
           .arg(stamp(r.from), stamp(r.to), lengthText(r.coveredMs))
           .arg(range > 0 ? 100.0 * double(r.coveredMs) / double(range) : 0.0, 0, 'f', 2)
           .arg(r.segments)
           .arg(r.gaps.size())
           .arg(r.alarms.size())
           .arg(r.maxPeak ? QString::number(*r.maxPeak, 'f', 1) : QStringLiteral("-")),
       11);
  paintTimeline(p, QRect(0, 52, w, 150), timeline, r.from.toMSecsSinceEpoch(),
                r.to.toMSecsSinceEpoch());
  // Legend of the colours.
  int lx = 0;
  font.setPixelSize(10);
  for (const char* cause :
       {"sem sinal", "dispositivo ausente", "falha do programa", "programa encerrado"}) {
    const QString c = QString::fromUtf8(cause);
    p.fillRect(QRect(lx, 208, 10, 10), gapColor(c));
    text(lx + 14, 217, c, 10);
    lx += 150;
  }
  p.fillRect(QRect(lx, 208, 10, 10), QColor(0x2f, 0x9e, 0x44));
  text(lx + 14, 217, QStringLiteral("gravado"), 10);
  p.fillRect(QRect(lx + 90, 208, 10, 10), QColor(0xff, 0xb0, 0x00));
  text(lx + 104, 217, QStringLiteral("alarme"), 10);

  const int colW = w / 3 - 8, listTop = 240, line = 13;
  const int rows = (page.height() - listTop - 20) / line;
  auto list = [&](int x, const QString& title, const QStringList& lines) {
    text(x, listTop, title, 12, true);
    const int shown = lines.size() > rows ? rows - 1 : int(lines.size());
    for (int i = 0; i < shown; ++i) text(x, listTop + (i + 1) * line + 2, lines[i], 10);
    if (shown < lines.size())
      text(x, listTop + (shown + 1) * line + 2,
           QStringLiteral("… e mais %1 (ver o CSV)").arg(lines.size() - shown), 10);
  };
  QStringList gaps;
  for (const TimelineGap& g : r.gaps)
    gaps.append(QStringLiteral("%1 – %2  %3  %4")
                    .arg(QDateTime::fromMSecsSinceEpoch(g.startMs).toString("HH:mm:ss.zzz"),
                         QDateTime::fromMSecsSinceEpoch(g.endMs).toString("HH:mm:ss.zzz"),
                         lengthText(g.endMs - g.startMs), g.causa));
  QStringList alarms;
  for (const TimelineAlarm& a : r.alarms)
    alarms.append(QStringLiteral("%1 – %2  %3")
                      .arg(QDateTime::fromMSecsSinceEpoch(a.startMs).toString("HH:mm:ss.zzz"),
                           a.endMs
                               ? QDateTime::fromMSecsSinceEpoch(*a.endMs).toString("HH:mm:ss.zzz")
                               : QStringLiteral("…"),
                           alarmName(a.tipo)));
  QStringList hours;
  for (const HourLoudness& h : r.hours)
    hours.append(QStringLiteral("%1  %2  %3 LUFS  %4 dBTP")
                     .arg(h.hour.toString(QStringLiteral("HH:mm")), lengthText(h.coveredMs),
                          h.lufs ? QString::number(*h.lufs, 'f', 1) : QStringLiteral("-"),
                          h.peak ? QString::number(*h.peak, 'f', 1) : QStringLiteral("-")));
  list(0, QStringLiteral("Lacunas"), gaps);
  list(colW + 12, QStringLiteral("Alarmes"), alarms);
  list(2 * (colW + 12), QStringLiteral("Loudness por hora"), hours);
  return p.end() ? QString() : QStringLiteral("Não foi possível gravar o relatório %1.").arg(path);
}

}  // namespace

QDateTime TFrmPrincipal::instante() const {
  const QDateTime at =
      QDateTime::fromString(edtInstante->text(), QStringLiteral("dd/MM/yyyy HH:mm:ss"));
  if (!at.isValid())
    throw Error(QStringLiteral("Data e hora inválidas: %1").arg(edtInstante->text()));
  return at;
}

void TFrmPrincipal::carregaLinhaTempo() {
  const QDate day = instante().date();
  const QDateTime from(day, QTime(0, 0)), to(day.addDays(1), QTime(0, 0));
  timeline_ = std::make_shared<const Timeline>(Timeline::load(DM->connectionName(), from, to, shownStation()));
  playerSegmentPath_.clear();  // indexes changed
  linhaTempo->setTimeline(timeline_, day);
}

QDateTime TFrmPrincipal::playerWallTime(qint64 frame) {
  const QString clip = VideoGrabber2->PlayerFileName();
  if (!timeline_ || clip.isEmpty()) return {};
  if (playerSegmentPath_ != clip) {
    playerSegmentPath_ = clip;
    playerSegment_ = timeline_->segmentOf(clip);
  }
  if (playerSegment_ < 0) return {};
  return QDateTime::fromMSecsSinceEpoch(timeline_->segments()[playerSegment_].startMs +
                                        (frame * 1000 + 15) / 30);
}

QString TFrmPrincipal::channelName() const {
  const QString name = descritor1->text().trimmed();
  return name.isEmpty() ? canal_atual : name;
}

void TFrmPrincipal::linhaTempoClick(const QDateTime& at) {
  if (!timeline_) return;
  const auto pos = timeline_->clipAt(at);
  if (!pos) return;  // nothing recorded there
  if (VideoGrabber2->PlayerFileName() != pos->path || !VideoGrabber2->IsPlayerOpen()) {
    VideoGrabber2->setPlayerFileName(pos->path);
    if (!VideoGrabber2->OpenPlayer()) return;  // the engine said why
  }
  // The bar is the player's seek: its range is the clip's frames once the clip is open.
  TB->setValue(int(pos->frame));
  linhaTempo->setPosition(at.toMSecsSinceEpoch());
}

void TFrmPrincipal::linhaTempoSelect(const QDateTime& from, const QDateTime& to) {
  if (!timeline_ || to <= from) return;
  exportRange_ = std::make_pair(from, to);
  const auto in = timeline_->clipAt(from);
  markIn_ = {in ? in->path : QString(), in ? in->frame : 0, from};
  showExportRange();
}

// The marks of a range on the wall clock: IN and OUT as times of day, the length, and the
// times in the export's fields (the date in their tooltips).
void TFrmPrincipal::showExportRange() {
  const auto [from, to] = *exportRange_;
  Lblcue_in->setText(timeOfDayText(from));
  Lblcue_out->setText(timeOfDayText(to));
  LblDuracao->setText(FrameToHMSF30((from.msecsTo(to) * 30 + 500) / 1000));
  // The day is the timeline's; the fields are narrow.
  edtStartTime->setText(from.toString(QStringLiteral("HH:mm:ss.zzz")));
  edtStopTime->setText(to.toString(QStringLiteral("HH:mm:ss.zzz")));
  edtStartTime->setToolTip(stamp(from));
  edtStopTime->setToolTip(stamp(to));
  linhaTempo->setSelection(std::make_pair(from.toMSecsSinceEpoch(), to.toMSecsSinceEpoch()));
}

void TFrmPrincipal::btnIrInstanteClick() {
  const QDateTime at = instante();
  if (at.date() != linhaTempo->day() || !timeline_) carregaLinhaTempo();
  linhaTempo->centerOn(at.toMSecsSinceEpoch());
  if (!timeline_->clipAt(at)) {
    showMessage(QStringLiteral("Nada foi gravado em %1.").arg(stamp(at).left(19)), {},
                QMessageBox::Warning);
    return;
  }
  linhaTempoClick(at);
}

void TFrmPrincipal::btnRelatorioClick() {
  QString target = options_.reportDialog ? options_.reportDialog() : [this] {
    QFileDialog dialog(this, QStringLiteral("Relatório de continuidade"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setNameFilter(QStringLiteral("CSV (*.csv)"));
    dialog.setDefaultSuffix(QStringLiteral("csv"));
    dialog.selectFile(
        QStringLiteral("continuidade-%1.csv").arg(instante().date().toString("yyyy-MM-dd")));
    return dialog.exec() == QDialog::Accepted ? dialog.selectedFiles().value(0) : QString();
  }();
  if (target.isEmpty()) return;
  if (!target.endsWith(QLatin1String(".csv"), Qt::CaseInsensitive))
    target += QStringLiteral(".csv");
  const QString pdf = target.chopped(4) + QStringLiteral(".pdf");
  const QDate day = instante().date();
  const QDateTime from(day, QTime(0, 0)), to(day.addDays(1), QTime(0, 0));
  if (!timeline_ || linhaTempo->day() != day) carregaLinhaTempo();
  const ContinuityReport report = continuityReport(*timeline_, from, to);
  QString error = writeReportCsv(target, report);
  if (error.isEmpty()) error = writeReportPdf(pdf, report, *timeline_);
  if (!error.isEmpty()) {
    showMessage(error, QStringLiteral("Relatório"), QMessageBox::Warning);
    return;
  }
  showMessage(QStringLiteral("Relatório gravado em %1 e %2.")
                  .arg(QDir::toNativeSeparators(target), QDir::toNativeSeparators(pdf)),
              QStringLiteral("Relatório"));
}

void TFrmPrincipal::btnVerificarManifestoClick() {
  const QString file = options_.openDialog ? options_.openDialog() : [this] {
    return QFileDialog::getOpenFileName(
        this, QStringLiteral("Verificar manifesto"), {},
        QStringLiteral("Manifesto ou vídeo (*.sha256 *.wmv);;Todos os arquivos (*)"), nullptr,
        QFileDialog::DontUseNativeDialog);
  }();
  if (file.isEmpty()) return;
  const ManifestCheck check = verifyManifest(file);
  showMessage(check.message, QStringLiteral("Manifesto"),
              check.ok ? QMessageBox::Information : QMessageBox::Warning);
}

}  // namespace quorvi
