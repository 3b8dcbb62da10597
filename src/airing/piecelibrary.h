#pragma once

#include <QDateTime>
#include <QDir>
#include <QSqlDatabase>
#include <QString>
#include <QTextStream>
#include <memory>
#include <vector>

#include "airing/pieceindex.h"

namespace quorvi::airing {

// A row of table `pecas`: one registered piece and its fingerprint.
struct PieceRecord {
  qint64 id = 0;
  QString anunciante, campanha, peca, arquivo;
  double duracao = 0;  // expected length, seconds (the file's sound)
};

// A row of table `veiculacoes`: one airing of a piece on a station's channel, on the ledger's
// clock to a tenth of a second.
struct AiringRecord {
  qint64 id = 0;
  qint64 idPeca = 0;
  QString estacao;  // on a server catalog; empty in data.db
  QString canal;
  QDateTime inicio, fim;
  double veiculado = 0;  // share of the piece that aired, 0..1
  double pontuacao = 0;  // 0..100
  QString evidencia;     // the clip exported for it, when one is made
};

// The pieces' fingerprints are made here, outside any transaction.
struct PieceFingerprint {
  std::vector<Peak> peaks;
  double seconds = 0;
};
bool fingerprintFile(const QString& path, PieceFingerprint* fp, QString* error);

// Adds a piece to the catalog; its id, or 0 with the reason in Portuguese (the same piece
// already registered, a file that cannot be read, too short or too long, no sound to match).
qint64 addPiece(QSqlDatabase& db, const PieceRecord& piece, const PieceFingerprint& fp,
                const QString& station, QString* error);

// Every piece of the catalog and the index to match against (index i is pieces[i]).
std::shared_ptr<PieceIndex> loadLibrary(QSqlDatabase& db, std::vector<PieceRecord>* pieces,
                                        QString* error);

// Writes one airing (times rounded to a tenth of a second); its id, 0 on failure.
qint64 addAiring(QSqlDatabase& db, const AiringRecord& airing, QString* error);

// One line of a list of pieces to import, "arquivo;anunciante;campanha;peca" (fields may be
// quoted as spreadsheets write them). A heading, empty lines and lines starting with '#' are
// skipped; a relative file is taken from `base`.
struct PieceListLine {
  int line = 0;
  QString given;  // the file as the list names it
  PieceRecord piece;
  QString refused;  // why the line cannot be imported, in Portuguese; empty when it can
};
void readPieceList(QTextStream& in, const QDir& base, std::vector<PieceListLine>* lines);

// A date-time kept to a tenth of a second.
QDateTime toTenth(const QDateTime& t);

// The shortest and longest pieces taken, seconds.
constexpr double kShortestPiece = 3.0;
constexpr double kLongestPiece = 600.0;

}  // namespace quorvi::airing
