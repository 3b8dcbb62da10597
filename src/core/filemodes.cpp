/*
 * Creates folders and files with an exact permission mode, whatever the umask, through POSIX calls
 * on the encoded path. makeFolders builds each missing level from the root down. openFile,
 * createFile and createFileIfMissing open with O_CLOEXEC and set the mode only on files they
 * created themselves, and setFileMode changes the mode of an existing file. Failures return false
 * or -1, with errno kept from the call that failed.
 */
#include "core/filemodes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileDevice>
#include <QStringList>
#include <cerrno>

#include "core/uniquefd.h"

namespace quorvi {

bool makeFolders(const QString& path, mode_t mode) {
  // An empty path fails with ENOENT instead of standing for the current folder.
  if (path.isEmpty()) {
    errno = ENOENT;
    return false;
  }
  // A relative path is taken from the current folder, and ".." parts are removed before splitting.
  const QString clean = QDir::cleanPath(QDir::current().absoluteFilePath(path));
  struct stat st {};
  // A folder that already exists succeeds at once and keeps its mode; anything else at that path
  // fails with ENOTDIR.
  if (::stat(QFile::encodeName(clean).constData(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
    return false;
  }
  QString folder;
  // Levels are tried from the root down: "/srv/rec/a" tries /srv, then /srv/rec, then /srv/rec/a.
  for (const QString& part : clean.split(u'/', Qt::SkipEmptyParts)) {
    folder += u'/' + part;
    const QByteArray name = QFile::encodeName(folder);
    if (::mkdir(name.constData(), mode) == 0) {
      // mkdir takes the umask off: the mode is set again, as wanted.
      if (::chmod(name.constData(), mode) != 0) return false;
      continue;
    }
    // EEXIST means the level is already there, perhaps made in the meantime. It must be a folder,
    // and its mode is left alone.
    if (errno != EEXIST) return false;
    if (::stat(name.constData(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return false;
    }
  }
  return true;
}

int openFile(const QString& path, int flags, mode_t mode) {
  const QByteArray name = QFile::encodeName(path);
  flags |= O_CLOEXEC;
  // Without O_CREAT this is a plain open, and the mode is not used.
  if (!(flags & O_CREAT)) return ::open(name.constData(), flags);
  // Each pass tries first to create the file, then to open an existing one.
  for (int attempt = 0; attempt < 8; ++attempt) {
    // Created here, so its mode is set here; found there, it is left as it is.
    int fd = ::open(name.constData(), flags | O_EXCL, mode);
    if (fd >= 0) {
      // A new file whose mode cannot be set is removed, so none is left behind with the umask's
      // mode. errno is saved across close and unlink.
      if (::fchmod(fd, mode) != 0) {
        const int err = errno;
        ::close(fd);
        ::unlink(name.constData());
        errno = err;
        return -1;
      }
      return fd;
    }
    // When the caller asked for O_EXCL, an existing file is an error.
    if (errno != EEXIST || (flags & O_EXCL)) return -1;
    fd = ::open(name.constData(), flags & ~O_CREAT);
    // ENOENT means the file was removed between the two opens, so the loop tries again. After
    // eight passes it gives -1.
    if (fd >= 0 || errno != ENOENT) return fd;
    // Removed in between: try again.
  }
  return -1;
}

bool createFile(const QString& path, mode_t mode) {
  // True whenever openFile gives a descriptor; an existing file counts as success and keeps its
  // mode.
  const UniqueFd fd(openFile(path, O_WRONLY | O_CREAT, mode));
  return fd.valid();
}

bool createFileIfMissing(const QString& path, mode_t mode) {
  const QByteArray name = QFile::encodeName(path);
  const UniqueFd fd(::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  // An existing file counts as success and is not touched. Unlike openFile, there is no second try
  // when the create fails.
  if (fd.valid()) return ::fchmod(fd.get(), mode) == 0;
  return errno == EEXIST;
}

bool setFileMode(QFileDevice& file, mode_t mode) {
  const int fd = file.handle();
  // An open file has its mode changed through its handle; without a handle, it goes by the file's
  // name.
  return fd >= 0 ? ::fchmod(fd, mode) == 0 : setFileMode(file.fileName(), mode);
}

bool setFileMode(const QString& path, mode_t mode) {
  return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

}  // namespace quorvi
