#pragma once

#include <sys/types.h>

#include <QString>

class QFileDevice;

namespace quorvi {

// What the program makes on disk is its owner's and group's alone, whatever the umask: the
// recordings and the records about them must not be deleted or replaced by other accounts.
// Every folder and file the program creates goes through here.
inline constexpr mode_t kFolderMode = 0750;
inline constexpr mode_t kFileMode = 0640;
inline constexpr mode_t kSecretFileMode = 0600;  // a file that may hold a password

// Makes the folder and the missing folders above it, each new one with exactly `mode`; the ones
// already there are left as they are. false when it cannot (errno says why).
bool makeFolders(const QString& path, mode_t mode = kFolderMode);

// open(2) of path with flags (O_CLOEXEC added). With O_CREAT a file it creates gets exactly
// `mode`; an existing one keeps its own. The descriptor, or -1 (errno says why).
int openFile(const QString& path, int flags, mode_t mode = kFileMode);

// Makes path as an empty file with exactly `mode` when it does not exist, so a library that
// creates its files by itself with 0666 less the umask (FFmpeg's avio, SQLite) finds it made.
// true when the path exists afterwards.
bool createFile(const QString& path, mode_t mode = kFileMode);

// Makes path as an empty file with exactly `mode` only when nothing is there; a file that exists
// is not opened at all. For a file another library may hold open with POSIX locks (SQLite's
// catalog): opening and closing it here would drop every lock this process holds on it.
bool createFileIfMissing(const QString& path, mode_t mode = kFileMode);

// Gives an open file (a QSaveFile's or a QTemporaryFile's copy being written) exactly `mode`,
// so it takes its place with that mode and not 0666 less the umask (or 0600).
bool setFileMode(QFileDevice& file, mode_t mode = kFileMode);
bool setFileMode(const QString& path, mode_t mode = kFileMode);

}  // namespace quorvi
