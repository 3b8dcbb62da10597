/*
 * Keeps an append-only log of operator actions, one tab-separated line per action with time, user,
 * action and detail, each field escaped so a line cannot be split or disguised. Callers on any
 * thread queue finished lines under mutex_, and a single writer thread started in the constructor
 * takes the whole queue and writes it as a batch. That thread rotates the file into numbered
 * copies when maxBytes would be passed, and can also copy each line to standard error for the
 * journal. read and lastEntry walk the copies and the live file under rotationMutex, so they never
 * see a rotation half done. A switch between writing and failing is reported once through
 * writeStateChanged.
 */
#include "core/opslog.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>

#include "core/filemodes.h"
#include "core/uniquefd.h"

namespace quorvi {

namespace {

const QChar kSeparator = u'\t';

// Rotation renames the files a reader walks: a reader in this process never sees it halfway.
std::mutex& rotationMutex() {
  static std::mutex m;
  return m;
}

// Characters that would break a line, or change or hide how it reads, in a viewer or a
// terminal: controls (C0, DEL, C1: VT, FF, NEL, ESC ...), line and paragraph separators,
// invisible format characters (direction overrides, zero-width ones) and lone surrogates.
bool needsEscape(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
  switch (QChar::category(c)) {
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
    case QChar::Other_Format:
    case QChar::Other_Surrogate:
      return true;
    default:
      return false;
  }
}

void appendHex(QString& out, char16_t unit, int digits) {
  out += QString::number(unit, 16).rightJustified(digits, u'0');
}

// Exactly `count` hex digits from `from`, or -1.
int hexValue(QStringView text, qsizetype from, int count) {
  // A count that runs past the end, as in a trailing \x4, returns -1; the caller then keeps only
  // the escape letter.
  if (from + count > text.size()) return -1;
  int value = 0;
  for (qsizetype i = from; i < from + count; ++i) {
    const char16_t u = text[i].unicode();
    const int digit = u >= u'0' && u <= u'9'   ? u - u'0'
                      : u >= u'a' && u <= u'f' ? u - u'a' + 10
                      : u >= u'A' && u <= u'F' ? u - u'A' + 10
                                               : -1;
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

}  // namespace

QString OperationsLog::escapeField(const QString& field) {
  QString out;
  out.reserve(field.size());
  for (qsizetype i = 0; i < field.size(); ++i) {
    const QChar c = field[i];
    switch (c.unicode()) {
      case u'\\':
        out += QStringLiteral("\\\\");
        continue;
      case u'\t':
        out += QStringLiteral("\\t");
        continue;
      case u'\n':
        out += QStringLiteral("\\n");
        continue;
      case u'\r':
        out += QStringLiteral("\\r");
        continue;
      default:
        break;
    }
    // A pair of surrogates is one character, judged and written as such.
    const bool pair = c.isHighSurrogate() && i + 1 < field.size() && field[i + 1].isLowSurrogate();
    const char32_t code = pair ? QChar::surrogateToUcs4(c, field[i + 1]) : c.unicode();
    if (!needsEscape(code)) {
      out += c;
      if (pair) out += field[++i];
    } else if (code <= 0xff) {
      out += QStringLiteral("\\x");
      appendHex(out, char16_t(code), 2);
    } else {
      // UTF-16 units: a character beyond the first plane is written as its two.
      for (int k = 0; k <= int(pair); ++k) {
        out += QStringLiteral("\\u");
        appendHex(out, field[i + k].unicode(), 4);
      }
      i += int(pair);
    }
  }
  return out;
}

QString OperationsLog::unescapeField(QStringView field) {
  QString out;
  out.reserve(field.size());
  for (qsizetype i = 0; i < field.size(); ++i) {
    const QChar c = field[i];
    if (c != u'\\' || i + 1 == field.size()) {
      out += c;
      continue;
    }
    const QChar next = field[++i];
    const int digits = next == u'x' ? 2 : next == u'u' ? 4 : 0;
    // A malformed hex escape such as \xzz keeps only the letter x, and the digits that follow are
    // read as plain text, so the result is xzz.
    const int code = digits > 0 ? hexValue(field, i + 1, digits) : -1;
    if (code >= 0) {
      out += QChar(char16_t(code));
      i += digits;
      continue;
    }
    out += next == u't'   ? QChar(u'\t')
           : next == u'n' ? QChar(u'\n')
           : next == u'r' ? QChar(u'\r')
                          : next;
  }
  return out;
}

namespace {

QString copyPath(const QString& path, int n) { return path + u'.' + QString::number(n); }

// The complete lines of a file (a line still being written has no newline yet).
QStringList completeLines(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  QByteArray bytes = file.readAll();
  // Only text up to the last newline is kept; a file without any newline gives no lines.
  const qsizetype end = bytes.lastIndexOf('\n');
  if (end < 0) return {};
  bytes.truncate(end);
  return QString::fromUtf8(bytes).split(u'\n');
}

// Writes in a loop until all bytes are out, retrying on EINTR; a write of zero bytes counts as
// failure, so the loop cannot spin.
bool writeAll(int fd, const char* data, qsizetype size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size_t(size));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= n;
  }
  return true;
}

QString errnoText() { return QString::fromLocal8Bit(std::strerror(errno)); }

}  // namespace

OperationsLog::OperationsLog(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
  // Defaults are filled in once, here. keep is raised to at least 1, so rotation always has a .1
  // copy to move the live file to.
  if (options_.user.isEmpty()) options_.user = loginName();
  if (!options_.journal) options_.journal = runBySystemd();
  options_.keep = qMax(1, options_.keep);
  // The thread starts last, after options_ is final, because run and writeBatch read options_
  // without taking the lock.
  writer_ = std::thread([this] { run(); });
}

OperationsLog::~OperationsLog() {
  {
    const std::lock_guard lock(mutex_);
    // stopping_ is set under the lock so the writer's wait predicate sees it. run still drains
    // whatever is queued before it returns, so join waits for every line that was accepted.
    stopping_ = true;
  }
  wake_.notify_one();
  writer_.join();
}

void OperationsLog::append(const QString& action, const QString& detail) {
  appendAs(options_.user, action, detail);
}

void OperationsLog::appendAs(const QString& user, const QString& action, const QString& detail) {
  {
    // Stamped under the lock: the file's order is the order of the calls, whatever the thread.
    const std::lock_guard lock(mutex_);
    // A full queue drops the line instead of blocking the caller. The count later becomes a note
    // at the head of a batch.
    if (queue_.size() >= size_t(kMaxQueued)) {
      ++dropped_;
      return;
    }
    const QDateTime when = options_.clock ? options_.clock() : QDateTime::currentDateTime();
    queue_.push_back((formatLine(when, user, action, detail) + u'\n').toUtf8());
  }
  wake_.notify_one();
}

QString OperationsLog::formatLine(const QDateTime& when, const QString& user, const QString& action,
                                  const QString& detail) {
  // With the offset, so a line keeps its meaning across a change of summer time.
  const QString time = when.toOffsetFromUtc(when.offsetFromUtc()).toString(Qt::ISODateWithMs);
  return time + kSeparator + escapeField(user) + kSeparator + escapeField(action) + kSeparator +
         escapeField(detail);
}

std::optional<OperationEntry> OperationsLog::parseLine(const QString& line) {
  const QList<QStringView> fields = QStringView(line).split(kSeparator);
  // Escaping leaves no tab inside a field, so a valid line has exactly four fields. The time field
  // must be at least 10 characters, the length of a date alone. Lines that fail this are skipped
  // by read and lastEntry.
  if (fields.size() != 4 || fields[0].size() < 10) return std::nullopt;
  return OperationEntry{fields[0].toString(), unescapeField(fields[1]), unescapeField(fields[2]),
                        unescapeField(fields[3])};
}

QList<OperationEntry> OperationsLog::read(const QString& path, const QDate& day, int keep) {
  // An invalid day gives an empty prefix, which every line starts with, so all entries are
  // returned. A valid day keeps only lines whose time text begins with that date followed by T.
  const QString prefix = day.isValid() ? day.toString(Qt::ISODate) + u'T' : QString();
  QList<OperationEntry> entries;
  const std::lock_guard lock(rotationMutex());
  // Reads from the highest-numbered copy down to the live file, so entries come out oldest first.
  // Missing copies read as empty.
  for (int n = qMax(1, keep); n >= 0; --n) {
    for (const QString& line : completeLines(n == 0 ? path : copyPath(path, n))) {
      if (!line.startsWith(prefix)) continue;
      if (auto entry = parseLine(line)) entries.append(std::move(*entry));
    }
  }
  return entries;
}

std::optional<OperationEntry> OperationsLog::lastEntry(const QString& path, int keep) {
  const std::lock_guard lock(rotationMutex());
  // Searches newest first: the live file, then .1, .2 and so on, and each file from its last line
  // back. The first line that parses is returned.
  for (int n = 0; n <= qMax(1, keep); ++n) {
    const QStringList lines = completeLines(n == 0 ? path : copyPath(path, n));
    for (auto line = lines.crbegin(); line != lines.crend(); ++line)
      if (auto entry = parseLine(*line)) return entry;
  }
  return std::nullopt;
}

QString OperationsLog::loginName() {
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  // A reentrant passwd lookup of the effective user. The USER or LOGNAME variables, and then the
  // bare uid, are the fallbacks.
  if (::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found)
    return QString::fromLocal8Bit(found->pw_name);
  for (const char* name : {"USER", "LOGNAME"})
    if (const QString user = qEnvironmentVariable(name); !user.isEmpty()) return user;
  return QString::number(::geteuid());
}

bool OperationsLog::runBySystemd() {
  // JOURNAL_STREAM is "device:inode" of the journal's stream; it counts when it is standard error.
  const QStringList stream = qEnvironmentVariable("JOURNAL_STREAM").split(u':');
  struct stat st {};
  // The device and inode are compared as numbers with those of standard error. Otherwise the
  // presence of INVOCATION_ID, which systemd sets for the units it starts, is taken as enough.
  if (stream.size() == 2 && ::fstat(STDERR_FILENO, &st) == 0 &&
      stream[0].toULongLong() == st.st_dev && stream[1].toULongLong() == st.st_ino)
    return true;
  return qEnvironmentVariableIsSet("INVOCATION_ID");
}

void OperationsLog::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty() || dropped_ > 0; });
    // The writer returns only when it is stopping and nothing is left to write. The file work runs
    // with the lock released, so callers can keep queuing meanwhile.
    if (queue_.empty() && dropped_ == 0 && stopping_) return;
    std::deque<QByteArray> batch;
    batch.swap(queue_);
    const qint64 dropped = std::exchange(dropped_, 0);
    lock.unlock();
    writeBatch(batch, dropped);
    lock.lock();
  }
}

void OperationsLog::writeBatch(const std::deque<QByteArray>& lines, qint64 dropped) {
  QByteArray note;
  if (dropped > 0)
    note =
        (formatLine(
             QDateTime::currentDateTime(), options_.user, QStringLiteral("Registro de operações"),
             QStringLiteral("%1 linha(s) descartada(s): o disco não acompanhou").arg(dropped)) +
         u'\n')
            .toUtf8();
  // The constructor always fills journal, so it has a value here.
  if (*options_.journal) {
    // Standard error is a stream the journal reads; <6> marks the line as information.
    for (const QByteArray& line : lines) {
      const QByteArray out = "<6>" + line;
      writeAll(STDERR_FILENO, out.constData(), out.size());
    }
    // The dropped-lines note goes out at <4>, warning level; the length passed is the note plus
    // the three prefix bytes.
    if (!note.isEmpty()) writeAll(STDERR_FILENO, ("<4>" + note).constData(), note.size() + 3);
  }

  // Opened for each batch: a file moved or removed from outside is simply started again.
  auto open = [&] { return openFile(options_.path, O_WRONLY | O_APPEND | O_CREAT); };
  UniqueFd fd(open());
  if (!fd.valid()) {
    setFailure(QStringLiteral("%1: %2").arg(options_.path, errnoText()));
    return;
  }
  struct stat st {};
  // The starting size comes from the file itself, so a log left large by an earlier run rotates at
  // the first line that would overflow it. If fstat fails, the file counts as empty.
  qint64 size = ::fstat(fd.get(), &st) == 0 ? qint64(st.st_size) : 0;
  QByteArray pending;
  auto flush = [&] {
    const bool ok = writeAll(fd.get(), pending.constData(), pending.size());
    pending.clear();
    return ok;
  };
  auto add = [&](const QByteArray& line) {
    // size > 0 stops a line longer than maxBytes from rotating an empty file over and over; such a
    // line is written alone into a fresh file. With maxBytes 1000, size 990 and a 20-byte line:
    // pending is flushed, the file is closed and rotated, and the line starts the new file at size
    // 20.
    if (size > 0 && size + line.size() > options_.maxBytes) {
      if (!flush()) return false;
      // The file is closed before the rename, because writes through a descriptor still open would
      // land in what has become the .1 copy.
      fd.reset();
      if (!rotate()) return false;
      fd = UniqueFd(open());
      if (!fd.valid()) return false;
      size = 0;
    }
    pending += line;
    size += line.size();
    return true;
  };
  bool ok = note.isEmpty() || add(note);
  for (auto line = lines.begin(); ok && line != lines.end(); ++line) ok = add(*line);
  ok = ok && flush();
  // Any failure ends the batch; the lines of it not yet written are lost, and the failure is
  // reported with errno's text.
  if (!ok) {
    setFailure(QStringLiteral("%1: %2").arg(options_.path, errnoText()));
    return;
  }
  // Success clears the failure, so writeStateChanged fires once with empty text when writing
  // recovers.
  setFailure({});
}

bool OperationsLog::rotate() {
  const std::lock_guard lock(rotationMutex());
  const QString& path = options_.path;
  // Drops the copy numbered keep, then moves each copy up by one from the top down so nothing is
  // overwritten before it has moved, then renames the live file to .1. With keep 3: .3 is removed,
  // .2 becomes .3, .1 becomes .2, and the live file becomes .1.
  QFile::remove(copyPath(path, options_.keep));
  for (int n = options_.keep - 1; n >= 1; --n)
    if (QFileInfo::exists(copyPath(path, n)))
      QFile::rename(copyPath(path, n), copyPath(path, n + 1));
  return ::rename(QFile::encodeName(path).constData(),
                  QFile::encodeName(copyPath(path, 1)).constData()) == 0;
}

void OperationsLog::setFailure(const QString& failure) {
  // Signals only when the state switches between working and failing, so an error that persists is
  // reported once, not once per batch.
  if (failed_ == !failure.isEmpty()) return;
  failed_ = !failure.isEmpty();
  emit writeStateChanged(failure.isEmpty()
                             ? QString()
                             : QStringLiteral("Registro de operações não gravado: ") + failure);
}

// A case-insensitive substring test, so streaming_password, Senha_admin and api_token all count as
// secret.
bool isSecretSetting(const QString& key) {
  for (const char* word : {"password", "senha", "secret", "token"})
    if (key.contains(QLatin1String(word), Qt::CaseInsensitive)) return true;
  return false;
}

// Compares two settings snapshots key by key, in case-insensitive order, and joins one part per
// changed key with "; ". A normal part reads key: "old" → "new", with ausente for the side where
// the key is missing. A secret key shows only "key alterada", so its values never reach the log.
QString settingsChanges(const QMap<QString, QString>& before, const QMap<QString, QString>& after) {
  QStringList keys = before.keys() + after.keys();
  keys.removeDuplicates();
  keys.sort(Qt::CaseInsensitive);
  QStringList changes;
  auto shown = [](const QMap<QString, QString>& values, const QString& key) {
    return values.contains(key) ? u'"' + values[key] + u'"' : QStringLiteral("ausente");
  };
  for (const QString& key : keys) {
    // A key is unchanged when it is present on both sides or on neither, with equal text. Going
    // from absent to present, even with empty text, counts as a change unless the key is secret.
    if (before.contains(key) == after.contains(key) && before.value(key) == after.value(key))
      continue;
    // A password field saved empty where there was none is no change of password.
    if (isSecretSetting(key) && before.value(key).isEmpty() && after.value(key).isEmpty()) continue;
    changes
        << (isSecretSetting(key)
                ? key + QStringLiteral(" alterada")
                : QStringLiteral("%1: %2 → %3").arg(key, shown(before, key), shown(after, key)));
  }
  return changes.join(QStringLiteral("; "));
}

}  // namespace quorvi
