/*
 * Reads a span of recording history from the catalog into a Timeline and turns it into lookups and
 * a continuity report. Timeline::load queries recorded files, gaps and alarms, and with details
 * also stream error stretches and airings of registered pieces. It parses stored times to epoch
 * milliseconds and drops rows whose times cannot be read or are out of order. The constructor
 * sorts files by start and builds a running maximum of ends, which firstEndingAfter, clipAt,
 * piecesFor and continuityReport use to skip files that end before a given moment.
 * continuityReport merges coverage, subtracts gaps and averages loudness per hour, and
 * writeReportCsv writes the result as semicolon-separated text.
 */
#include "core/timeline.h"

#include <QSaveFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTextStream>
#include <algorithm>
#include <cmath>

#include "core/alarms.h"
#include "core/catalogschema.h"
#include "core/catalogstore.h"
#include "core/error.h"
#include "core/filemodes.h"
#include "core/filter.h"

namespace quorvi {

namespace {

constexpr qint64 kDayMs = 24LL * 3600 * 1000;

// whole: a long result from a server comes in one piece (a forward-only one comes a row at a
// time, a message and an allocation each, which costs more than the server's own work on a day
// of 8,640 files). A file catalog reads forward only either way.
QSqlQuery run(const QString& connectionName, const QString& sql, const QVariantList& values,
              bool whole = false) {
  const QSqlDatabase db = QSqlDatabase::database(connectionName, false);
  QSqlQuery query(db);
  // Results are forward-only except when a whole result is asked for from a server catalog.
  query.setForwardOnly(!whole || !isServerCatalog(db));
  // A failed prepare or exec raises Error with the store's error text. Values bind by position, in
  // the order given.
  if (!query.prepare(sql)) throw Error(storeErrorText(query.lastError()));
  for (const QVariant& v : values) query.addBindValue(v);
  if (!query.exec()) throw Error(storeErrorText(query.lastError()));
  return query;
}

// Stored text read by hand: a day is 17,280 times, and QDateTime's format parsing and time
// zone lookups cost a millisecond per hundred. Each hour's start on the local clock is looked
// up once.
class StoredTimes {
 public:
  // Accepts "yyyy-MM-dd HH:mm:ss", or the same with ".zzz", by fixed positions and checks only
  // digits and the ranges of hour, minute and second. It returns -1 when neither this path nor the
  // fallback gives a valid time.
  qint64 msOf(const QVariant& stored) {
    const QString text = stored.toString();
    auto digits = [&](int at, int n) {
      int v = 0;
      for (int i = at; i < at + n; ++i) {
        const QChar c = text[i];
        // digits returns -1 on the first non-digit, which fails the range test below and sends the
        // text to the fallback.
        if (!c.isDigit()) return -1;
        v = v * 10 + c.digitValue();
      }
      return v;
    };
    if (text.size() == 19 || (text.size() == 23 && text[19] == u'.')) {
      const int y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2),
                mi = digits(14, 2), se = digits(17, 2), ms = text.size() == 23 ? digits(20, 3) : 0;
      if (y >= 0 && mo >= 0 && d >= 0 && h >= 0 && h < 24 && mi >= 0 && mi < 60 && se >= 0 &&
          se < 60 && ms >= 0) {
        // Year, month, day and hour are packed as decimal digits. Successive times in the same
        // hour reuse the cached hour start, so only minute, second and millisecond are added.
        const qint64 key = ((qint64(y) * 100 + mo) * 100 + d) * 100 + h;
        if (key != lastKey_) {
          const QDate date(y, mo, d);
          // An impossible date, such as day 31 of a 30-day month, goes to the full parser and
          // leaves the cache as it was.
          if (!date.isValid()) return fallback(stored);
          lastKey_ = key;
          // The hour's start as the local QDateTime built from this date and hour gives it.
          lastHour_ = QDateTime(date, QTime(h, 0)).toMSecsSinceEpoch();
        }
        return lastHour_ + mi * 60'000LL + se * 1000LL + ms;
      }
    }
    return fallback(stored);
  }

 private:
  // Any other form goes through fromStoredDateTime. An unreadable value gives -1, which callers
  // treat as missing.
  static qint64 fallback(const QVariant& stored) {
    const QDateTime t = fromStoredDateTime(stored);
    return t.isValid() ? t.toMSecsSinceEpoch() : -1;
  }
  qint64 lastKey_ = -1, lastHour_ = 0;
};

std::optional<double> realOf(const QVariant& v) {
  // Null, non-numeric, infinite and NaN values all count as absent.
  if (v.isNull()) return std::nullopt;
  bool ok = false;
  const double d = v.toDouble(&ok);
  return ok && std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
}

// Frames at 30 per second in ms, to the nearest frame start.
qint64 framesIn(qint64 ms) { return (ms * 30 + 500) / 1000; }

QDateTime timeOf(qint64 ms) { return QDateTime::fromMSecsSinceEpoch(ms); }

}  // namespace

Timeline Timeline::load(const QString& connectionName, const QDateTime& from, const QDateTime& to,
                        const QString& station, bool details) {
  const QString lo = toStoredDateTime(from), hi = toStoredDateTime(to);
  // One station's rows of a shared catalog: its condition before the order, its value last.
  const QString mine = station.isEmpty() ? QString() : QStringLiteral(" AND estacao = ?");
  const QVariantList mineValue =
      station.isEmpty() ? QVariantList() : QVariantList{QVariant(station)};
  QList<TimelineSegment> segments;
  StoredTimes times;
  // Null times map to -1 without parsing, so one rejection test covers both null and unreadable
  // values.
  auto msOf = [&](const QVariant& v) { return v.isNull() ? qint64(-1) : times.msOf(v); };
  // Without details, the channel, descriptor and hash come back as NULL and read as empty strings.
  const QString columns =
      details ? QStringLiteral(
                    "SELECT arquivo, canal, descritor, inicio, fim, quadros, sha256, "
                    "loudness, pico FROM segmentos WHERE ")
              : QStringLiteral(
                    "SELECT arquivo, NULL, NULL, inicio, fim, quadros, NULL, loudness, "
                    "pico FROM segmentos WHERE ");
  auto read = [&](QSqlQuery& s, QList<TimelineSegment>& into) {
    // Rows are reserved for only when the driver reports a positive row count.
    if (const int n = s.size(); n > 0) into.reserve(into.size() + n);
    while (s.next()) {
      TimelineSegment seg;
      seg.path = s.value(0).toString();
      seg.canal = s.value(1).toString();
      seg.descritor = s.value(2).toString();
      seg.startMs = msOf(s.value(3));
      seg.endMs = msOf(s.value(4));
      // A row with an unreadable start, or an end not after its start, is skipped, so every kept
      // segment has startMs < endMs.
      if (seg.startMs < 0 || seg.endMs <= seg.startMs) continue;
      seg.frames = s.value(5).toLongLong();
      seg.sha256 = s.value(6).toString();
      seg.loudness = realOf(s.value(7));
      seg.peak = realOf(s.value(8));
      into.append(std::move(seg));
    }
  };
  // The files running into the range from before it: the last few that started in the day
  // before (no file is a day long), newest first, read without walking that whole day.
  QSqlQuery before = run(connectionName,
                         columns + QStringLiteral("inicio >= ? AND inicio < ?") + mine +
                             QStringLiteral(" ORDER BY inicio DESC, id DESC LIMIT 16"),
                         QVariantList{toStoredDateTime(from.addMSecs(-kDayMs)), lo} + mineValue);
  read(before, segments);
  // The query returns rows newest first. Reversing them restores start order before the range's
  // own rows are appended.
  std::reverse(segments.begin(), segments.end());
  // Files from the day before that ended by from do not reach into the range. The rest start
  // before every row of the range, so the list stays ordered by start.
  segments.removeIf(
      [&](const TimelineSegment& seg) { return seg.endMs <= from.toMSecsSinceEpoch(); });
  // The range's own files, in start order with id breaking ties, are read as a whole result on a
  // server.
  QSqlQuery within = run(connectionName,
                         columns + QStringLiteral("inicio >= ? AND inicio < ?") + mine +
                             QStringLiteral(" ORDER BY inicio, id"),
                         QVariantList{lo, hi} + mineValue, true);
  read(within, segments);
  QList<TimelineGap> gaps;
  // Gaps, alarms and airings are taken when they overlap the range at all, not only when they
  // start inside it.
  QSqlQuery g = run(connectionName,
                    QStringLiteral("SELECT inicio, fim, causa FROM lacunas WHERE inicio < ? AND "
                                   "fim > ?") +
                        mine + QStringLiteral(" ORDER BY inicio"),
                    QVariantList{hi, lo} + mineValue);
  while (g.next()) {
    const qint64 a = msOf(g.value(0)), b = msOf(g.value(1));
    if (a >= 0 && b > a) gaps.append({a, b, g.value(2).toString()});
  }
  QList<TimelineAlarm> alarms;
  // An alarm with no end is still open and is kept whenever it started before hi.
  QSqlQuery e = run(connectionName,
                    QStringLiteral("SELECT tipo, canal, descritor, inicio, fim, valor FROM eventos "
                                   "WHERE inicio < ? AND (fim IS NULL OR fim > ?)") +
                        mine + QStringLiteral(" ORDER BY inicio"),
                    QVariantList{hi, lo} + mineValue);
  while (e.next()) {
    TimelineAlarm alarm;
    alarm.tipo = e.value(0).toString();
    alarm.canal = e.value(1).toString();
    alarm.descritor = e.value(2).toString();
    alarm.startMs = msOf(e.value(3));
    if (alarm.startMs < 0) continue;
    const qint64 end = msOf(e.value(4));
    // An unreadable end leaves endMs empty, so the alarm reads as open.
    if (end >= 0) alarm.endMs = end;
    alarm.valor = realOf(e.value(5));
    alarms.append(std::move(alarm));
  }
  Timeline timeline(from.toMSecsSinceEpoch(), to.toMSecsSinceEpoch(), std::move(segments),
                    std::move(gaps), std::move(alarms));
  // Without details, the timeline has no stream error stretches and no airings.
  if (!details) return timeline;
  // A network source's seconds with stream errors (a stretch with none is at most a minute
  // long, and one with errors a second).
  QList<TimelineTsErrors> stretches;
  const QString errors =
      QStringLiteral("perda_sincronismo + byte_sincronismo + pat + continuidade + pmt + pid");
  // Starting a minute early catches a stretch that began before from and runs into the range. The
  // test below drops the stretches that ended by then.
  QSqlQuery h = run(connectionName,
                    QStringLiteral("SELECT inicio, fim, %1 FROM saude_ts WHERE inicio >= ? AND "
                                   "inicio < ? AND %1 > 0")
                            .arg(errors) +
                        mine + QStringLiteral(" ORDER BY inicio"),
                    QVariantList{toStoredDateTime(from.addSecs(-60)), hi} + mineValue);
  while (h.next()) {
    const qint64 a = msOf(h.value(0)), b = msOf(h.value(1));
    if (a >= 0 && b > a && b > from.toMSecsSinceEpoch())
      stretches.append({a, b, h.value(2).toLongLong()});
  }
  timeline.setTsErrors(std::move(stretches));
  // Registered pieces found in the recording (complete: 97 % of the piece or more aired).
  QList<TimelineAiring> airings;
  // veiculado is compared as a fraction, and 0.97 or more marks the airing complete. A piece id
  // with no row in pecas gives an empty name.
  QSqlQuery v = run(connectionName,
                    QStringLiteral("SELECT inicio, fim, veiculado, (SELECT peca FROM pecas WHERE "
                                   "pecas.id = veiculacoes.id_peca) FROM veiculacoes WHERE "
                                   "inicio < ? AND fim > ?") +
                        mine + QStringLiteral(" ORDER BY inicio"),
                    QVariantList{hi, lo} + mineValue);
  while (v.next()) {
    const qint64 a = msOf(v.value(0)), b = msOf(v.value(1));
    if (a >= 0 && b > a)
      airings.append({a, b, v.value(3).toString(), v.value(2).toDouble() >= 0.97});
  }
  timeline.setAirings(std::move(airings));
  return timeline;
}

Timeline::Timeline(qint64 fromMs, qint64 toMs, QList<TimelineSegment> segments,
                   QList<TimelineGap> gaps, QList<TimelineAlarm> alarms)
    : fromMs_(fromMs),
      toMs_(toMs),
      segments_(std::move(segments)),
      gaps_(std::move(gaps)),
      alarms_(std::move(alarms)) {
  // Read from the catalog they are in order already: a stable sort would still move them all.
  const auto earlier = [](const auto& a, const auto& b) { return a.startMs < b.startMs; };
  // Segments with equal starts keep their given order.
  if (!std::is_sorted(segments_.begin(), segments_.end(), earlier))
    std::stable_sort(segments_.begin(), segments_.end(), earlier);
  starts_.reserve(segments_.size());
  maxEnd_.reserve(segments_.size());
  // maxEnd_[i] is the latest end among segments 0..i, so it never decreases and can be binary
  // searched. For example, ends 10, 30, 20 give 10, 30, 30.
  qint64 latest = std::numeric_limits<qint64>::min();
  for (const TimelineSegment& s : segments_) {
    starts_.push_back(s.startMs);
    latest = std::max(latest, s.endMs);
    maxEnd_.push_back(latest);
  }
}

// Returns the index of the first segment whose running maximum end is past ms, so every segment
// before it ends at or before ms. With maxEnd 10, 30, 30, ms 25 gives 1 and ms 30 gives 3, the
// size.
int Timeline::firstEndingAfter(qint64 ms) const {
  return int(std::upper_bound(maxEnd_.begin(), maxEnd_.end(), ms) - maxEnd_.begin());
}

// Searches linearly and returns the first segment with this path, or -1.
int Timeline::segmentOf(const QString& path) const {
  for (int i = 0; i < segments_.size(); ++i)
    if (segments_[i].path == path) return i;
  return -1;
}

// segment must be a valid index. The result is the frame nearest ms, rounded half up at 30 per
// second (16 ms gives frame 0, 17 ms gives frame 1). It is held between 0 and the last frame,
// taken from the stored count or else derived from the duration.
qint64 Timeline::frameIn(int segment, qint64 ms) const {
  const TimelineSegment& s = segments_[segment];
  qint64 frame = framesIn(std::max<qint64>(0, ms - s.startMs));
  const qint64 last = s.frames > 0 ? s.frames - 1 : framesIn(s.endMs - s.startMs) - 1;
  return std::clamp<qint64>(frame, 0, std::max<qint64>(0, last));
}

std::optional<ClipPosition> Timeline::clipAt(const QDateTime& t) const {
  const qint64 ms = t.toMSecsSinceEpoch();
  // The latest-starting file that holds ms: a later recording wins where two overlap.
  int i = int(std::upper_bound(starts_.begin(), starts_.end(), ms) - starts_.begin()) - 1;
  // The walk stops once the running maximum end is at or before ms, since no earlier segment can
  // then hold it.
  for (; i >= 0 && maxEnd_[i] > ms; --i) {
    if (segments_[i].endMs > ms) {
      // The frame whose time span holds ms, not the nearest: a click shows what aired then.
      const TimelineSegment& s = segments_[i];
      // The frame is truncated, not rounded: 50 ms in gives 50 * 30 / 1000 = 1, the frame spanning
      // 33.3 to 66.7 ms.
      qint64 frame = (ms - s.startMs) * 30 / 1000;
      // With no stored count, the frame is limited only from below.
      const qint64 last = s.frames > 0 ? s.frames - 1 : frame;
      return ClipPosition{i, s.path, std::clamp<qint64>(frame, 0, last)};
    }
  }
  return std::nullopt;
}

// Returns pieces to play in order across [from, to). Where files overlap, the later file's piece
// starts where the earlier one's ended.
QList<TimelinePiece> Timeline::piecesFor(const QDateTime& from, const QDateTime& to) const {
  QList<TimelinePiece> pieces;
  const qint64 lo = from.toMSecsSinceEpoch(), hi = to.toMSecsSinceEpoch();
  qint64 done = lo;  // the range is covered up to here
  for (int i = firstEndingAfter(lo); i < segments_.size() && starts_[i] < hi; ++i) {
    const TimelineSegment& s = segments_[i];
    // A file that ends inside what is already covered adds nothing.
    if (s.endMs <= done) continue;
    const qint64 a = std::max(done, s.startMs), b = std::min(hi, s.endMs);
    TimelinePiece p;
    p.path = s.path;
    p.firstPicture = timeOf(s.startMs);
    p.sha256 = s.sha256;
    // Example: a file from 0 to 60,000 ms with 1,800 frames, asked for 30,000 to 45,000 ms, gives
    // startFrame 900, stopFrame 1,350 and a count of 450.
    p.startFrame = a <= s.startMs ? 0 : framesIn(a - s.startMs);
    // stopFrame -1 means play to the file's end. A stop at or beyond the stored frame count also
    // becomes -1.
    p.stopFrame = b >= s.endMs ? -1 : framesIn(b - s.startMs);
    if (s.frames > 0 && p.stopFrame >= s.frames) p.stopFrame = -1;
    const qint64 count =
        (p.stopFrame < 0 ? (s.frames > 0 ? s.frames : framesIn(s.endMs - s.startMs))
                         : p.stopFrame) -
        p.startFrame;
    // done advances even when the piece is dropped for having no frames, so that overlap is not
    // tried again.
    done = b;
    if (count <= 0) continue;
    p.fromMs = a;
    p.toMs = b;
    pieces.append(std::move(p));
  }
  return pieces;
}

// Averages in the energy domain, weighted by milliseconds. For example, -20 LUFS for 1 s and -30
// LUFS for 1 s give 10 * log10(11 / 2000) ≈ -22.6, not -25. Entries with no duration are skipped,
// and nothing left gives nullopt.
std::optional<double> energyAverage(const QList<QPair<double, qint64>>& lufsAndMs) {
  double energy = 0, weight = 0;
  for (const auto& [lufs, ms] : lufsAndMs) {
    if (ms <= 0) continue;
    energy += std::pow(10.0, lufs / 10.0) * double(ms);
    weight += double(ms);
  }
  if (weight <= 0 || energy <= 0) return std::nullopt;
  return 10.0 * std::log10(energy / weight);
}

ContinuityReport continuityReport(const Timeline& timeline, const QDateTime& from,
                                  const QDateTime& to) {
  ContinuityReport r;
  r.from = from;
  r.to = to;
  const qint64 lo = from.toMSecsSinceEpoch(), hi = to.toMSecsSinceEpoch();
  const QList<TimelineSegment>& segments = timeline.segments();
  // Recorded stretches, merged where two recordings overlap.
  std::vector<std::pair<qint64, qint64>> covered;
  const int first = timeline.firstEndingAfter(lo);
  for (int i = first; i < segments.size() && segments[i].startMs < hi; ++i) {
    const TimelineSegment& s = segments[i];
    const qint64 a = std::max(lo, s.startMs), b = std::min(hi, s.endMs);
    if (b <= a) continue;
    ++r.segments;
    // The report's channel is the first counted file's descriptor, or its canal when the
    // descriptor is empty.
    if (r.canal.isEmpty()) r.canal = s.descritor.isEmpty() ? s.canal : s.descritor;
    // Segments come sorted by start, so a stretch can only overlap or touch the last merged one.
    // Touching stretches merge as well.
    if (!covered.empty() && a <= covered.back().second)
      covered.back().second = std::max(covered.back().second, b);
    else
      covered.emplace_back(a, b);
  }
  for (const auto& [a, b] : covered) r.coveredMs += b - a;
  for (const TimelineGap& g : timeline.gaps()) {
    const qint64 a = std::max(lo, g.startMs), b = std::min(hi, g.endMs);
    if (b <= a) continue;
    // Pictures missing inside a file: the file runs on, but nothing was captured.
    for (const auto& [ca, cb] : covered)
      r.coveredMs -= std::max<qint64>(0, std::min(cb, b) - std::max(ca, a));
    r.gaps.append({a, b, g.causa});
  }
  for (const TimelineAlarm& alarm : timeline.alarms())
    if (alarm.startMs < hi && (!alarm.endMs || *alarm.endMs > lo)) r.alarms.append(alarm);

  // Per hour: a file across an hour's turn counts in both by its time in each.
  for (QDateTime hour(from.date(), QTime(from.time().hour(), 0)); hour < to;
       hour = hour.addSecs(3600)) {
    // The first hour starts at the top of from's hour. Each hour is clipped to [from, to], so the
    // first and last hours may be partial.
    HourLoudness h;
    h.hour = hour;
    const qint64 ha = std::max(lo, hour.toMSecsSinceEpoch());
    const qint64 hb = std::min(hi, hour.addSecs(3600).toMSecsSinceEpoch());
    QList<QPair<double, qint64>> values;
    for (int i = timeline.firstEndingAfter(ha); i < segments.size() && segments[i].startMs < hb;
         ++i) {
      const TimelineSegment& s = segments[i];
      const qint64 inside = std::min(hb, s.endMs) - std::max(ha, s.startMs);
      if (inside <= 0) continue;
      // Each file's time inside the hour is added as is, without merging it with overlapping
      // files.
      h.coveredMs += inside;
      if (s.loudness) values.append({*s.loudness, inside});
      if (s.peak && (!h.peak || *s.peak > *h.peak)) h.peak = s.peak;
    }
    h.lufs = energyAverage(values);
    // The report's maximum peak is the highest of the hourly peaks.
    if (h.peak && (!r.maxPeak || *h.peak > *r.maxPeak)) r.maxPeak = h.peak;
    r.hours.append(h);
  }
  return r;
}

// Hours do not wrap at a day: 90,061,001 ms gives "25:01:01.001".
QString lengthText(qint64 ms) {
  return QString::asprintf("%02lld:%02lld:%02lld.%03lld", ms / 3'600'000, ms / 60'000 % 60,
                           ms / 1000 % 60, ms % 1000);
}

namespace {

// Shown in local time.
QString stamp(qint64 ms) { return timeOf(ms).toString(QStringLiteral("dd/MM/yyyy HH:mm:ss.zzz")); }

QString number(std::optional<double> v) {
  // Gives one decimal with a comma as separator, and an empty cell for an absent value.
  return v ? QString::number(*v, 'f', 1).replace(u'.', u',') : QString();
}

QString field(QString text) {
  // A value containing the separator, a quote or a newline is quoted, with inner quotes doubled:
  // a"b becomes "a""b".
  if (!text.contains(u';') && !text.contains(u'"') && !text.contains(u'\n')) return text;
  return u'"' + text.replace(u'"', QStringLiteral("\"\"")) + u'"';
}

}  // namespace

QString writeReportCsv(const QString& path, const ContinuityReport& r) {
  QString text;
  QTextStream out(&text);
  const qint64 lo = r.from.toMSecsSinceEpoch(), hi = r.to.toMSecsSinceEpoch();
  out << "Relatório de continuidade\n";
  out << "canal;" << field(r.canal) << '\n';
  out << "início;" << stamp(lo) << '\n';
  out << "fim;" << stamp(hi) << '\n';
  out << "tempo coberto;" << lengthText(r.coveredMs) << '\n';
  // The coverage cell is empty when the range has no length.
  out << "cobertura (%);"
      << number(hi > lo ? std::optional<double>(100.0 * double(r.coveredMs) / double(hi - lo))
                        : std::nullopt)
      << '\n';
  out << "segmentos;" << r.segments << '\n';
  out << "pico máximo (dBTP);" << number(r.maxPeak) << '\n';
  out << "\nLacunas\ninício;fim;duração;causa\n";
  for (const TimelineGap& g : r.gaps)
    out << stamp(g.startMs) << ';' << stamp(g.endMs) << ';' << lengthText(g.endMs - g.startMs)
        << ';' << field(g.causa) << '\n';
  out << "\nAlarmes\ntipo;início;fim;duração;valor;canal\n";
  for (const TimelineAlarm& a : r.alarms) {
    const auto kind = alarmKindFromCode(a.tipo);
    // A known alarm code shows its title, and an unknown one shows as stored. An open alarm has
    // empty end and duration cells.
    out << field(kind ? alarmTitle(*kind) : a.tipo) << ';' << stamp(a.startMs) << ';'
        << (a.endMs ? stamp(*a.endMs) : QString()) << ';'
        << (a.endMs ? lengthText(*a.endMs - a.startMs) : QString()) << ';' << number(a.valor) << ';'
        << field(a.canal) << '\n';
  }
  out << "\nLoudness por hora\nhora;tempo gravado;loudness integrado (LUFS);pico máximo (dBTP)\n";
  for (const HourLoudness& h : r.hours)
    out << h.hour.toString(QStringLiteral("dd/MM/yyyy HH:mm")) << ';' << lengthText(h.coveredMs)
        << ';' << number(h.lufs) << ';' << number(h.peak) << '\n';
  out.flush();
  // QSaveFile replaces path only on commit, so a failure at any step leaves an earlier file in
  // place and returns the message. An empty string means success.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly) || !setFileMode(file) || file.write(text.toUtf8()) < 0 ||
      !file.commit())
    return QStringLiteral("Não foi possível gravar o relatório %1.").arg(path);
  return {};
}

}  // namespace quorvi
