/*
 * Answers the web archive's questions about recordings in the catalog: which stations exist, clip
 * counts per day, a station's timeline, the files and days held back from deletion, and the
 * playback plan for a range. A catalog that is not a server holds a single station, named by
 * station_. On a server, the queries add an estacao filter. Station and day lists prefer the small
 * contagens table of kept counts and fall back to scanning sql_clips. Holds go through setClipHold
 * and setDayHold. plan turns timeline pieces into consecutive playable file ranges.
 */
#include "web/archive.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlQuery>
#include <cmath>

#include "core/catalogschema.h"
#include "core/filter.h"
#include "core/holds.h"
#include "media/browser/BrowserStream.h"
#include "web/catalog.h"

namespace quorvi::web {

namespace {

constexpr qint64 kDayMs = 24LL * 3600 * 1000;

QString stored(const QDateTime& t) { return toStoredDateTime(t); }

}  // namespace

Archive::Archive(Catalog& catalog, QString station)
    : catalog_(catalog), station_(std::move(station)) {}

QStringList Archive::stations() {
  if (!catalog_.server()) return {station_};
  QStringList out;
  // Per-day count keys end in '@' and an ISO date; only station-wide keys become names.
  static const QRegularExpression day(QStringLiteral("@\\d{4}-\\d{2}-\\d{2}$"));
  // The kept counts name every station with clips: a few rows, where the clip table is millions.
  QSqlQuery q = catalog_.run(
      QStringLiteral("SELECT tabela FROM contagens WHERE tabela >= 'sql_clips:' AND tabela < "
                     "'sql_clips;' AND linhas > 0"));
  // ':' is followed by ';' in ASCII, so the key range above takes every key starting with
  // 'sql_clips:'. counted stays false when no such key has rows.
  bool counted = false;
  while (q.next()) {
    counted = true;
    const QString key = q.value(0).toString();
    // mid(10) drops the 10-character 'sql_clips:' prefix before the station name is unescaped.
    if (!day.match(key).hasMatch()) out << stationFromCountKey(key.mid(10));
  }
  if (!counted) {
    QSqlQuery all = catalog_.run(
        QStringLiteral("SELECT DISTINCT estacao FROM sql_clips WHERE estacao IS NOT NULL"));
    while (all.next()) out << all.value(0).toString();
  }
  out.removeDuplicates();
  out.sort();
  return out;
}

QList<DayCount> Archive::days(const QString& station, const QDate& from, const QDate& to) {
  QList<DayCount> out;
  // The station's name as the counts' keys hold it ('%' and '@' escaped).
  const QString prefix = catalog_.server()
                             ? QStringLiteral("sql_clips:%1@").arg(countKeyStation(station))
                             : QStringLiteral("sql_clips@");
  // The days' counts with the marker saying they are kept, in one statement (the marker's key
  // sorts before every count's).
  const QString marker = QStringLiteral("dias:sql_clips");
  bool counted = false;
  {
    // Keys are the prefix plus an ISO date, which sorts in date order. The key range therefore
    // holds exactly the counted days from from to to, both included.
    QSqlQuery q = catalog_.run(
        QStringLiteral("SELECT tabela, linhas FROM contagens WHERE tabela = ? OR (tabela >= ? AND "
                       "tabela <= ? AND linhas > 0) ORDER BY tabela"),
        {marker, prefix + from.toString(Qt::ISODate), prefix + to.toString(Qt::ISODate)});
    while (q.next()) {
      const QString key = q.value(0).toString();
      if (key == marker) {
        counted = true;
        continue;
      }
      const QDate d = QDate::fromString(QStringView(key).mid(prefix.size()), Qt::ISODate);
      if (d.isValid()) out.append({d, q.value(1).toLongLong()});
    }
  }
  // Counts without the marker are not trusted; they are discarded and recomputed from the clips.
  if (counted) return out;
  out.clear();
  // A catalog that could not keep counts: the clip table itself, by its day index.
  QString sql = QStringLiteral(
      "SELECT substr(data, 1, 10), COUNT(*) FROM sql_clips WHERE data >= ? AND data < ?");
  // Midnight after to is the exclusive bound, so the last day is included. substr(data, 1, 10)
  // takes the date part of the stored timestamp.
  QVariantList values{stored(QDateTime(from, QTime(0, 0))),
                      stored(QDateTime(to.addDays(1), QTime(0, 0)))};
  if (catalog_.server()) {
    sql += QStringLiteral(" AND estacao = ?");
    values << station;
  }
  QSqlQuery q = catalog_.run(sql + QStringLiteral(" GROUP BY 1 ORDER BY 1"), values);
  while (q.next()) {
    const QDate d = QDate::fromString(q.value(0).toString(), Qt::ISODate);
    if (d.isValid()) out.append({d, q.value(1).toLongLong()});
  }
  return out;
}

Timeline Archive::timeline(const QString& station, const QDateTime& from, const QDateTime& to,
                           bool details) {
  return Timeline::load(catalog_.connection(), from, to, catalog_.stationFilter(station), details);
}

bool Archive::hasStation(const QString& station) {
  if (!catalog_.server()) return station == station_;
  // A count row for the station decides on its own, zero meaning no clips. Without one, a single
  // matching clip row is enough.
  QSqlQuery q = catalog_.run(QStringLiteral("SELECT linhas FROM contagens WHERE tabela = ?"),
                             {QStringLiteral("sql_clips:") + station});
  if (q.next()) return q.value(0).toLongLong() > 0;
  q.finish();
  return catalog_
      .run(QStringLiteral("SELECT 1 FROM sql_clips WHERE estacao = ? LIMIT 1"), {station})
      .next();
}

QSet<QString> Archive::heldFiles(const QString& station, const QDateTime& from,
                                 const QDateTime& to) {
  QSet<QString> out;
  // Most catalogs hold little or nothing: the small table first, the joins only when needed.
  bool clips = false, days = false;
  // Column 0 is 1 if any hold names a clip, and column 1 is 1 if any names a day. With no holds
  // both are NULL, which toInt reads as 0.
  QSqlQuery any = catalog_.run(QStringLiteral(
      "SELECT MAX(CASE WHEN id_clip IS NULL THEN 0 ELSE 1 END), MAX(CASE WHEN data IS NULL THEN "
      "0 ELSE 1 END) FROM retencoes"));
  if (any.next()) {
    clips = any.value(0).toInt() == 1;
    days = any.value(1).toInt() == 1;
  }
  any.finish();
  if (!clips && !days) return out;
  QString sql = QStringLiteral(
      "SELECT s.arquivo FROM segmentos s JOIN retencoes r ON r.id_clip = s.id_clip WHERE "
      "s.inicio >= ? AND s.inicio < ? AND s.fim > ?");
  // Matches segments overlapping [from, to), that is, ending after from and starting before to.
  // The start is also bounded to one day before from, so a segment starting earlier than that is
  // not found.
  QVariantList values{stored(from.addMSecs(-kDayMs)), stored(to), stored(from)};
  if (catalog_.server()) {
    sql += QStringLiteral(" AND s.estacao = ?");
    values << station;
  }
  // Clip holds join on id_clip; day holds below match the clip row's date to the held date.
  if (clips) {
    QSqlQuery q = catalog_.run(sql, values);
    while (q.next()) out.insert(q.value(0).toString());
  }
  if (!days) return out;
  // A day on hold keeps every clip whose row is of that day.
  const QString dayed = QStringLiteral(
      "SELECT s.arquivo FROM segmentos s JOIN sql_clips c ON c.id = s.id_clip JOIN retencoes r "
      "ON r.data = c.data WHERE s.inicio >= ? AND s.inicio < ? AND s.fim > ?");
  QSqlQuery d = catalog_.run(
      catalog_.server() ? dayed + QStringLiteral(" AND s.estacao = ?") : dayed, values);
  while (d.next()) out.insert(d.value(0).toString());
  return out;
}

bool Archive::dayHeld(const QDate& day) {
  return catalog_
      .run(QStringLiteral("SELECT 1 FROM retencoes WHERE data = ?"),
           {stored(QDateTime(day, QTime(0, 0)))})
      .next();
}

int Archive::holdRange(const QString& station, const QDateTime& from, const QDateTime& to,
                       bool held, const QDateTime& at) {
  QList<qint64> clips;
  QString sql = QStringLiteral(
      "SELECT DISTINCT id_clip FROM segmentos WHERE inicio >= ? AND inicio < ? AND fim > ? AND "
      "id_clip IS NOT NULL");
  // Uses the same overlap window as heldFiles. DISTINCT counts each clip once, however many
  // segments it has.
  QVariantList values{stored(from.addMSecs(-kDayMs)), stored(to), stored(from)};
  if (catalog_.server()) {
    sql += QStringLiteral(" AND estacao = ?");
    values << station;
  }
  QSqlQuery q = catalog_.run(sql, values);
  while (q.next()) clips << q.value(0).toLongLong();
  q.finish();
  const QString connection = catalog_.connection();
  // All holds change in one transaction, and the result is the number of clips found.
  catalog_.transaction([&] {
    for (qint64 id : clips) setClipHold(connection, id, held, at);
  });
  return int(clips.size());
}

int Archive::holdDay(const QString& station, const QDate& day, bool held, const QDateTime& at) {
  // On a server, a day hold becomes holds on the station's clips overlapping that day. Otherwise
  // the day itself is held and the result counts that day's clips.
  if (catalog_.server())
    return holdRange(station, QDateTime(day, QTime(0, 0)), QDateTime(day.addDays(1), QTime(0, 0)),
                     held, at);
  const QString connection = catalog_.connection();
  setDayHold(connection, day, held, at);
  QSqlQuery q = catalog_.run(QStringLiteral("SELECT COUNT(*) FROM sql_clips WHERE data = ?"),
                             {stored(QDateTime(day, QTime(0, 0)))});
  return q.next() ? q.value(0).toInt() : 0;
}

QList<PlanPiece> Archive::plan(const Timeline& timeline, const QDateTime& from,
                               const QDateTime& to) {
  QList<PlanPiece> out;
  qint64 media = 0;
  for (const TimelinePiece& p : timeline.piecesFor(from, to)) {
    if (!QFileInfo(p.path).isFile()) continue;
    PlanPiece piece;
    piece.path = p.path;
    piece.startMs = p.fromMs;
    piece.endMs = p.toMs;
    // Seconds from the file's first picture to where the piece begins.
    piece.fromSec = double(p.fromMs - p.firstPicture.toMSecsSinceEpoch()) / 1000.0;
    if (piece.fromSec > 0.001) {
      // A remuxed picture starts on a keyframe: the piece starts there.
      const double actual = media::BrowserStream::actualStart(p.path, piece.fromSec);
      // When playback can only begin at an earlier keyframe, the piece's start moves back by the
      // difference; fromSec 12.4 with actual 10.0 moves startMs 2400 ms earlier. The start never
      // moves before the previous piece's end.
      if (actual < piece.fromSec) {
        piece.startMs -= std::llround((piece.fromSec - actual) * 1000.0);
        piece.fromSec = actual;
        if (!out.isEmpty()) piece.startMs = std::max(piece.startMs, out.last().endMs);
      }
    }
    piece.lengthSec = double(piece.endMs - piece.startMs) / 1000.0;
    // A piece without positive length is dropped and adds nothing to mediaMs.
    if (piece.lengthSec <= 0) continue;
    // mediaMs is where the piece begins in the joined playback: the sum of the earlier pieces'
    // lengths.
    piece.mediaMs = media;
    media += piece.endMs - piece.startMs;
    out.append(piece);
  }
  return out;
}

}  // namespace quorvi::web
