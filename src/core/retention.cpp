#include "core/retention.h"

#include <QFile>
#include <QFileInfo>

namespace quorvi {

ClipDeletion deleteVisibleClips(Dataset& clips) {
  ClipDeletion result;
  clips.First();
  while (!clips.Eof()) {
    const QString path = clips.AsString(QStringLiteral("arquivo"));
    const QFileInfo info(path);
    QString failure;
    if (info.exists() || info.isSymLink()) {
      if (!info.isFile() && !info.isSymLink()) {
        failure = QStringLiteral("não é um arquivo comum");
      } else {
        QFile file(path);
        if (!file.remove()) failure = file.errorString();
      }
    }
    if (failure.isEmpty()) {
      clips.Delete();
      ++result.deleted;
    } else {
      result.failures.append(path + QStringLiteral(": ") + failure);
      clips.Next();
    }
  }
  return result;
}

QString deletionFailureMessage(const ClipDeletion& result) {
  if (result.failures.isEmpty()) return {};
  const int n = result.failures.size();
  QString text = n == 1 ? QStringLiteral("1 arquivo não pôde ser excluído e continua no catálogo:")
                        : QStringLiteral("%1 arquivos não puderam ser excluídos e continuam no "
                                         "catálogo:")
                              .arg(n);
  const int shown = qMin(n, 10);
  for (int i = 0; i < shown; ++i) text += u'\n' + result.failures[i];
  if (n > shown) text += QStringLiteral("\n(e mais %1)").arg(n - shown);
  return text;
}

}  // namespace quorvi
