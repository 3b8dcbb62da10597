// Continuity of the REC tab's recording: its settings, recovery of files left open at the last
// end, and the resume after an unplanned stop.
#include <QFileInfo>

#include "app/TFrmPrincipal.h"
#include "media/recovery/StartupRecovery.h"

namespace quorvi {

namespace {
const QString kContinuidade = QStringLiteral("CONTINUIDADE");
const QString kFalhaDoPrograma = QStringLiteral("falha do programa");
const QString kProgramaEncerrado = QStringLiteral("programa encerrado");

QString dayTime(const QDateTime& t) { return t.toString(QStringLiteral("dd/MM/yyyy HH:mm:ss")); }
}  // namespace

RunMarker TFrmPrincipal::runMarker() const {
  return RunMarker(QFileInfo(DM->databasePath()).absoluteFilePath() + QStringLiteral(".gravando"));
}

// [CONTINUIDADE] sem_sinal: seconds without a picture that make a lost signal (0: not watched);
// retomar: 0 turns the resume after an unplanned stop off.
void TFrmPrincipal::lecontinuidade() {
  const IniFile ini = systemIni();
  VideoGrabber1->setStallTimeout(
      qMax(0, ini.ReadInteger(kContinuidade, QStringLiteral("sem_sinal"), 3)) * 1000);
  retomar_ = ini.ReadBool(kContinuidade, QStringLiteral("retomar"), true);
}

// Before anything records: files the last run left open (a crash, a kill, a power cut, a full
// disk) are made whole and cataloged on a thread of their own, then an interrupted recording
// is resumed.
void TFrmPrincipal::startupContinuity() {
  QStringList roots;
  const IniFile ini = systemIni();
  for (int i = 1; i <= 4; ++i)
    roots << ini.ReadString(QStringLiteral("CANAL%1").arg(i), QStringLiteral("caminho"),
                            dir_gravacoes);
  // Rows waiting in the journal name files that are closed, just not cataloged yet.
  QSet<QString> waiting;
  for (const CatalogRow& row : RowJournal(DM->clipWriter->journalPath()).pending())
    for (const auto& [column, value] : row.campos)
      if (column == QLatin1String("arquivo")) waiting.insert(value.toString());
  CatalogStore store = DM->store();
  store.file = QFileInfo(store.file).absoluteFilePath();
  // Read now: a recording the operator or the schedule starts before the recovery ends sets a
  // marker of its own, which is no sign of an unplanned stop.
  previousRun_ = runMarker().read();
  recovery_ = std::thread([this, roots, store, waiting] {
    QString error;
    const QList<media::RecoveredSegment> found =
        media::recoverUnknownSegments(roots, store, waiting, &error);
    QMetaObject::invokeMethod(
        this, [this, found, error] { guarded([&] { recoveryFinished(found, error); }); },
        Qt::QueuedConnection);
  });
}

void TFrmPrincipal::recoveryFinished(const QList<media::RecoveredSegment>& found,
                                     const QString& error) {
  if (!error.isEmpty())
    qWarning("Recuperação de arquivos não feita (catálogo ilegível): %s", qPrintable(error));
  QDateTime lastPicture;  // the last picture the ended run recorded
  int recovered = 0;
  for (const media::RecoveredSegment& r : found) {
    const bool whole = r.repair.outcome == media::RepairOutcome::Repaired ||
                       r.repair.outcome == media::RepairOutcome::Complete;
    TSegmentInfo measured;
    measured.inicio = r.inicio;
    measured.fim = r.fim;
    measured.frames = r.repair.videoFrames;
    measured.samples = r.repair.audioSamples;
    CatalogRow segment = segmentRow(r.path, true, measured);
    segment.chave = QStringLiteral("recuperado:") + r.path;  // never cataloged twice
    if (r.clipId != 0) {
      // Its clip row exists: the ledger learns that the file is whole now.
      if (!whole) continue;
      segment.parentColumn.clear();
      segment.campos.append({QStringLiteral("id_clip"), r.clipId});
      for (auto& [column, value] : segment.campos)
        if (column == QLatin1String("estado")) value = QStringLiteral("recuperado");
      DM->clipWriter->write(std::move(segment));
      continue;
    }
    if (!whole) {
      // Kept untouched and never deleted by the program: no clip row names it.
      qWarning("%s: %s", qPrintable(r.path), qPrintable(r.repair.why));
      segment.parentColumn.clear();
      segment.hashFile.clear();
      for (auto& [column, value] : segment.campos)
        if (column == QLatin1String("estado")) value = QStringLiteral("parcial");
      DM->clipWriter->write(std::move(segment));
      continue;
    }
    for (auto& [column, value] : segment.campos)
      if (column == QLatin1String("estado")) value = QStringLiteral("recuperado");
    // The clip row as if the file had been reported when its last picture was written.
    CatalogRow clip = CatalogRow::clip(QDateTime(r.fim.date(), QTime(0, 0)), r.fim,
                                       r.fim.addSecs(qMax(0, duracao_segmento)), r.path);
    clip.chave = segment.chave;
    clip.children.append(segment);
    DM->clipWriter->write(std::move(clip));
    ++recovered;
    if (!lastPicture.isValid() || r.fim > lastPicture) lastPicture = r.fim;
  }

  const auto marker = std::exchange(previousRun_, std::nullopt);
  QString cause = kFalhaDoPrograma;
  if (marker && marker->ended.isValid()) {
    cause = kProgramaEncerrado;  // a shutdown ended it in good order
    if (!lastPicture.isValid()) lastPicture = marker->ended;
  }
  QString text;
  if (recovered > 0)
    text = QStringLiteral("%1 arquivo(s) deixado(s) aberto(s) foram recuperados e catalogados")
               .arg(recovered);
  if (marker && (recordingWanted_ || recStarting_)) {
    // Started again meanwhile: nothing to resume, and the marker is that recording's own.
    if (lastPicture.isValid()) {
      // The gap ends where this recording's pictures (or its own lost signal) begin.
      const QDateTime end = firstPictureOfRun_.isValid() ? firstPictureOfRun_ : openGap_.since;
      if (end.isValid())
        DM->clipWriter->write(CatalogRow::gap(canal_atual, descritor1->text().trimmed(),
                                              lastPicture, std::max(end, lastPicture), cause));
      else
        openGap_ = {lastPicture, cause};  // closed at the first picture
    }
  } else if (marker && retomar_) {
    if (lastPicture.isValid()) openGap_ = {lastPicture, cause};  // closed at the first picture
    resumeAfterUnplannedStop();
    if (recordingWanted_) {
      text = QStringLiteral("Gravação retomada após uma parada inesperada") +
             (lastPicture.isValid()
                  ? QStringLiteral(" (última imagem em %1)").arg(dayTime(lastPicture))
                  : QString()) +
             (recovered > 0 ? QStringLiteral("; %1 arquivo(s) recuperado(s)").arg(recovered)
                            : QString());
    }
  } else {
    if (marker) runMarker().clear();
    // Wanted until the program ended; nothing resumes it.
    if (marker && lastPicture.isValid()) {
      openGap_ = {lastPicture, cause};
      closeGap(now());
    }
  }
  lblstatus->set(QStringLiteral("retomada"), text);
}

void TFrmPrincipal::resumeAfterUnplannedStop() {
  const Origin origin(this, QStringLiteral("retomada após parada inesperada"));
  recClick();
}

void TFrmPrincipal::VideoGrabber1FirstRecordedPicture(const QDateTime& At) {
  // The recording that resumed after the program's end: the stretch in between is a gap.
  if (!firstPictureOfRun_.isValid()) firstPictureOfRun_ = At;
  closeGap(At);
}

void TFrmPrincipal::closeForShutdown() {
  shutdownClose_ = true;
  if (recordingWanted_) {
    if (auto state = runMarker().read()) {
      state->ended = now();
      runMarker().set(*state);
    }
  }
  close();
}

}  // namespace quorvi
