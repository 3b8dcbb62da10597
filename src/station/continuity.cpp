#include "station/continuity.h"

#include <QFileInfo>
#include <QSet>

#include "core/catalogwriter.h"
#include "media/Grabber.h"
#include "station/channel.h"
#include "station/ledgerrows.h"
#include "station/leftopen.h"
#include "station/recording.h"
#include "station/station.h"

namespace quorvi {

namespace {
const QString kContinuidade = QStringLiteral("CONTINUIDADE");
QString dayTime(const QDateTime& t) { return t.toString(QStringLiteral("dd/MM/yyyy HH:mm:ss")); }
}  // namespace

Continuity::~Continuity() {
  if (recovery_.joinable()) recovery_.join();
}

void Continuity::readSettings() {
  const IniFile ini = station_.settings();
  station_.recorder().setStallTimeout(
      qMax(0, ini.ReadInteger(kContinuidade, QStringLiteral("sem_sinal"), 3)) * 1000);
  retomar_ = ini.ReadBool(kContinuidade, QStringLiteral("retomar"), true);
}

void Continuity::startRecovery() {
  const QStringList roots = station_.channel().recordingRoots();
  // Rows waiting in the journal name files that are closed, just not cataloged yet.
  QSet<QString> waiting;
  for (const CatalogRow& row : RowJournal(station_.catalogWriter().journalPath()).pending())
    for (const auto& [column, value] : row.campos)
      if (column == QLatin1String("arquivo")) waiting.insert(value.toString());
  CatalogStore store = station_.store();
  store.file = QFileInfo(store.file).absoluteFilePath();
  // Read now: a recording the operator or the schedule starts before the recovery ends sets a
  // marker of its own, which is no sign of an unplanned stop.
  previousRun_ = station_.recording().marker().read();
  // The stretch since that run ended is open before anything records, so a recording started
  // now keeps it in its own marker.
  if (previousRun_) station_.recording().inheritGap(*previousRun_);
  const QDate today = station_.now().date();
  recovery_ = std::thread([this, roots, store, waiting, today] {
    QString error;
    const QList<LeftOpenFile> found = recoverLeftOpen(roots, store, waiting, today, &error);
    QMetaObject::invokeMethod(
        this, [this, found, error] { station_.guarded([&] { recoveryFinished(found, error); }); },
        Qt::QueuedConnection);
  });
}

void Continuity::recoveryFinished(const QList<LeftOpenFile>& found, const QString& error) {
  finished_ = true;
  if (!error.isEmpty())
    qWarning("Recuperação de arquivos não feita (catálogo ilegível): %s", qPrintable(error));
  Recording& recording = station_.recording();
  const RowChannel channel = station_.channel().rowChannel();
  QDateTime lastPicture;  // the last picture the ended run recorded
  int recovered = 0;
  int unrepaired = 0;  // kept for the next start
  for (const LeftOpenFile& f : found) {
    const media::RecoveredSegment& r = f.segment;
    const bool whole = r.repair.outcome == media::RepairOutcome::Repaired ||
                       r.repair.outcome == media::RepairOutcome::Complete;
    TSegmentInfo measured;
    measured.inicio = r.inicio;
    measured.fim = r.fim;
    measured.frames = r.repair.videoFrames;
    measured.samples = r.repair.audioSamples;
    // Never cataloged twice; a file whose repair failed before has its "parcial" row under the
    // first key already.
    const QString chave =
        (f.triedBefore && whole ? QStringLiteral("reparado:") : QStringLiteral("recuperado:")) +
        r.path;
    if (!whole) ++unrepaired;
    if (!whole) {
      // Kept untouched and never deleted by the program: no clip row names it.
      qWarning("%s: %s", qPrintable(r.path), qPrintable(r.repair.why));
      CatalogRow segment = segmentRow(r.path, channel, SegmentState::Unrepaired, measured);
      segment.chave = chave;
      station_.catalogWriter().write(std::move(segment));
      continue;
    }
    // The clip row as if the file had been reported when its last picture was written.
    CatalogRow clip = clipRow(r.fim, r.fim.addSecs(qMax(0, station_.channel().duracao_segmento())),
                              r.path, channel, SegmentState::Recovered, measured);
    clip.chave = chave;
    clip.children.first().chave = chave;
    station_.catalogWriter().write(std::move(clip));
    ++recovered;
    if (!lastPicture.isValid() || r.fim > lastPicture) lastPicture = r.fim;
  }

  const auto marker = std::exchange(previousRun_, std::nullopt);
  // The stretch since the last run's last picture; written now if this run's first picture
  // came meanwhile, else closed by it.
  if (marker && !lastPicture.isValid()) lastPicture = marker->ended;
  const QDateTime gapSince = recording.settleInheritedGap(lastPicture);
  QString text;
  if (recovered > 0)
    text = QStringLiteral("%1 arquivo(s) deixado(s) aberto(s) foram recuperados e catalogados")
               .arg(recovered);
  if (marker && (recording.wanted() || recording.starting())) {
    // Started again meanwhile: nothing to resume, and the marker is that recording's own.
  } else if (marker && retomar_) {
    resumeAfterUnplannedStop();
    if (recording.wanted()) {
      text = QStringLiteral("Gravação retomada após uma parada inesperada") +
             (lastPicture.isValid()
                  ? QStringLiteral(" (última imagem em %1)").arg(dayTime(lastPicture))
                  : QString()) +
             (recovered > 0 ? QStringLiteral("; %1 arquivo(s) recuperado(s)").arg(recovered)
                            : QString());
    }
  } else {
    if (marker) recording.marker().clear();
    // Wanted until the program ended; nothing resumes it.
    if (gapSince.isValid()) recording.closeGap(station_.now());
  }
  station_.status(QStringLiteral("retomada"), text);
  station_.status(
      QStringLiteral("reparo"),
      unrepaired == 0
          ? QString()
          : (unrepaired == 1
                 ? QStringLiteral("1 arquivo deixado aberto aguarda reparo")
                 : QStringLiteral("%1 arquivos deixados abertos aguardam reparo").arg(unrepaired)) +
                QStringLiteral(" (tentado de novo a cada início do programa)"));
}

void Continuity::resumeAfterUnplannedStop() {
  const Station::Origin origin(station_, QStringLiteral("retomada após parada inesperada"));
  station_.controls().rec();
}

}  // namespace quorvi
