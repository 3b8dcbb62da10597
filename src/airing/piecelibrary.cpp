/*
 * Links sound files, the catalog database and the match index. fingerprintFile decodes a file and
 * checks its length and landmark density. addPiece stores a piece with its packed peaks in pecas,
 * and loadLibrary reads every stored piece back into a new PieceIndex, built once at the end.
 * addAiring records an airing in veiculacoes. readPieceList parses a semicolon list of pieces to
 * import and marks each refused line with its reason. On a PostgreSQL catalog the inserts can also
 * store a station.
 */
#include "airing/piecelibrary.h"

#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QTimeZone>
#include <QVariant>
#include <cmath>

#include "airing/decode.h"
#include "core/catalogschema.h"
#include "core/filter.h"

namespace quorvi::airing {

namespace {
// Fewer landmarks than this per second: silence or a steady tone, nothing to recognise.
constexpr double kMinLandmarksPerSecond = 5.0;
}  // namespace

bool fingerprintFile(const QString& path, PieceFingerprint* fp, QString* error) {
  std::vector<float> samples;
  if (!decodeSound(path, &samples, error)) return false;
  // The length comes from the decoded sample count and is checked against 3 s and 600 s before any
  // peak work.
  fp->seconds = double(samples.size()) / kSampleRate;
  if (fp->seconds < kShortestPiece) {
    *error = QStringLiteral("som curto demais (%1 s; o mínimo é %2 s)")
                 .arg(fp->seconds, 0, 'f', 1)
                 .arg(kShortestPiece, 0, 'f', 0);
    return false;
  }
  if (fp->seconds > kLongestPiece) {
    *error = QStringLiteral("som longo demais (%1 s; o máximo é %2 s)")
                 .arg(fp->seconds, 0, 'f', 1)
                 .arg(kLongestPiece, 0, 'f', 0);
    return false;
  }
  fp->peaks = extractPeaks(samples);
  std::vector<Landmark> marks;
  landmarks(fp->peaks, 1.0, marks);
  // A 30 s piece needs at least 150 landmarks, otherwise it is refused.
  if (double(marks.size()) < kMinLandmarksPerSecond * fp->seconds) {
    *error = QStringLiteral("som sem detalhe para reconhecer (silêncio ou tom contínuo)");
    return false;
  }
  return true;
}

qint64 addPiece(QSqlDatabase& db, const PieceRecord& piece, const PieceFingerprint& fp,
                const QString& station, QString* error) {
  // A name that is blank after trimming is refused. The duplicate check below compares the fields
  // exactly as given, untrimmed.
  if (piece.peca.trimmed().isEmpty()) {
    *error = QStringLiteral("peça sem nome");
    return 0;
  }
  QSqlQuery query(db);
  // A duplicate means the same advertiser, campaign and piece name; the file and the sound are not
  // compared.
  query.prepare(
      QStringLiteral("SELECT id FROM pecas WHERE anunciante = ? AND campanha = ? AND peca = ?"));
  query.addBindValue(piece.anunciante);
  query.addBindValue(piece.campanha);
  query.addBindValue(piece.peca);
  if (!query.exec()) {
    *error = storeErrorText(query.lastError());
    return 0;
  }
  if (query.next()) {
    *error = QStringLiteral("já está na biblioteca (peça %1)").arg(query.value(0).toLongLong());
    return 0;
  }
  // Releases the SELECT's result before the same query object is prepared for the insert.
  query.finish();
  // The column list and the placeholders grow together, so the number of bound values matches the
  // SQL in both cases.
  const bool server = !station.isEmpty() && db.driverName() == QLatin1String("QPSQL");
  query.prepare(QStringLiteral("INSERT INTO pecas (anunciante, campanha, peca, arquivo, duracao, "
                               "impressao, incluida%1) VALUES (?, ?, ?, ?, ?, ?, ?%2)")
                    .arg(server ? QStringLiteral(", estacao") : QString(),
                         server ? QStringLiteral(", ?") : QString()) +
                returningId(db));
  query.addBindValue(piece.anunciante);
  query.addBindValue(piece.campanha);
  query.addBindValue(piece.peca);
  query.addBindValue(piece.arquivo);
  query.addBindValue(fp.seconds);
  query.addBindValue(packPeaks(fp.peaks));
  query.addBindValue(toStoredDateTime(QDateTime::currentDateTime()));
  if (server) query.addBindValue(station);
  if (!query.exec()) {
    *error = storeErrorText(query.lastError());
    return 0;
  }
  return insertedId(query);
}

std::shared_ptr<PieceIndex> loadLibrary(QSqlDatabase& db, std::vector<PieceRecord>* pieces,
                                        QString* error) {
  pieces->clear();
  auto index = std::make_shared<PieceIndex>();
  QSqlQuery query(db);
  query.setForwardOnly(true);
  if (!query.exec(QStringLiteral("SELECT id, anunciante, campanha, peca, arquivo, duracao, "
                                 "impressao FROM pecas ORDER BY id"))) {
    *error = storeErrorText(query.lastError());
    return nullptr;
  }
  std::vector<Peak> peaks;
  while (query.next()) {
    PieceRecord r;
    r.id = query.value(0).toLongLong();
    r.anunciante = query.value(1).toString();
    r.campanha = query.value(2).toString();
    r.peca = query.value(3).toString();
    r.arquivo = query.value(4).toString();
    r.duracao = query.value(5).toDouble();
    // A row whose stored peaks do not unpack is skipped and is absent from both the list and the
    // index.
    if (!unpackPeaks(query.value(6).toByteArray(), &peaks)) continue;  // another version
    PieceInfo info;
    info.id = r.id;
    info.name = r.peca;
    // The stored duration in frames; add raises it when a peak lies later.
    info.frames = int(secondsToFrames(r.duracao));
    // A piece the index refuses (too long, or the library full) is also left out of pieces, so
    // pieces[i] stays paired with index piece i.
    if (!index->add(info, peaks)) continue;
    pieces->push_back(r);
  }
  // A single build after all adds runs the counting sort only once.
  index->build();
  return index;
}

QDateTime toTenth(const QDateTime& t) {
  if (!t.isValid()) return t;
  const qint64 ms = t.toMSecsSinceEpoch();
  // Rounds half away from zero to 100 ms, because integer division truncates toward zero. 1234 ms
  // becomes 1200, 1250 becomes 1300 and -1250 becomes -1300. The time zone is kept.
  const qint64 tenth = (ms >= 0 ? ms + 50 : ms - 50) / 100 * 100;
  return QDateTime::fromMSecsSinceEpoch(tenth, t.timeZone());
}

qint64 addAiring(QSqlDatabase& db, const AiringRecord& a, QString* error) {
  const bool server = db.driverName() == QLatin1String("QPSQL");
  QSqlQuery query(db);
  query.prepare(QStringLiteral("INSERT INTO veiculacoes (id_peca, canal, inicio, fim, veiculado, "
                               "pontuacao, evidencia%1) VALUES (?, ?, ?, ?, ?, ?, ?%2)")
                    .arg(server ? QStringLiteral(", estacao") : QString(),
                         server ? QStringLiteral(", ?") : QString()) +
                returningId(db));
  query.addBindValue(a.idPeca);
  query.addBindValue(a.canal);
  query.addBindValue(toStoredDateTime(toTenth(a.inicio)));
  query.addBindValue(toStoredDateTime(toTenth(a.fim)));
  // veiculado is kept to three decimals and pontuacao to one: 0.98765 becomes 0.988 and 87.46
  // becomes 87.5.
  query.addBindValue(std::round(a.veiculado * 1000) / 1000);
  query.addBindValue(std::round(a.pontuacao * 10) / 10);
  // Empty evidence is bound as a typed null string, not as an empty string.
  query.addBindValue(a.evidencia.isEmpty() ? QVariant(QMetaType(QMetaType::QString)) : a.evidencia);
  if (server) query.addBindValue(a.estacao);
  if (!query.exec()) {
    *error = storeErrorText(query.lastError());
    return 0;
  }
  return insertedId(query);
}

namespace {

// Splits on ';' outside double quotes. Inside quotes, a doubled quote stands for one quote and ';'
// is kept. Each field is trimmed and there is always at least one field: a;"b;c";"d""e" gives a,
// b;c and d"e.
QStringList splitLine(const QString& line) {
  // Fields may be quoted ("a;b") as spreadsheets write them.
  QStringList fields;
  QString field;
  bool quoted = false;
  for (int i = 0; i < line.size(); ++i) {
    const QChar c = line[i];
    if (quoted) {
      if (c == u'"' && i + 1 < line.size() && line[i + 1] == u'"') {
        field += u'"';
        ++i;
      } else if (c == u'"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == u'"') {
      quoted = true;
    } else if (c == u';') {
      fields << field.trimmed();
      field.clear();
    } else {
      field += c;
    }
  }
  fields << field.trimmed();
  return fields;
}

}  // namespace

// Every physical line is numbered, blank and comment lines included, so line matches the list's
// own line number. Refused lines are still pushed with their reason.
void readPieceList(QTextStream& in, const QDir& base, std::vector<PieceListLine>* lines) {
  int number = 0;
  while (!in.atEnd()) {
    const QString text = in.readLine().trimmed();
    ++number;
    if (text.isEmpty() || text.startsWith(u'#')) continue;
    const QStringList f = splitLine(text);
    // Only the very first line can be a heading, recognised by a first field of "arquivo" in any
    // case.
    if (number == 1 && f.value(0).compare(QLatin1String("arquivo"), Qt::CaseInsensitive) == 0)
      continue;  // a heading
    PieceListLine line;
    line.line = number;
    line.given = f.value(0);
    if (f.size() != 4) {
      line.refused = QStringLiteral("esperados 4 campos (arquivo;anunciante;campanha;peca), há %1")
                         .arg(f.size());
    } else {
      // Relative names are resolved against base and absolute ones are kept; both are cleaned.
      line.piece.arquivo = QDir::cleanPath(base.absoluteFilePath(f[0]));
      line.piece.anunciante = f[1];
      line.piece.campanha = f[2];
      line.piece.peca = f[3];
      // The checks run in order, so an empty field is reported before a missing file.
      if (f[0].isEmpty() || line.piece.peca.isEmpty())
        line.refused = QStringLiteral("arquivo e peca não podem ficar vazios");
      else if (!QFileInfo::exists(line.piece.arquivo))
        line.refused = QStringLiteral("%1: arquivo não encontrado").arg(f[0]);
    }
    lines->push_back(std::move(line));
  }
}

}  // namespace quorvi::airing
