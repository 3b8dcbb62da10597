#pragma once

#include <QDate>
#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include "core/timeline.h"

namespace quorvi::web {

class Catalog;

struct DayCount {
  QDate day;
  qint64 clips = 0;
};

// A stretch of one file as the browser plays it: the file's own seconds, and where it lies on
// the wall clock and on the stream's clock (which runs on without the gaps).
struct PlanPiece {
  QString path;
  double fromSec = 0;
  double lengthSec = 0;
  qint64 startMs = 0, endMs = 0;  // wall clock
  qint64 mediaMs = 0;             // stream clock at startMs
};

// What the archive holds, read from the catalog: stations, days, a stretch's ledger, holds.
// Every value reaches the store bound, never pasted into SQL. Store errors raise Error.
class Archive {
 public:
  // station: the one recorder of a file catalog (a server catalog names its own).
  Archive(Catalog& catalog, QString station);

  // The stations with clips, by name.
  QStringList stations();
  // Whether the station has clips (one look at its kept count).
  bool hasStation(const QString& station);
  // Days with clips of the station in [from, to], oldest first, read from the kept counts.
  QList<DayCount> days(const QString& station, const QDate& from, const QDate& to);
  // The ledger of [from, to): files, gaps, alarms. details: false for times and loudness only.
  Timeline timeline(const QString& station, const QDateTime& from, const QDateTime& to,
                    bool details = true);
  // The files of [from, to) that are on legal hold (by themselves or by their day).
  QSet<QString> heldFiles(const QString& station, const QDateTime& from, const QDateTime& to);
  bool dayHeld(const QDate& day);

  // Puts on hold (or releases) every clip with a picture in [from, to); returns how many.
  int holdRange(const QString& station, const QDateTime& from, const QDateTime& to, bool held,
                const QDateTime& at);
  // A whole day: the day's row in a file catalog (later clips of the day included); on a shared
  // catalog, where a day's row would hold every station's clips, the station's clips of the day.
  int holdDay(const QString& station, const QDate& day, bool held, const QDateTime& at);

  // The stretches of [from, to) the browser will play, in order; files gone from the disk are
  // left out (their time shows as a gap).
  static QList<PlanPiece> plan(const Timeline& timeline, const QDateTime& from,
                               const QDateTime& to);

 private:
  Catalog& catalog_;
  QString station_;
};

}  // namespace quorvi::web
