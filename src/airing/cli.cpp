/*
 * Command-line entry points for the piece library, each running its own Qt application without a
 * window. Both open the catalog through openCatalog under the one connection name, which validates
 * the places, builds the store from system.ini and prepares the schema, and both end with
 * closeCatalog. Importing reads the list, fingerprints each file and adds it as a piece, refusing
 * lines one by one with a printed reason. Verifying loads the library's index, closes the catalog
 * before matching, then prints each airing found and the speed against real time.
 */
#include "airing/cli.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QStringConverter>
#include <QTextStream>
#include <cstdio>

#include "airing/matcher.h"
#include "airing/piecelibrary.h"
#include "core/catalogschema.h"
#include "core/catalogstore.h"
#include "core/error.h"
#include "core/inifile.h"
#include "core/places.h"

namespace quorvi::airing {

namespace {

// One connection name shared by openCatalog, both commands and closeCatalog; commands reach the
// opened database by this name.
const QString kConnection = QStringLiteral("quorvi-pecas");

void print(FILE* to, const QString& text) {
  // Each message is flushed right away so stdout and stderr lines come out in the order they were
  // printed.
  std::fputs((text + u'\n').toLocal8Bit().constData(), to);
  std::fflush(to);
}

// The catalog the program itself would open for these places.
bool openCatalog(const Places& places, CatalogStore* store) {
  // preparePlaces reports failure as a non-empty text; an empty text means the places are ready.
  if (const QString error = preparePlaces(places); !error.isEmpty()) {
    print(stderr, QStringLiteral("quorvi: %1").arg(error));
    return false;
  }
  try {
    *store = CatalogStore::fromIni(
        IniFile(places.settingsDir + QStringLiteral("system.ini")), places.databasePath,
        defaultStationName(places.ownFolder ? places.settingsDir : QString()));
    QSqlDatabase db = addCatalogConnection(*store, kConnection, 30000);
    // A failed open is turned into an Error so that one catch reports open and schema failures
    // alike, with the store's description.
    if (!db.open()) throw Error(storeErrorText(db.lastError()));
    prepareCatalog(db);
  } catch (const Error& e) {
    print(stderr, QStringLiteral("quorvi: catálogo %1: %2").arg(store->describe(), e.message()));
    return false;
  }
  return true;
}

void closeCatalog() {
  { QSqlDatabase::database(kConnection, false).close(); }
  QSqlDatabase::removeDatabase(kConnection);
}

}  // namespace

int importPiecesCommand(int argc, char** argv, const Places& places, const QString& list) {
  QCoreApplication app(argc, argv);
  QFile file(list);
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
    print(stderr, QStringLiteral("quorvi: não foi possível ler a lista %1: %2")
                      .arg(QDir::toNativeSeparators(list), file.errorString()));
    return 1;
  }
  CatalogStore store;
  if (!openCatalog(places, &store)) return 1;
  QSqlDatabase db = QSqlDatabase::database(kConnection);
  QTextStream in(&file);
  in.setEncoding(QStringConverter::Utf8);
  std::vector<PieceListLine> lines;
  // Relative file names in the list are resolved against the list's own absolute folder.
  readPieceList(in, QFileInfo(list).absoluteDir(), &lines);
  int imported = 0, refused = 0;
  for (const PieceListLine& line : lines) {
    const int number = line.line;
    // Counts the refusal and prints it with the list's line number.
    auto refuse = [&](const QString& why) {
      ++refused;
      print(stdout, QStringLiteral("Recusada (linha %1): %2").arg(number).arg(why));
    };
    // Lines readPieceList already refused carry their reason and are not fingerprinted.
    if (!line.refused.isEmpty()) {
      refuse(line.refused);
      continue;
    }
    PieceRecord piece = line.piece;
    const QString& f0 = line.given;
    PieceFingerprint fp;
    QString error;
    if (!fingerprintFile(piece.arquivo, &fp, &error)) {
      // Reports the file name as written in the list, not the resolved path.
      refuse(QStringLiteral("%1: %2").arg(f0, error));
      continue;
    }
    // The duration comes from the fingerprinted sound, replacing whatever the list line gave.
    piece.duracao = fp.seconds;
    // The station is passed only for a server store; an id of 0 means the piece was not added and
    // the reason is in error.
    const qint64 id = addPiece(db, piece, fp, store.server ? store.station : QString(), &error);
    if (!id) {
      refuse(QStringLiteral("%1: %2").arg(piece.peca, error));
      continue;
    }
    ++imported;
    print(stdout, QStringLiteral("Importada: %1 (%2 / %3), %4 s")
                      .arg(piece.peca, piece.anunciante, piece.campanha)
                      .arg(QString::number(fp.seconds, 'f', 1).replace(u'.', u',')));
  }
  print(stdout, QStringLiteral("%1 importada(s), %2 recusada(s).").arg(imported).arg(refused));
  // The handle is released before closeCatalog so no live handle remains when the connection is
  // removed.
  db = QSqlDatabase();
  closeCatalog();
  // Any refusal makes the exit code 1, even when other lines were imported.
  return refused ? 1 : 0;
}

int verifyFileCommand(int argc, char** argv, const Places& places, const QString& path) {
  QCoreApplication app(argc, argv);
  if (!QFileInfo::exists(path)) {
    print(stderr, QStringLiteral("quorvi: %1: arquivo não encontrado").arg(path));
    return 1;
  }
  CatalogStore store;
  if (!openCatalog(places, &store)) return 1;
  std::vector<PieceRecord> pieces;
  QString error;
  std::shared_ptr<PieceIndex> index;
  {
    QSqlDatabase db = QSqlDatabase::database(kConnection);
    // The braces end the handle before closeCatalog; the index and piece list stay usable once the
    // catalog is closed.
    index = loadLibrary(db, &pieces, &error);
  }
  closeCatalog();
  if (!index) {
    print(stderr, QStringLiteral("quorvi: biblioteca de peças: %1").arg(error));
    return 1;
  }
  // An empty library is only a warning; the file is still matched.
  if (pieces.empty()) print(stderr, QStringLiteral("quorvi: a biblioteca de peças está vazia"));
  QElapsedTimer clock;
  clock.start();
  std::vector<Airing> airings;
  double seconds = 0;
  if (!matchFile(path, index, &airings, &error, &seconds)) {
    print(stderr, QStringLiteral("quorvi: %1: %2").arg(path, error));
    return 1;
  }
  for (const Airing& a : airings)
    print(stdout, QStringLiteral("%1;%2;%3;%4")
                      .arg(pieces[size_t(a.piece)].peca)
                      .arg(a.start, 0, 'f', 1)
                      .arg(a.end, 0, 'f', 1)
                      .arg(a.score, 0, 'f', 1));
  // Clamped to at least 1 ms so the real-time factor never divides by zero; 600 s of sound in 2 s
  // prints 300.
  const double took = std::max(1e-3, clock.elapsed() / 1000.0);
  print(stderr, QStringLiteral("quorvi: %1 veiculação(ões) em %2 s de som, %3 vezes o tempo real")
                    .arg(airings.size())
                    .arg(seconds, 0, 'f', 1)
                    .arg(seconds / took, 0, 'f', 0));
  return 0;
}

}  // namespace quorvi::airing
