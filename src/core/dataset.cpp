/*
 * Gives a record-at-a-time cursor (First/Next/Edit/Post/Delete, fields by name) over one SQL
 * table, loading lazily so a large table opens quickly. Open records the largest id as a snapshot
 * bound. The visible rows are then the filter-passing ids up to that bound, read in id order in
 * growing chunks, followed by rows appended through the dataset. Row contents come a page at a
 * time into a bounded cache. Datasets over the same connection and table find each other through a
 * process-wide registry: before one updates or deletes a row, it copies the old row into the
 * others' kept map so their snapshots stay as they were.
 */
#include "core/dataset.h"

#include <QCache>
#include <QHash>
#include <QLocale>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "core/catalogschema.h"
#include "core/catalogstore.h"
#include "core/error.h"
#include "core/filter.h"

namespace quorvi {

namespace {

using Row = QVariantList;

// Also fixes the number of placeholders in the prepared page query.
constexpr int kPageRows = 64;     // rows read per content query
// Chunks go 256, 512, 1024 ... up to kMaxChunk, so early scrolling reads little and a long scan
// needs few queries.
constexpr int kFirstChunk = 256;  // ids read by the first snapshot query; doubles from there
constexpr int kMaxChunk = 65536;
// Each insert into the cache uses the default cost of 1, so at most this many rows are held and
// older ones are evicted.
constexpr int kCachedRows = 8192;  // row contents kept; a grid needs a screenful

// Datasets over the same table of the same connection, to keep each other's snapshots.
QHash<QString, QList<Dataset*>>& registry() {
  // Datasets add themselves in the constructor and remove themselves in the destructor; the
  // pointers are not owned.
  static QHash<QString, QList<Dataset*>> datasets;
  return datasets;
}

QString registryKey(const QString& connection, const QString& table) {
  // The table is lower-cased so "Log" and "log" share an entry. The newline keeps different
  // connection/table pairs from producing the same key.
  return connection + QLatin1Char('\n') + table.toLower();
}

// Prefers the database's own message, then the driver's, then the combined text.
[[noreturn]] void storeError(const QSqlError& error) {
  QString text = error.databaseText();
  if (text.isEmpty()) text = error.driverText();
  if (text.isEmpty()) text = error.text();
  throw Error(text);
}

[[noreturn]] void closedError() {
  throw Error(QStringLiteral("Cannot perform this operation on a closed dataset"));
}

// These kinds select one day's rows, few enough for build to read all their ids in one query.
bool isOneDay(ParsedFilter::Kind kind) {
  return kind == ParsedFilter::Kind::DateEquals || kind == ParsedFilter::Kind::DateAndStartAfter ||
         kind == ParsedFilter::Kind::DateAndEndBefore;
}

}  // namespace

struct Dataset::Impl {
  Dataset* q;
  QString connection;
  QString table;
  QStringList required;
  QStringList dateNames;

  QString filterText;
  bool filtered = false;
  QString scopeColumn;  // only rows whose column holds scopeValue exist for this dataset
  QVariant scopeValue;

  // Set at open.
  bool active = false;
  QStringList fields;
  std::vector<bool> isDate;
  // Names go into SQL unquoted: SQLite takes an unknown double-quoted name for a string, which
  // would hide a missing column.
  QString selectList;  // the fields in table order
  QString from;        // the table, as the SQL names it
  ParsedFilter parsed;
  SqlCondition cond;
  qint64 maxId = 0;              // rows above it were added after the snapshot
  std::vector<qint32> appended;  // posted through this dataset since open, ascending

  // Rows of the snapshot that another dataset here changed or deleted, as they were.
  struct Kept {
    Row row;
    bool gone;
  };
  std::map<qint32, Kept> kept;

  // Visible rows: the snapshot rows up to maxId that pass the filter (read in id order, a
  // prefix at a time), then the rows appended since the filter was applied.
  bool built = false;
  // Deleting at the front only advances head; the vector is compacted later in removeAt.
  std::vector<qint32> base;  // loaded prefix is base[head..]; 0 marks a row gone from the store
  size_t head = 0;           // rows deleted at the front, dropped lazily
  qint64 loadedTo = 0;       // every base row with id <= loadedTo is loaded
  // The number of snapshot rows passing the filter, known from counting before all of their ids
  // are loaded.
  qint64 baseCount = 0;
  int chunk = kFirstChunk;
  std::vector<qint32> tail;

  // Index into base-then-tail; -1 when there is no current row.
  int cur = -1;
  bool eof = true;
  bool bof = true;
  bool firstPending = false;  // positioned on the first row, emptiness not yet known

  State state = State::Inactive;
  Row buffer;
  std::vector<bool> modified;

  QCache<qint32, Row> cache{kCachedRows};
  // Mutable because the const reconnect drops it when the connection is reopened.
  mutable std::optional<QSqlQuery> pageQuery;
  // One null per field; stands in for a row that is gone from the store.
  Row emptyRow;

  QSqlDatabase db() const { return QSqlDatabase::database(connection, false); }

  // Tries at most twice. A failure is retried only if reconnect reopened a dead server connection;
  // otherwise the store's error is thrown.
  QSqlQuery run(const QString& sql, const QVariantList& values = {}) const {
    for (bool again = true;; again = false) {
      QSqlQuery query(db());
      query.setForwardOnly(true);
      bool ok = query.prepare(sql);
      for (const QVariant& v : values) query.addBindValue(v);
      if (ok && query.exec()) return query;
      if (!again || !reconnect()) storeError(query.lastError());
    }
  }

  // A server connection whose server went away and came back: connected again, once per
  // failure, so a restarted server costs the operator nothing.
  bool reconnect() const {
    QSqlDatabase d = db();
    // Only a server catalog whose connection is really dead is reopened, so an ordinary SQL error
    // is not retried.
    if (!isServerCatalog(d) || catalogConnectionAlive(d)) return false;
    pageQuery.reset();
    d.close();
    return d.open();
  }

  qint64 scalar(const QString& sql, const QVariantList& values = {}) const {
    QSqlQuery query = run(sql, values);
    return query.next() ? query.value(0).toLongLong() : 0;
  }

  // The scope's and the filter's values, in the order where() puts their marks.
  QVariantList condValues() const {
    // The scope's mark precedes the filter's in where(), so its value comes first.
    return scopeColumn.isEmpty() ? cond.values : QVariantList{scopeValue} + cond.values;
  }

  // The extra condition comes first, so a caller binds its values before condValues().
  QString where(const QString& extra = {}) const {
    QStringList parts;
    if (!extra.isEmpty()) parts << extra;
    if (!scopeColumn.isEmpty()) parts << scopeColumn + QStringLiteral(" = ?");
    if (!cond.where.isEmpty()) parts << QLatin1Char('(') + cond.where + QLatin1Char(')');
    return parts.isEmpty() ? QString()
                           : QStringLiteral(" WHERE ") + parts.join(QLatin1String(" AND "));
  }

  Row readRow(const QSqlQuery& query) const {
    Row row;
    row.reserve(fields.size());
    for (int i = 0; i < fields.size(); ++i) row.append(query.value(i));
    return row;
  }

  int indexOf(const QString& name) const { return fields.indexOf(name, Qt::CaseInsensitive); }

  int indexOrThrow(const QString& name) const {
    const int i = indexOf(name);
    if (i < 0) throw Error(QStringLiteral("%1: Field '%2' not found").arg(table, name));
    return i;
  }

  // Evaluates the filter in memory, for kept copies and newly read rows. A field this dataset
  // lacks reads as a null QVariant.
  bool accepts(const Row& row) const {
    if (!scopeColumn.isEmpty() && row.value(indexOf(scopeColumn)) != scopeValue) return false;
    return filterAccepts(parsed, [&](const QString& field) {
      const int i = indexOf(field);
      return i < 0 ? QVariant() : row.value(i);
    });
  }

  qint64 loaded() const { return qint64(base.size() - head); }
  int count() {
    build();
    return int(baseCount + qint64(tail.size()));
  }

  // Works out the visible rows once after each open or filter change. The else branch only counts
  // the snapshot rows; loadUpTo reads their ids later.
  void build() {
    if (built) return;
    base.clear();
    head = 0;
    loadedTo = 0;
    chunk = kFirstChunk;
    tail.clear();
    const QString id = QStringLiteral("id");
    if (isOneDay(parsed.kind)) {
      // A day is a few thousand rows at most: read them all through the index on data.
      QSqlQuery query =
          run(QStringLiteral("SELECT %1 FROM %2").arg(id, from) + where(), condValues());
      while (query.next()) {
        const qint32 rowId = query.value(0).toInt();
        // Kept ids are skipped here and re-added below only if their kept copy passes, so
        // visibility follows the row as it was at the snapshot.
        if (rowId <= maxId && !kept.count(rowId)) base.push_back(rowId);
      }
      for (const auto& [rowId, k] : kept)
        if (rowId <= maxId && accepts(k.row)) base.push_back(rowId);
      // Sorting is needed because kept ids are pushed after the query's results.
      std::sort(base.begin(), base.end());
      // Everything is loaded, so loadUpTo will not query.
      loadedTo = maxId;
      baseCount = qint64(base.size());
    } else {
      qint64 n = storeCount();
      // Counting without an id bound lets the store count from an index; rows added since
      // the snapshot are few and taken off here.
      QSqlQuery above =
          run(QStringLiteral("SELECT %1 FROM %2 WHERE %3 > ?").arg(selectList, from, id), {maxId});
      while (above.next())
        if (accepts(readRow(above))) --n;
      // Each kept row counts by its old contents, and its current stored version, if it still
      // exists and passes, is taken off. A row edited out of the filter gives +1 and 0, which
      // restores it.
      for (const auto& [rowId, k] : kept) {
        if (rowId > maxId) continue;
        if (accepts(k.row)) ++n;
        if (!k.gone && storeAccepts(rowId)) --n;
      }
      // The adjustments come from separate queries; clamped so the count is never negative.
      baseCount = std::max<qint64>(n, 0);
    }
    if (!appended.empty()) {
      // With no filter and no scope every appended row is visible, so no query is needed.
      if (parsed.kind == ParsedFilter::Kind::All && scopeColumn.isEmpty()) {
        tail = appended;
      } else {
        // One range query over the appended ids finds which pass now; a kept copy decides instead
        // of the store for rows other datasets changed.
        QSqlQuery query = run(QStringLiteral("SELECT %1 FROM %2").arg(id, from) +
                                  where(QStringLiteral("%1 >= ? AND %1 <= ?").arg(id)),
                              QVariantList{appended.front(), appended.back()} + condValues());
        std::vector<qint32> passing;
        while (query.next()) passing.push_back(query.value(0).toInt());
        std::sort(passing.begin(), passing.end());
        for (qint32 rowId : appended) {
          auto k = kept.find(rowId);
          if (k != kept.end() ? accepts(k->second.row)
                              : std::binary_search(passing.begin(), passing.end(), rowId))
            tail.push_back(rowId);
        }
      }
    }
    built = true;
  }

  // Rows of the whole table: from the catalog's kept count when it has one for the table (one
  // page read), else counted.
  // A scope (one station's rows) has its own count, kept by the server's trigger.
  qint64 wholeCount() const {
    QSqlQuery kept(db());
    kept.setForwardOnly(true);
    if (kept.prepare(QStringLiteral("SELECT linhas FROM contagens WHERE tabela = ?"))) {
      kept.addBindValue(
          scopeColumn.isEmpty() ? from : from + u':' + countKeyStation(scopeValue.toString()));
      if (kept.exec() && kept.next()) return kept.value(0).toLongLong();
    }
    return scopedCount({}, {});
  }

  // Rows in scope dated before cutoff, from the catalog's counts per day: the days before the
  // cutoff's added up, and the few rows of its own day before its time counted. Nothing when
  // the catalog keeps no counts per day.
  std::optional<qint64> keptCountBefore(const QString& cutoff) const {
    QSqlQuery marker(db());
    marker.setForwardOnly(true);
    if (!marker.prepare(QStringLiteral("SELECT linhas FROM contagens WHERE tabela = ?")))
      return std::nullopt;
    marker.addBindValue(QStringLiteral("dias:") + from);
    // Requires the "dias:" marker row; without it the per-day counts are not used.
    if (!marker.exec() || !marker.next()) return std::nullopt;
    const QString prefix =
        from + (scopeColumn.isEmpty() ? QString() : u':' + countKeyStation(scopeValue.toString())) +
        u'@';
    // The first ten characters of the cutoff are its day, matching the day part of the keys.
    const QString day = cutoff.left(10);
    const qint64 days = scalar(QStringLiteral("SELECT COALESCE(SUM(linhas), 0) FROM contagens "
                                              "WHERE tabela >= ? AND tabela < ?"),
                               {prefix, prefix + day});
    return days + scopedCount(QStringLiteral("data >= ? AND data < ?"),
                              {day + QStringLiteral(" 00:00:00"), cutoff});
  }

  // Rows in scope that meet condition (none: all of them).
  qint64 scopedCount(const QString& condition, const QVariantList& values) const {
    // The scope's value is bound ahead of the caller's values, matching the order of the marks.
    QStringList parts;
    QVariantList bound;
    if (!scopeColumn.isEmpty()) {
      parts << scopeColumn + QStringLiteral(" = ?");
      bound << scopeValue;
    }
    if (!condition.isEmpty()) parts << condition;
    return scalar(
        QStringLiteral("SELECT COUNT(*) FROM %1").arg(from) +
            (parts.isEmpty() ? QString()
                             : QStringLiteral(" WHERE ") + parts.join(QLatin1String(" AND "))),
        bound + values);
  }

  // Rows of the whole table that pass the filter.
  qint64 storeCount() const {
    // With no filter condition, the kept or whole count is enough.
    if (cond.where.isEmpty()) return wholeCount();
    const QString all = QStringLiteral("SELECT COUNT(*) FROM %1").arg(from);
    if (parsed.kind == ParsedFilter::Kind::DateBefore) {
      if (const std::optional<qint64> kept = keptCountBefore(cond.values.value(0).toString()))
        return *kept;
      // A retention cutoff keeps most rows before it. The store counts a whole table without
      // reading each entry, so then counting the rows on or after the cutoff is cheaper.
      const QString cutoff = cond.values.value(0).toString();
      const QDateTime lo =
          fromStoredDateTime(scalarValue(QStringLiteral("SELECT MIN(data) FROM %1").arg(from)));
      const QDateTime hi =
          fromStoredDateTime(scalarValue(QStringLiteral("SELECT MAX(data) FROM %1").arg(from)));
      // Compares the cutoff with the midpoint of the stored dates. If data spans ten days and the
      // cutoff falls after day five, the rows before it are counted as the whole minus those on or
      // after it.
      if (lo.isValid() && hi.isValid() &&
          fromStoredDateTime(cutoff) > lo.addMSecs(lo.msecsTo(hi) / 2)) {
        // Rows with a null data are subtracted too, since "data < ?" does not match them.
        return wholeCount() - scopedCount(QStringLiteral("data >= ?"), {cutoff}) -
               scopedCount(QStringLiteral("data IS NULL"), {});
      }
    }
    return scalar(all + where(), condValues());
  }

  QVariant scalarValue(const QString& sql) const {
    QSqlQuery query = run(sql);
    return query.next() ? query.value(0) : QVariant();
  }

  // Whether the row as it is stored now passes the scope and the filter.
  bool storeAccepts(qint32 rowId) const {
    const QString id = QStringLiteral("id");
    return scalar(QStringLiteral("SELECT COUNT(*) FROM %1").arg(from) +
                      where(QStringLiteral("%1 = ?").arg(id)),
                  QVariantList{rowId} + condValues()) > 0;
  }

  // Reads id chunks until position pos is loaded. pos must be below baseCount.
  void loadUpTo(qint64 pos) {
    const QString id = QStringLiteral("id");
    while (loaded() <= pos) {
      const qint64 missing = baseCount - loaded();
      // The store is read up to maxId, yet fewer ids than counted were found: the shortfall is
      // filled with 0 ids.
      if (loadedTo >= maxId) {
        // Another process deleted rows of the snapshot: they stay as empty rows.
        base.insert(base.end(), size_t(missing), 0);
        return;
      }
      QSqlQuery query = run(QStringLiteral("SELECT %1 FROM %2").arg(id, from) +
                                where(QStringLiteral("%1 > ? AND %1 <= ?").arg(id)) +
                                QStringLiteral(" ORDER BY %1 LIMIT ?").arg(id),
                            QVariantList{loadedTo, maxId} + condValues() + QVariantList{chunk});
      std::vector<qint32> ids;
      ids.reserve(size_t(chunk));
      int read = 0;
      qint32 lastRead = 0;
      while (query.next()) {
        lastRead = query.value(0).toInt();
        ++read;
        // Kept ids are dropped from the store's answer; their kept copies are merged below
        // instead.
        if (kept.empty() || !kept.count(lastRead)) ids.push_back(lastRead);
      }
      // A short chunk means the store has nothing more up to maxId.
      const qint64 hi = read == chunk ? qint64(lastRead) : maxId;
      bool merged = false;
      for (auto k = kept.upper_bound(qint32(loadedTo)); k != kept.end() && k->first <= hi; ++k) {
        if (accepts(k->second.row)) {
          ids.push_back(k->first);
          merged = true;
        }
      }
      if (merged) std::sort(ids.begin(), ids.end());
      // Keeps base from growing past baseCount when rows were added after counting.
      if (qint64(ids.size()) > missing) ids.resize(size_t(missing));  // rows added behind our back
      base.insert(base.end(), ids.begin(), ids.end());
      loadedTo = hi;
      chunk = std::min(chunk * 2, kMaxChunk);
    }
  }
  // Positions below baseCount are in base and loaded on demand; the rest index tail.
  qint32 idAt(qint64 pos) {
    if (pos < baseCount) {
      loadUpTo(pos);
      return base[head + size_t(pos)];
    }
    return tail[size_t(pos - baseCount)];
  }

  void removeAt(qint64 pos) {
    if (pos < baseCount) {
      loadUpTo(pos);
      // Deleting the front row, as a purge from the start does, only advances head. The vector is
      // compacted once over 4096 dead entries make up more than half of it.
      if (pos == 0) {
        ++head;
        if (head > 4096 && head * 2 > base.size()) {
          base.erase(base.begin(), base.begin() + qint64(head));
          head = 0;
        }
      } else {
        base.erase(base.begin() + qint64(head) + pos);
      }
      --baseCount;
    } else {
      tail.erase(tail.begin() + (pos - baseCount));
    }
  }

  // Looked up in this order: a gone row, a kept copy, the cache, then a page read.
  const Row& rowAt(qint64 pos) {
    const qint32 rowId = idAt(pos);
    if (rowId == 0) return emptyRow;
    if (auto k = kept.find(rowId); k != kept.end()) return k->second.row;
    if (const Row* row = cache.object(rowId)) return *row;
    fetchPage(pos);
    const Row* row = cache.object(rowId);
    // The row can still be missing if the cache evicted it while the page was inserted; an empty
    // row is returned then.
    return row ? *row : emptyRow;
  }

  // Reads the uncached rows of the page around pos that are already located.
  void fetchPage(qint64 pos, bool again = true) {
    // Aligned to the page: pos 130 reads positions 128 to 191, cut at count(). Base positions not
    // yet loaded are skipped.
    const qint64 first = pos - pos % kPageRows;
    const qint64 end = std::min<qint64>(first + kPageRows, count());
    std::vector<qint32> ids;
    for (qint64 p = first; p < end; ++p) {
      if (p < baseCount && p >= loaded()) continue;
      const qint32 rowId = p < baseCount ? base[head + size_t(p)] : tail[size_t(p - baseCount)];
      if (rowId != 0 && !kept.count(rowId) && !cache.contains(rowId)) ids.push_back(rowId);
    }
    if (ids.empty()) return;
    if (!pageQuery) {
      QStringList marks;
      // A fixed 64 marks lets one prepared statement serve every page.
      for (int i = 0; i < kPageRows; ++i) marks << QStringLiteral("?");
      pageQuery.emplace(db());
      pageQuery->setForwardOnly(true);
      if (!pageQuery->prepare(
              QStringLiteral("SELECT %1 FROM %2 WHERE %3 IN (%4)")
                  .arg(selectList, from, QStringLiteral("id"), marks.join(QLatin1String(", "))))) {
        const QSqlError error = pageQuery->lastError();
        pageQuery.reset();
        if (!again) storeError(error);
        reconnect();
        return fetchPage(pos, false);
      }
    }
    for (int i = 0; i < kPageRows; ++i)
      pageQuery->bindValue(i, ids[std::min<size_t>(size_t(i), ids.size() - 1)]);
    if (!pageQuery->exec()) {
      const QSqlError error = pageQuery->lastError();
      // The statement was prepared on a connection that has since been opened again (here, or
      // by another dataset over it after an outage): prepare it once more before giving up.
      pageQuery.reset();
      if (!again) storeError(error);
      reconnect();
      return fetchPage(pos, false);
    }
    const int idColumn = indexOf(QStringLiteral("id"));
    std::vector<qint32> found;
    while (pageQuery->next()) {
      Row row = readRow(*pageQuery);
      const qint32 rowId = row.value(idColumn).toInt();
      found.push_back(rowId);
      cache.insert(rowId, new Row(std::move(row)));
    }
    // Releases the result so the prepared statement can run again.
    pageQuery->finish();
    // Ids asked for but not returned are cached as empty rows carrying their id, so they are not
    // fetched again.
    for (qint32 rowId : ids) {
      if (std::find(found.begin(), found.end(), rowId) != found.end()) continue;
      Row gone = emptyRow;  // deleted by another process since the snapshot
      gone[idColumn] = rowId;
      cache.insert(rowId, new Row(std::move(gone)));
    }
  }

  std::optional<Row> fetchOne(qint32 rowId) const {
    QSqlQuery query = run(QStringLiteral("SELECT %1 FROM %2 WHERE %3 = ?")
                              .arg(selectList, from, QStringLiteral("id")),
                          {rowId});
    if (!query.next()) return std::nullopt;
    return readRow(query);
  }

  // Before this dataset changes or deletes a row, the other open datasets over the table that
  // hold it in their snapshot keep it as it is now.
  void keepInOthers(qint32 rowId, bool deleting) {
    std::optional<Row> old;
    bool fetched = false;
    for (Dataset* other : registry().value(registryKey(connection, table))) {
      Impl& o = *other->d;
      if (&o == this || !o.active) continue;
      if (rowId > o.maxId && !std::binary_search(o.appended.begin(), o.appended.end(), rowId))
        continue;
      if (auto k = o.kept.find(rowId); k != o.kept.end()) {
        // An earlier copy is the older one, so it stays; only the deletion is recorded.
        k->second.gone = k->second.gone || deleting;
        continue;
      }
      if (!fetched) {
        old = fetchOne(rowId);
        fetched = true;
      }
      // The row is no longer in the store, so there is nothing to keep for any dataset.
      if (!old) return;
      Row mapped;
      for (const QString& f : o.fields) mapped.append(old->value(indexOf(f)));
      o.kept.emplace(rowId, Kept{std::move(mapped), deleting});
    }
  }

  // Positions on the first row only when someone asks, so Open and filter changes do not force a
  // count.
  void settle() {
    if (!firstPending) return;
    firstPending = false;
    const int n = count();
    cur = n > 0 ? 0 : -1;
    eof = n == 0;
    bof = true;
  }

  void checkActive() const {
    if (!active) closedError();
  }

  // A row just added to the store becomes the last visible row and the current one.
  void showAppended(qint32 rowId) {
    appended.push_back(rowId);
    tail.push_back(rowId);
    firstPending = false;
    cur = count() - 1;
    eof = bof = false;
    emit q->reset();
    emit q->currentChanged(cur);
  }

  // Date columns are stored through toStoredDateTime. Accepts a QDateTime, a QDate at midnight, or
  // text in stored form, in the locale's short date-time or in its short date. Blank text stores
  // null; anything else throws.
  QVariant toStored(int i, const QVariant& value) const {
    if (!isDate[size_t(i)] || value.isNull()) return value;
    switch (value.metaType().id()) {
      case QMetaType::QDateTime:
        return toStoredDateTime(value.toDateTime());
      case QMetaType::QDate:
        return toStoredDateTime(QDateTime(value.toDate(), QTime(0, 0)));
      default:
        break;
    }
    const QString text = value.toString().trimmed();
    if (text.isEmpty()) return QVariant();
    QDateTime dt = fromStoredDateTime(text);
    const QLocale locale;
    if (!dt.isValid()) dt = locale.toDateTime(text, QLocale::ShortFormat);
    if (!dt.isValid()) dt = QDateTime(locale.toDate(text, QLocale::ShortFormat), QTime(0, 0));
    if (!dt.isValid()) throw Error(QStringLiteral("'%1' is not a valid date and time").arg(text));
    return toStoredDateTime(dt);
  }

  // A stored date that does not parse reads as null.
  QVariant fromStored(int i, const QVariant& value) const {
    if (!isDate[size_t(i)] || value.isNull()) return value;
    const QDateTime dt = fromStoredDateTime(value);
    return dt.isValid() ? QVariant(dt) : QVariant();
  }

  // The visible rows are worked out again on the next use, and the cursor returns to the first
  // row.
  void apply(const ParsedFilter& next) {
    parsed = next;
    cond = sqlCondition(next);
    built = false;
    firstPending = true;
    emit q->reset();
  }

  void clearOpenState() {
    active = false;
    state = State::Inactive;
    fields.clear();
    isDate.clear();
    appended.clear();
    kept.clear();
    built = false;
    base.clear();
    head = 0;
    tail.clear();
    baseCount = 0;
    cur = -1;
    eof = bof = true;
    firstPending = false;
    buffer.clear();
    modified.clear();
    cache.clear();
    pageQuery.reset();
  }
};

QString Dataset::connectionName() const { return d->connection; }

// Registers at once, even before Open, so the registry has an entry for every live dataset.
Dataset::Dataset(QString connectionName, QString table, QObject* parent)
    : QObject(parent), d(std::make_unique<Impl>()), table_(std::move(table)) {
  d->q = this;
  d->connection = std::move(connectionName);
  d->table = table_;
  registry()[registryKey(d->connection, table_)].append(this);
}

// Drops the key when it has no datasets left, so the registry does not keep dead keys.
Dataset::~Dataset() {
  const QString key = registryKey(d->connection, table_);
  registry()[key].removeAll(this);
  if (registry()[key].isEmpty()) registry().remove(key);
}

QStringList Dataset::fieldNames() const { return d->fields; }
int Dataset::fieldIndex(const QString& name) const { return d->indexOf(name); }
void Dataset::setRequiredFields(const QStringList& names) { d->required = names; }
void Dataset::setDateTimeFields(const QStringList& names) { d->dateNames = names; }
QString Dataset::scopeColumn() const { return d->scopeColumn; }
QVariant Dataset::scopeValue() const { return d->scopeValue; }
void Dataset::setScope(const QString& column, const QVariant& value) {
  // The column goes into SQL text unquoted, so it must pass plainSqlName; the value is bound as a
  // parameter.
  if (!column.isEmpty() && !plainSqlName(column))
    throw Error(QStringLiteral("%1: invalid scope column '%2'").arg(table_, column));
  d->scopeColumn = column;
  d->scopeValue = value;
}
Dataset::State Dataset::state() const { return d->state; }
bool Dataset::Active() const { return d->active; }

void Dataset::Open() {
  if (d->active) return;
  if (BeforeOpen) BeforeOpen();
  QSqlDatabase db = d->db();
  if (!db.isValid()) throw Error(QStringLiteral("Unknown connection '%1'").arg(d->connection));
  if (!db.isOpen() && !openCatalogConnection(db)) storeError(db.lastError());

  d->from = table_;
  QStringList fields;
  {
    // Matches no rows but yields the column names in table order.
    QSqlQuery probe = d->run(QStringLiteral("SELECT * FROM %1 WHERE 1 = 0").arg(d->from));
    const QSqlRecord record = probe.record();
    for (int i = 0; i < record.count(); ++i) fields << record.fieldName(i);
  }
  // For a missing required field, the store runs a select of all required columns so its own error
  // names what is absent; if that succeeds, the dataset's own error follows.
  for (const QString& name : d->required) {
    if (fields.contains(name, Qt::CaseInsensitive)) continue;
    // Let the store name what is missing, in its own words.
    d->run(QStringLiteral("SELECT %1 FROM %2 WHERE 1 = 0")
               .arg(d->required.join(QLatin1String(", ")), d->from));
    throw Error(QStringLiteral("%1: Field '%2' not found").arg(table_, name));
  }
  if (!fields.contains(QStringLiteral("id"), Qt::CaseInsensitive))
    throw Error(QStringLiteral("%1: Field 'id' not found").arg(table_));
  // Parsed before any state is changed, so a bad filter throws with the dataset still closed.
  const ParsedFilter parsed = d->filtered ? parseFilter(d->filterText) : ParsedFilter{};

  d->fields = fields;
  d->isDate.assign(size_t(fields.size()), false);
  for (int i = 0; i < fields.size(); ++i)
    d->isDate[size_t(i)] = d->dateNames.contains(fields[i], Qt::CaseInsensitive);
  d->selectList = fields.join(QLatin1String(", "));
  d->emptyRow = Row(fields.size());
  try {
    // MAX(id) on an empty table is null and reads as 0. On failure, everything set above is
    // cleared.
    d->maxId = d->scalar(QStringLiteral("SELECT MAX(id) FROM %1").arg(d->from));
  } catch (...) {
    d->clearOpenState();
    throw;
  }
  d->active = true;
  d->state = State::Browse;
  d->parsed = parsed;
  d->cond = sqlCondition(parsed);
  d->built = false;
  d->firstPending = true;
  emit reset();
}

void Dataset::Close() {
  if (!d->active) return;
  d->clearOpenState();
  emit reset();
}

void Dataset::First() {
  d->checkActive();
  // Moving posts a pending edit or insert first, as the other moves do.
  if (d->state != State::Browse) Post();
  const int n = d->count();
  d->firstPending = false;
  d->cur = n > 0 ? 0 : -1;
  d->bof = true;
  d->eof = n == 0;
  emit currentChanged(d->cur);
}

void Dataset::Next() {
  d->checkActive();
  if (d->state != State::Browse) Post();
  d->settle();
  // At the last row, Next only sets eof; it neither moves nor signals.
  if (d->cur >= d->count() - 1) {
    d->eof = true;
    return;
  }
  ++d->cur;
  d->eof = d->bof = false;
  emit currentChanged(d->cur);
}

void Dataset::Prior() {
  d->checkActive();
  if (d->state != State::Browse) Post();
  d->settle();
  if (d->cur <= 0) {
    d->bof = true;
    return;
  }
  --d->cur;
  d->eof = d->bof = false;
  emit currentChanged(d->cur);
}

void Dataset::Last() {
  d->checkActive();
  if (d->state != State::Browse) Post();
  const int n = d->count();
  d->firstPending = false;
  d->cur = n - 1;
  // Loads base through the last position, reading every remaining chunk.
  if (n > 0) d->idAt(d->cur);
  d->eof = true;
  d->bof = n == 0;
  emit currentChanged(d->cur);
}

bool Dataset::Eof() const {
  if (!d->active) return true;
  d->settle();
  return d->eof;
}

bool Dataset::Bof() const {
  if (!d->active) return true;
  d->settle();
  return d->bof;
}

int Dataset::RecordCount() const { return d->active ? d->count() : 0; }

int Dataset::RecNo() const {
  if (!d->active) return -1;
  d->settle();
  return d->cur;
}

void Dataset::MoveTo(int row) {
  d->checkActive();
  if (d->state != State::Browse) Post();
  if (row < 0 || row >= d->count()) throw ListIndexError(row);
  d->firstPending = false;
  d->cur = row;
  d->eof = d->bof = false;
  emit currentChanged(row);
}

void Dataset::Append() {
  d->checkActive();
  if (d->state != State::Browse) Post();
  d->settle();
  d->buffer = d->emptyRow;
  d->modified.assign(size_t(d->fields.size()), false);
  d->state = State::Insert;
}

void Dataset::Edit() {
  d->checkActive();
  // Does nothing while already editing or inserting; on an empty dataset it becomes Append.
  if (d->state != State::Browse) return;
  d->settle();
  if (d->cur < 0) {
    Append();
    return;
  }
  d->buffer = d->rowAt(d->cur);
  d->modified.assign(size_t(d->fields.size()), false);
  d->state = State::Edit;
}

void Dataset::Post() {
  d->checkActive();
  if (d->state == State::Browse) return;
  const QString id = QStringLiteral("id");
  QStringList columns;
  QVariantList values;
  for (int i = 0; i < d->fields.size(); ++i) {
    // Only fields set through SetField are written; the others keep the store's values or
    // defaults.
    if (!d->modified[size_t(i)]) continue;
    columns << d->fields[i];
    values << d->buffer[i];
  }
  if (d->state == State::Insert) {
    if (!d->scopeColumn.isEmpty() && !columns.contains(d->scopeColumn, Qt::CaseInsensitive)) {
      columns << d->scopeColumn;  // a row added here is in this dataset's scope
      values << d->scopeValue;
    }
    d->build();  // the new row goes after the rows counted so far
    QString sql;
    if (columns.isEmpty()) {
      sql = QStringLiteral("INSERT INTO %1 DEFAULT VALUES").arg(d->from);
    } else {
      QStringList marks;
      for (qsizetype i = 0; i < columns.size(); ++i) marks << QStringLiteral("?");
      sql = QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                .arg(d->from, columns.join(QLatin1String(", ")), marks.join(QLatin1String(", ")));
    }
    QSqlQuery query = d->run(sql + returningId(d->db()), values);
    d->state = State::Browse;
    d->buffer.clear();
    d->showAppended(qint32(insertedId(query)));
  } else {
    // An empty row has id 0, so the update matches nothing and raises "Record not found".
    const qint32 rowId = d->idAt(d->cur);
    if (!columns.isEmpty()) {
      if (rowId != 0) d->keepInOthers(rowId, false);
      QStringList sets;
      for (const QString& c : columns) sets << c + QStringLiteral(" = ?");
      const QSqlQuery query = d->run(QStringLiteral("UPDATE %1 SET %2 WHERE %3 = ?")
                                         .arg(d->from, sets.join(QLatin1String(", ")), id),
                                     values + QVariantList{rowId});
      // Thrown before the state changes, so the dataset stays in Edit with the buffer kept.
      if (query.numRowsAffected() == 0)
        throw Error(QStringLiteral("Record not found: it was deleted by another user"));
      // Dropping both copies makes the next read fetch the row as updated.
      d->cache.remove(rowId);
      d->kept.erase(rowId);
    }
    d->state = State::Browse;
    d->buffer.clear();
    emit rowChanged(d->cur);
  }
  if (AfterPost) AfterPost();
}

// Shows a row inserted into the table by other means as if it had been posted here.
void Dataset::AppendWritten(qint64 rowId) {
  if (!d->active) return;  // the next Open reads it from the store
  if (d->state != State::Browse) Post();
  d->build();
  d->showAppended(qint32(rowId));
  if (AfterPost) AfterPost();
}

void Dataset::Cancel() {
  if (!d->active || d->state == State::Browse) return;
  d->state = State::Browse;
  d->buffer.clear();
  d->modified.clear();
}

void Dataset::Delete() {
  d->checkActive();
  // An unposted insert is simply discarded; an edit in progress is cancelled before deleting.
  if (d->state == State::Insert) {
    Cancel();
    return;
  }
  Cancel();
  d->settle();
  if (d->count() == 0)
    throw Error(QStringLiteral("Cannot perform this operation on an empty dataset"));
  if (BeforeDelete) BeforeDelete();
  const qint32 rowId = d->idAt(d->cur);
  // A row already gone from the store is only removed from view.
  if (rowId != 0) {
    d->keepInOthers(rowId, true);
    d->run(QStringLiteral("DELETE FROM %1 WHERE id = ?").arg(d->from), {rowId});
  }
  d->removeAt(d->cur);
  d->cache.remove(rowId);
  d->kept.erase(rowId);
  // appended is sorted, so a binary search finds the id.
  if (auto a = std::lower_bound(d->appended.begin(), d->appended.end(), rowId);
      a != d->appended.end() && *a == rowId)
    d->appended.erase(a);
  const int n = d->count();
  // The current row stays at the same position, or moves to the last row, or becomes -1 when none
  // is left.
  if (d->cur >= n) d->cur = n - 1;
  d->eof = d->bof = n == 0;
  emit reset();
  emit currentChanged(d->cur);
  if (AfterDelete) AfterDelete();
}

QVariant Dataset::FieldByName(const QString& name) const {
  if (!d->active) return {};
  const int i = d->indexOrThrow(name);
  // While editing or inserting, reads come from the buffer, so unposted values are visible.
  if (d->state == State::Edit || d->state == State::Insert) return d->fromStored(i, d->buffer[i]);
  d->settle();
  if (d->cur < 0) return {};
  return d->fromStored(i, d->rowAt(d->cur).value(i));
}

QDateTime Dataset::AsDateTime(const QString& name) const {
  return fromStoredDateTime(FieldByName(name));
}

QString Dataset::AsString(const QString& name) const {
  const QVariant v = FieldByName(name);
  if (v.isNull()) return {};
  if (v.metaType().id() == QMetaType::QDateTime) return displayDateTime(v.toDateTime());
  return v.toString();
}

void Dataset::SetField(const QString& name, const QVariant& value) {
  d->checkActive();
  if (d->state != State::Edit && d->state != State::Insert)
    throw Error(QStringLiteral("Dataset not in edit or insert mode"));
  const int i = d->indexOrThrow(name);
  // The id belongs to the store and is never written by Post.
  if (i == d->indexOf(QStringLiteral("id")))
    throw Error(QStringLiteral("Field '%1' cannot be modified").arg(name));
  d->buffer[i] = d->toStored(i, value);
  d->modified[size_t(i)] = true;
}

// Reads by position for a grid without moving the cursor.
QVariant Dataset::value(int row, int column) const {
  if (!d->active || row < 0 || column < 0 || column >= d->fields.size() || row >= d->count())
    return {};
  return d->fromStored(column, d->rowAt(row).value(column));
}

QString Dataset::Filter() const { return d->filterText; }
bool Dataset::Filtered() const { return d->filtered; }

void Dataset::SetFilter(const QString& text) {
  // While closed or unfiltered, only the text is kept; it is parsed when filtering is applied.
  if (!d->active || !d->filtered) {
    d->filterText = text;
    return;
  }
  if (d->state != State::Browse) Post();
  // Parsed before anything is stored, so a bad filter throws and leaves the old one in force.
  const ParsedFilter parsed = parseFilter(text);
  d->filterText = text;
  d->apply(parsed);
}

void Dataset::SetFiltered(bool on) {
  if (on == d->filtered) return;
  if (!d->active) {
    d->filtered = on;
    return;
  }
  if (d->state != State::Browse) Post();
  const ParsedFilter parsed = on ? parseFilter(d->filterText) : ParsedFilter{};
  d->filtered = on;
  d->apply(parsed);
}

// Turning filtering off first keeps the new text from being applied on its own; turning it on last
// applies it once.
void FilterRestorer::restore() {
  restored_ = true;
  if (dataset_.Filtered() && !filtered_) dataset_.SetFiltered(false);
  dataset_.SetFilter(filter_);
  if (dataset_.Filtered() != filtered_) dataset_.SetFiltered(filtered_);
}

// Exceptions are swallowed because a destructor must not throw.
FilterRestorer::~FilterRestorer() {
  if (restored_) return;
  try {
    restore();
  } catch (...) {
  }
}

QString displayDateTime(const QDateTime& value, const QLocale& locale) {
  if (!value.isValid()) return {};
  // A value at midnight shows the date only.
  if (value.time() == QTime(0, 0)) return locale.toString(value.date(), QLocale::ShortFormat);
  return locale.toString(value, QLocale::ShortFormat);
}

}  // namespace quorvi
