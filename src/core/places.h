#pragma once

#include <QString>

namespace quorvi {

// Where the program keeps its settings, its catalog and, by default, its recordings.
//
// Run from a folder it may write (a build folder, a copied folder), everything stays where it
// always was: system.ini beside the executable, data.db in the working folder, recordings under
// the executable's folder. Installed (the executable's folder is a system binary folder or not
// writable), it follows the XDG rules: settings in $XDG_CONFIG_HOME/quorvi, the catalog and the
// recordings in $XDG_DATA_HOME/quorvi.
struct Places {
  bool installed = false;
  bool ownFolder = false;  // one instance's folder, named with --pasta
  QString settingsDir;     // holds system.ini; ends with '/'
  QString databasePath;    // data.db (relative: the working folder)
  QString recordingsDir;   // the default recording folder; ends with '/'
};

// Decides the places for an executable living in executableDir. The environment is read for
// HOME, XDG_CONFIG_HOME and XDG_DATA_HOME.
Places resolvePlaces(const QString& executableDir);

// An instance of its own (several recorders on one machine): system.ini, data.db and the default
// recording folder gravacoes/ all in folder.
Places instancePlaces(const QString& folder);

// Creates the folders an installed program or an instance needs; an empty string, or the message
// saying which folder could not be made.
QString preparePlaces(const Places& places);

}  // namespace quorvi
