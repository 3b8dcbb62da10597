/*
 * Takes an exclusive, non-blocking flock on quorvi.lock inside the settings folder and keeps the
 * descriptor in fd_, so the lock lasts as long as the object does; on failure *error gets a
 * Portuguese message for the operator.
 */
#include "core/instancelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <cerrno>
#include <cstring>

#include "core/filemodes.h"

namespace quorvi {

bool InstanceLock::acquire(const QString& folder, QString* error) {
  const QString path = QDir(folder).filePath(QStringLiteral("quorvi.lock"));
  UniqueFd fd(openFile(path, O_RDWR | O_CREAT));
  if (!fd.valid()) {
    *error = QStringLiteral("Não foi possível criar %1: %2.")
                 .arg(QDir::toNativeSeparators(path), QString::fromLocal8Bit(std::strerror(errno)));
    return false;
  }
  // LOCK_NB makes a lock that is already held fail at once instead of waiting for the other
  // process to end.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // The holder wrote its process number when it took the lock.
    char buf[32] = {};
    const ssize_t n = ::pread(fd.get(), buf, sizeof buf - 1, 0);
    const QString holder = QString::fromLatin1(buf, n > 0 ? int(n) : 0).trimmed();
    *error = QStringLiteral(
                 "Outra instância do Quorvi%1 já usa a pasta %2. Use outra pasta "
                 "(quorvi --pasta PASTA) ou feche a outra instância.")
                 .arg(holder.isEmpty() ? QString() : QStringLiteral(" (processo %1)").arg(holder),
                      QDir::toNativeSeparators(QDir::cleanPath(folder)));
    return false;
  }
  const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
  // The file is truncated first so that a shorter number never keeps trailing digits of an older,
  // longer one. The write's result is ignored, and the lock is held either way.
  if (::ftruncate(fd.get(), 0) == 0) {
    [[maybe_unused]] const ssize_t w = ::pwrite(fd.get(), pid.constData(), size_t(pid.size()), 0);
  }
  fd_ = std::move(fd);
  return true;
}

}  // namespace quorvi
