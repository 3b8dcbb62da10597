#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <optional>
#include <vector>

namespace quorvi {

// One recorded file as the ledger measured it.
struct TimelineSegment {
  QString path;
  QString canal, descritor;
  qint64 startMs = 0, endMs = 0;  // first captured picture, end of the last one (epoch ms)
  qint64 frames = 0;              // pictures in the file; 0 when not recorded
  QString sha256;
  std::optional<double> loudness, peak;  // integrated LUFS, highest dBTP
};

struct TimelineGap {
  qint64 startMs = 0, endMs = 0;
  QString causa;
};

struct TimelineAlarm {
  QString tipo;  // alarm code ("preto", "sem_sinal", ...)
  QString canal, descritor;
  qint64 startMs = 0;
  std::optional<qint64> endMs;  // unset while it lasts
  std::optional<double> valor;
};

// A stretch of a network source's stream with transport-stream errors (table saude_ts).
struct TimelineTsErrors {
  qint64 startMs = 0, endMs = 0;
  qint64 errors = 0;  // of all six checks
};

// A registered piece found in what was recorded (table veiculacoes).
struct TimelineAiring {
  qint64 startMs = 0, endMs = 0;
  QString peca;
  bool complete = true;  // the whole piece aired
};

// Where a moment of the recording lies: the file and the 30 fps frame in it.
struct ClipPosition {
  int segment = -1;  // index in Timeline::segments()
  QString path;
  qint64 frame = 0;
};

// A stretch of one file in an export across segments; frames at 30 per second from the file's
// start, stopFrame is the first frame left out (-1: to the file's end).
struct TimelinePiece {
  QString path;
  qint64 startFrame = 0, stopFrame = -1;
  QDateTime firstPicture;  // the file's first picture on the wall clock
  QString sha256;
  qint64 fromMs = 0, toMs = 0;  // the stretch on the wall clock
};

// The ledger's segments, gaps and alarms of a stretch of time (a day, usually), by measured
// times only. Lookups are binary searches: a day of 10-s segments is 8,640 of them.
class Timeline {
 public:
  // Reads the catalog of the named connection; raises Error with the store's text.
  // station: only that station's rows of a shared catalog; empty: every row.
  // details: false leaves each file's channel, name and hash unread (a timeline drawn in a
  // browser needs its times and loudness only).
  static Timeline load(const QString& connectionName, const QDateTime& from, const QDateTime& to,
                       const QString& station = {}, bool details = true);

  Timeline() = default;
  Timeline(qint64 fromMs, qint64 toMs, QList<TimelineSegment> segments, QList<TimelineGap> gaps,
           QList<TimelineAlarm> alarms);

  qint64 fromMs() const { return fromMs_; }
  qint64 toMs() const { return toMs_; }
  const QList<TimelineSegment>& segments() const { return segments_; }
  const QList<TimelineGap>& gaps() const { return gaps_; }
  const QList<TimelineAlarm>& alarms() const { return alarms_; }
  // Read with details only.
  const QList<TimelineTsErrors>& tsErrors() const { return tsErrors_; }
  void setTsErrors(QList<TimelineTsErrors> stretches) { tsErrors_ = std::move(stretches); }
  const QList<TimelineAiring>& airings() const { return airings_; }
  void setAirings(QList<TimelineAiring> airings) { airings_ = std::move(airings); }

  // The first segment that may reach past ms (segments are in start order).
  int firstEndingAfter(qint64 ms) const;
  // The segment holding path, or -1.
  int segmentOf(const QString& path) const;
  // The file and frame showing at t; unset where nothing was recorded.
  std::optional<ClipPosition> clipAt(const QDateTime& t) const;
  // The frame of segment `segment` that shows at ms (nearest frame start, within the file).
  qint64 frameIn(int segment, qint64 ms) const;
  // The files covering [from, to) in order, each recorded moment once.
  QList<TimelinePiece> piecesFor(const QDateTime& from, const QDateTime& to) const;

 private:
  qint64 fromMs_ = 0, toMs_ = 0;
  QList<TimelineSegment> segments_;
  QList<TimelineGap> gaps_;
  QList<TimelineAlarm> alarms_;
  QList<TimelineTsErrors> tsErrors_;
  QList<TimelineAiring> airings_;
  std::vector<qint64> starts_;  // segments' starts, ascending
  std::vector<qint64> maxEnd_;  // the latest end among segments 0..i
};

struct HourLoudness {
  QDateTime hour;              // its start
  qint64 coveredMs = 0;        // recorded time in it
  std::optional<double> lufs;  // energy average of the segments' integrated loudness
  std::optional<double> peak;  // highest true peak
};

// The day's (or range's) continuity: the same figures the timeline shows.
struct ContinuityReport {
  QDateTime from, to;
  QString canal;
  qint64 coveredMs = 0;
  int segments = 0;
  QList<TimelineGap> gaps;  // clipped to the range
  QList<TimelineAlarm> alarms;
  QList<HourLoudness> hours;
  std::optional<double> maxPeak;
};

ContinuityReport continuityReport(const Timeline& timeline, const QDateTime& from,
                                  const QDateTime& to);

// Energy average of integrated loudness values weighted by duration; unset without any.
std::optional<double> energyAverage(const QList<QPair<double, qint64>>& lufsAndMs);

// "HH:MM:SS.zzz" of a length in ms (hours may pass 24).
QString lengthText(qint64 ms);

// Writes the report as CSV (semicolon separated, UTF-8, one section per figure). An empty
// string, or the reason in Portuguese.
QString writeReportCsv(const QString& path, const ContinuityReport& report);

}  // namespace quorvi
