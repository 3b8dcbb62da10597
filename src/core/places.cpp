/*
 * Decides where the settings, the catalog and the recordings live, and creates those folders.
 * resolvePlaces looks at the executable's folder: a system binary folder, or one the process
 * cannot write and enter, makes the program installed, with paths under the XDG base folders.
 * Otherwise everything stays beside the executable, and the catalog is a bare relative name.
 * instancePlaces puts all three under one named folder. preparePlaces then creates the folders,
 * only in the installed and instance cases, and limits the settings folder to its owner.
 */
#include "core/places.h"

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/filemodes.h"

namespace quorvi {

namespace {

// Adds '/' only when it is missing, so callers can append file names directly; an empty string
// becomes "/".
QString withSlash(QString dir) {
  if (!dir.endsWith(u'/')) dir += u'/';
  return dir;
}

// An XDG base folder: the variable when it holds an absolute path, else HOME's default.
QString xdgBase(const char* variable, const QString& fallbackUnderHome) {
  const QString value = qEnvironmentVariable(variable);
  // A relative or empty value is ignored and HOME's default is used instead; e.g.
  // XDG_CONFIG_HOME="cfg" still gives HOME/.config.
  if (QDir::isAbsolutePath(value)) return QDir::cleanPath(value);
  QString home = qEnvironmentVariable("HOME");
  // An unset or empty HOME falls back to Qt's own idea of the home folder.
  if (home.isEmpty()) home = QDir::homePath();
  return QDir::cleanPath(home + u'/' + fallbackUnderHome);
}

// System binary folders count as installed even for root, who may write to them.
bool isSystemBinaryFolder(const QString& dir) {
  static const QStringList folders{
      QStringLiteral("/usr/bin"),  QStringLiteral("/usr/local/bin"),  QStringLiteral("/bin"),
      QStringLiteral("/usr/sbin"), QStringLiteral("/usr/local/sbin"), QStringLiteral("/sbin")};
  // Cleaning the path first lets "/usr/bin/" or "/usr//bin" match the list.
  return folders.contains(QDir::cleanPath(dir));
}

bool writable(const QString& dir) {
  // Both write and search permission are needed to create files inside; access() checks them for
  // the real user id.
  return ::access(QFile::encodeName(dir).constData(), W_OK | X_OK) == 0;
}

}  // namespace

Places resolvePlaces(const QString& executableDir) {
  Places places;
  const QString exe = QFileInfo(executableDir).absoluteFilePath();
  places.installed = isSystemBinaryFolder(exe) || !writable(exe);
  if (!places.installed) {
    places.settingsDir = withSlash(exe);
    // Relative: it resolves against the working folder when opened, not against the executable's
    // folder.
    places.databasePath = QStringLiteral("data.db");
    places.recordingsDir = withSlash(exe);
    return places;
  }
  const QString data =
      xdgBase("XDG_DATA_HOME", QStringLiteral(".local/share")) + QStringLiteral("/quorvi/");
  places.settingsDir =
      xdgBase("XDG_CONFIG_HOME", QStringLiteral(".config")) + QStringLiteral("/quorvi/");
  places.databasePath = data + QStringLiteral("data.db");
  places.recordingsDir = data + QStringLiteral("gravacoes/");
  return places;
}

Places instancePlaces(const QString& folder) {
  Places places;
  places.ownFolder = true;
  // A relative folder is resolved against the working folder now, so a later change of working
  // folder does not move the instance.
  places.settingsDir = withSlash(QDir::cleanPath(QDir::current().absoluteFilePath(folder)));
  places.databasePath = places.settingsDir + QStringLiteral("data.db");
  places.recordingsDir = places.settingsDir + QStringLiteral("gravacoes/");
  return places;
}

QString preparePlaces(const Places& places) {
  // A program run from its own writable folder uses folders that already exist, so nothing is
  // created.
  if (!places.installed && !places.ownFolder) return {};
  for (const QString& dir :
       {places.settingsDir, QFileInfo(places.databasePath).absolutePath(), places.recordingsDir}) {
    if (!makeFolders(dir))
      return QStringLiteral("Não foi possível criar a pasta %1.")
          .arg(QDir::toNativeSeparators(dir));
  }
  // The settings may hold a streaming password: the folder is the user's alone.
  QFile::setPermissions(places.settingsDir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  return {};
}

}  // namespace quorvi
