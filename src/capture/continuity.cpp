// Continuity of the REC tab's recording: its settings, and the resume after an unplanned stop.
#include <QFileInfo>

#include "app/TFrmPrincipal.h"

namespace quorvi {

namespace {
const QString kContinuidade = QStringLiteral("CONTINUIDADE");
}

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

void TFrmPrincipal::resumeAfterUnplannedStop() {
  const RunMarker marker = runMarker();
  const auto state = marker.read();
  if (!state) return;
  if (!retomar_) {
    marker.clear();
    return;
  }
  recClick();
  if (!recordingWanted_) return;
  QString text = QStringLiteral("Gravação retomada após uma parada inesperada");
  if (state->since.isValid())
    text += QStringLiteral(" (a gravação anterior começou em %1)")
                .arg(state->since.toString(QStringLiteral("dd/MM/yyyy HH:mm:ss")));
  lblstatus->set(QStringLiteral("retomada"), text);
}

void TFrmPrincipal::closeForShutdown() {
  shutdownClose_ = true;
  close();
}

}  // namespace quorvi
