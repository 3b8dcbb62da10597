#include "station/recording.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QScopedValueRollback>
#include <utility>

#include "core/catalogwriter.h"
#include "core/filemodes.h"
#include "core/formats.h"
#include "media/Grabber.h"
#include "station/alarmdesk.h"
#include "station/channel.h"
#include "station/freespace.h"
#include "station/ledgerrows.h"
#include "station/leftopen.h"
#include "station/station.h"

namespace quorvi {

namespace {
QString dayTime(const QDateTime& t) { return t.toString(QStringLiteral("dd/MM/yyyy HH:mm:ss")); }
QDateTime later(const QDateTime& a, const QDateTime& b) {
  if (!a.isValid()) return b;
  return b.isValid() && b > a ? b : a;
}
}  // namespace

Recording::Recording(Station& station) : station_(station) {
  media::Grabber* g = &station_.recorder();
  // The engine's reports, each run through the station's guard.
  auto on = [this, g](auto signal, auto handler) {
    connect(g, signal, this, [this, handler](auto... args) {
      station_.guarded([&] { (this->*handler)(args...); });
    });
  };
  on(&media::Grabber::OnFrameProgress, &Recording::VideoGrabber1FrameProgress);
  on(&media::Grabber::OnRecordingCompleted, &Recording::VideoGrabber1RecordingCompleted);
  on(&media::Grabber::OnDiskFull, &Recording::VideoGrabber1DiskFull);
  on(&media::Grabber::OnError, &Recording::recorderError);
  on(&media::Grabber::OnSignalLost, &Recording::VideoGrabber1SignalLost);
  on(&media::Grabber::OnSignalRestored, &Recording::VideoGrabber1SignalRestored);
  on(&media::Grabber::OnFirstRecordedPicture, &Recording::VideoGrabber1FirstRecordedPicture);
  on(&media::Grabber::OnTsHealth, &Recording::VideoGrabber1TsHealth);
}

RunMarker Recording::marker() const {
  return RunMarker(QFileInfo(station_.store().file).absoluteFilePath() +
                   QStringLiteral(".gravando"));
}

bool Recording::startPreview() {
  station_.recorder().StartPreview();
  station_.publish(BannerChanged{QStringLiteral("PREVIEW")});
  return true;
}

bool Recording::start() {
  // criadir lets events through, the recovery's result among them.
  const QScopedValueRollback starting(starting_, true);
  const Channel& channel = station_.channel();
  station_.log(QStringLiteral("Rec"),
               QStringLiteral("%1; %2 (%3)")
                   .arg(station_.by(), channel.canal_atual(), channel.descritor().trimmed()));
  criadir();
  media::Grabber& g = station_.recorder();
  if (channel.duracao_segmento() > 0) g.setRecordingTimerInterval(channel.duracao_segmento());
  g.setRecordingTimer(rt_RecordToNewFile);
  g.setHoldRecording(false);
  g.StartPreview();
  station_.freeSpace().keepQuietly();  // room first, so the recorder does not find the disk full
  // A recording that could not start (folder, encoder, device) is reported by the engine and
  // must not read "GRAVANDO".
  if (!g.StartRecording()) {
    const Station::Origin origin(station_, QStringLiteral("a gravação não começou"));
    station_.controls().stop();
    return false;
  }
  wanted_ = true;
  stoppedByFullDisk_ = {};
  markerState_ = {channel.canal_atual(), station_.now()};
  markerLive_ = true;
  keepMarker();
  station_.publish(BannerChanged{QStringLiteral("GRAVANDO")});
  station_.publish(RecordingChanged{true});
  return true;
}

void Recording::stop() {
  station_.log(QStringLiteral("Stop"), station_.by());
  flushTsHealth();
  wanted_ = false;
  stoppedByFullDisk_ = {};
  markerLive_ = false;
  marker().clear();
  station_.status(QStringLiteral("retomada"), {});
  closeGap(station_.now());  // a signal lost until "Stop": the whole stretch was wanted
  media::Grabber& g = station_.recorder();
  g.StopRecording();
  g.StopPreview();
  station_.publish(BannerChanged{QStringLiteral("STOP")});
  station_.publish(RecordingChanged{false});
}

void Recording::criadir() {
  const QDate today = station_.now().date();
  data_hoje_ = shortDate(today);
  const QString folder =
      station_.channel().caminho_gravacao() + u'/' + today.toString(QStringLiteral("yyyy")) + u'/' +
      today.toString(QStringLiteral("MM")) + u'/' + today.toString(QStringLiteral("dd"));
  makeFolders(folder);  // a failure is the recorder's to meet when it opens the file
  station_.recorder().setStoragePath(folder + u'/');
  QCoreApplication::processEvents();
}

void Recording::VideoGrabber1FrameProgress(quint32, qint64, int) {
  // The stamp and the day change only with the second: the rest of the frames cost a compare.
  // The local time (a time zone lookup) is made once a second.
  const qint64 second = station_.nowMs() / 1000;
  const bool newSecond = std::exchange(stampSecond_, second) != second;
  media::Grabber& g = station_.recorder();
  QDateTime clock;
  if (newSecond || g.TextOverlay_String() != stampText_) {
    clock = station_.now();
    stampText_ = QStringLiteral(" Gravado em : ") + shortDateLongTime(clock);
    g.setTextOverlay_String(stampText_);
  }
  // Any frame after midnight moves the next segment to the new day's folder.
  if (newSecond && shortDate(clock.date()) != data_hoje_) criadir();
}

void Recording::VideoGrabber1RecordingCompleted(const QString&, bool Success) {
  const QDateTime inicio = station_.now();
  // fim: the clock plus the segment length, added directly so lengths of a day or more work.
  const QDateTime fim = station_.now().addSecs(qMax(0, station_.channel().duracao_segmento()));
  const media::Grabber& g = station_.recorder();
  // The writer journals the rows on disk and writes them on its own thread: a busy or broken
  // catalog never holds up the station, and the row keeps the time of this report.
  station_.catalogWriter().write(clipRow(
      inicio, fim, g.Last_Recording_FileName(), station_.channel().rowChannel(),
      Success ? SegmentState::Complete : SegmentState::Partial, g.Last_Recording_Segment()));
}

void Recording::VideoGrabber1SignalLost(const QDateTime& Since, GapCause Cause) {
  // A stretch already open (the last run's end, a stop) goes on: one row, never lost.
  if (!gap_.since.isValid()) {
    gap_ = {Since, Cause};
    keepMarker();
  }
  station_.alarms().began(AlarmKind::NoSignal, Since, {});
  station_.publish(BannerChanged{QStringLiteral("SEM SINAL")});
  const QString what = Cause == GapCause::DeviceMissing ? QStringLiteral("Dispositivo ausente")
                                                        : QStringLiteral("Sem sinal");
  station_.status(QStringLiteral("sinal"),
                  QStringLiteral("%1 desde %2 — a fonte é reaberta a cada %3 s e a gravação "
                                 "continua quando o sinal voltar")
                      .arg(what, dayTime(Since))
                      .arg(station_.recorder().ReopenInterval() / 1000));
}

void Recording::VideoGrabber1SignalRestored(const QDateTime& At) {
  closeGap(At);
  if (wanted_) station_.publish(BannerChanged{QStringLiteral("GRAVANDO")});
}

void Recording::VideoGrabber1FirstRecordedPicture(const QDateTime& At) {
  // The recording that resumed after the program's end: the stretch in between is a gap.
  if (!firstPictureOfRun_.isValid()) firstPictureOfRun_ = At;
  if (markerLive_ && !markerState_.firstPicture.isValid()) markerState_.firstPicture = At;
  const bool gapOpen = gap_.since.isValid();
  closeGap(At);  // keeps the marker when it closes a gap
  if (!gapOpen) keepMarker();
}

void Recording::openGap(const QDateTime& since, GapCause cause) {
  gap_ = {since, cause};
  keepMarker();
}

void Recording::keepMarker() {
  if (!markerLive_) return;
  if (gap_.since.isValid()) {
    // Killed before the recovery settles it, the next run takes this start as it stands.
    markerState_.gapSince = gap_.inherited ? later(gap_.since, gap_.lastWrite) : gap_.since;
    markerState_.gapCause = gapCauseText(gap_.cause);
    markerState_.gapEnd = gap_.end;
  }
  marker().set(markerState_);
}

void Recording::inheritGap(const RunMarker::State& previous) {
  GapCause cause = previous.ended.isValid() ? GapCause::ProgramEnded : GapCause::ProgramFailure;
  const GapCause itsCause = gapCauseFromText(previous.gapCause).value_or(GapCause::ProgramFailure);
  QDateTime since;
  if (previous.gapSince.isValid() && !previous.gapEnd.isValid()) {
    // Nothing was recorded since that stretch began: it goes on.
    since = previous.gapSince;
    cause = itsCause;
  } else {
    // Its row was handed over before the end; the same key writes it once whatever happened.
    if (previous.gapSince.isValid() && previous.gapEnd > previous.gapSince)
      station_.catalogWriter().write(
          gapRow(station_.channel().rowChannel(), previous.gapSince, previous.gapEnd, itsCause));
    since = later(later(previous.firstPicture, previous.gapEnd), previous.ended);
    if (!since.isValid()) since = previous.since;
  }
  if (!since.isValid()) return;
  gap_ = {since, cause, true, {}};
  // Should the recovery learn nothing (the catalog away, a file with no picture whole), the last
  // write into a segment file since that recording began is the best bound left; read now,
  // before any repair touches the files.
  const QDateTime now = station_.now();
  for (const QString& root : station_.channel().recordingRoots()) {
    if (root.isEmpty()) continue;
    for (const QString& day : leftOpenDays(root, previous.since.date())) {
      const QFileInfoList files = QDir(day).entryInfoList(
          {QStringLiteral("qrv*.asf"), QStringLiteral("qrv*.avi")}, QDir::Files);
      for (const QFileInfo& f : files) {
        const QDateTime written = f.lastModified();
        if (written > since && written <= now) gap_.lastWrite = later(gap_.lastWrite, written);
      }
    }
  }
}

QDateTime Recording::settleInheritedGap(const QDateTime& lastPicture) {
  if (!gap_.inherited) return {};
  gap_.inherited = false;
  const QDateTime settled = later(gap_.since, lastPicture.isValid() ? lastPicture : gap_.lastWrite);
  if (!gap_.end.isValid() || settled < gap_.end) gap_.since = settled;
  const QDateTime since = gap_.since;
  if (gap_.end.isValid())
    closeGap(gap_.end);  // this run's first picture came meanwhile
  else
    keepMarker();
  return since;
}

void Recording::VideoGrabber1TsHealth(const TsHealthBin& Bin) {
  const RowChannel channel = station_.channel().rowChannel();
  if (!tsHealth_) tsHealth_.emplace(channel.canal, channel.descritor);
  for (CatalogRow& row : tsHealth_->add(Bin)) station_.catalogWriter().write(std::move(row));
}

void Recording::flushTsHealth() {
  if (!tsHealth_) return;
  for (CatalogRow& row : tsHealth_->flush()) station_.catalogWriter().write(std::move(row));
  tsHealth_.reset();
}

void Recording::closeGap(const QDateTime& end) {
  station_.alarms().ended(AlarmKind::NoSignal, end, {});
  if (!gap_.since.isValid()) return;
  if (!gap_.end.isValid()) gap_.end = end;
  // The last run's stretch waits for the recovery to settle where it began.
  if (gap_.inherited) {
    keepMarker();
    return;
  }
  // In the marker first: a kill before the writer has journalled the row writes it at the next
  // start under the same key.
  keepMarker();
  if (gap_.end > gap_.since)
    station_.catalogWriter().write(
        gapRow(station_.channel().rowChannel(), gap_.since, gap_.end, gap_.cause));
  gap_ = {};
  station_.status(QStringLiteral("sinal"), {});
}

void Recording::VideoGrabber1DiskFull() {
  {
    const Station::Origin origin(station_, gapCauseText(GapCause::DiskFull));
    station_.controls().stop();
  }
  openStopGap(GapCause::DiskFull);
  stoppedByFullDisk_ = gap_.since;
  station_.status(QStringLiteral("sinal"),
                  QStringLiteral("Gravação interrompida (disco cheio) desde %1 — recomeça sozinha "
                                 "quando houver espaço livre")
                      .arg(dayTime(gap_.since)));
  station_.publish(Notice{QStringLiteral("Não há mais espaço disponível no disco!")});
}

// A capture or recording that cannot go on is never silent, and a recording it ended shows as
// stopped, as after a full disk.
void Recording::recorderError(const QString& why) {
  if (wanted_ && !station_.recorder().IsRecording()) {
    const Station::Origin origin(station_, QStringLiteral("erro de gravação: ") + why);
    station_.controls().stop();
    openStopGap(GapCause::RecordingError);
  }
  station_.publish(Notice{why, {}, Notice::Level::Error});
}

void Recording::openStopGap(GapCause cause) {
  gap_ = {station_.now(), cause};
  // Still wanted: the marker stays (the next start resumes) and keeps the gap.
  markerLive_ = true;
  keepMarker();
  station_.status(QStringLiteral("sinal"), QStringLiteral("Gravação interrompida (%1) desde %2")
                                               .arg(gapCauseText(cause), dayTime(gap_.since)));
}

void Recording::finish(bool byShutdown) {
  gap_.inherited = false;  // no later picture can be learnt now
  closeGap(station_.now());
  flushTsHealth();
  if (byShutdown && markerLive_) {
    // A shutdown ended it in good order: the gap until the next start has that cause.
    if (auto state = marker().read()) {
      state->ended = station_.now();
      marker().set(*state);
    }
  }
  if (!byShutdown) marker().clear();  // closed by hand: nothing to resume
  media::Grabber& g = station_.recorder();
  g.StopRecording();
  // The last segment's row is handed to the catalog writer before the program ends.
  g.WaitForFinalisedFiles();
  QCoreApplication::sendPostedEvents(&g, QEvent::MetaCall);
  g.StopPreview();
}

}  // namespace quorvi
