#include "core/retention.h"

#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>

#include "core/opslog.h"

namespace quorvi {

namespace {

// Row deletions are committed in batches: one synced commit per row makes a large clean-up take
// minutes. The files go first, so a crash mid-batch only leaves rows whose files are gone, which
// the next run removes.
class DeletionBatch {
 public:
  explicit DeletionBatch(const QString& connection)
      : db_(QSqlDatabase::database(connection, false)) {
    begin();
  }
  ~DeletionBatch() { commit(); }
  void rowDeleted() {
    if (++rows_ % 500 == 0) {
      commit();
      begin();
    }
  }

 private:
  void begin() { open_ = db_.isOpen() && db_.transaction(); }
  void commit() {
    if (open_) db_.commit();
    open_ = false;
  }
  QSqlDatabase db_;
  bool open_ = false;
  int rows_ = 0;
};

}  // namespace

ClipDeletion deleteVisibleClips(Dataset& clips, OperationsLog* log, const QString& deletedBy) {
  ClipDeletion result;
  DeletionBatch batch(clips.connectionName());
  clips.First();
  while (!clips.Eof()) {
    const QString path = clips.AsString(QStringLiteral("arquivo"));
    const QFileInfo info(path);
    QString failure;
    const bool present = info.exists() || info.isSymLink();
    if (present) {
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
      if (log)
        log->append(QStringLiteral("Clipe excluído"),
                    QStringLiteral("%1: %2%3")
                        .arg(deletedBy, path,
                             present ? QString() : QStringLiteral(" (o arquivo já não existia)")));
      batch.rowDeleted();
    } else {
      result.failures.append(path + QStringLiteral(": ") + failure);
      if (log)
        log->append(QStringLiteral("Clipe não excluído"),
                    QStringLiteral("%1: %2: %3").arg(deletedBy, path, failure));
      clips.Next();
    }
  }
  return result;
}

QString deletionFailureMessage(const ClipDeletion& result) {
  if (result.failures.isEmpty()) return {};
  const int n = result.failures.size();
  QString text = n == 1 ? QStringLiteral("1 arquivo não pôde ser excluído e continua no catálogo:")
                        : QStringLiteral(
                              "%1 arquivos não puderam ser excluídos e continuam no "
                              "catálogo:")
                              .arg(n);
  const int shown = qMin(n, 10);
  for (int i = 0; i < shown; ++i) text += u'\n' + result.failures[i];
  if (n > shown) text += QStringLiteral("\n(e mais %1)").arg(n - shown);
  return text;
}

}  // namespace quorvi
