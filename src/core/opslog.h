#pragma once

#include <QDate>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace quorvi {

// One line of the operations log.
struct OperationEntry {
  QString when;  // local time, ISO 8601 with milliseconds and the UTC offset, as written
  QString user;
  QString action;
  QString detail;
  QDate day() const { return QDate::fromString(when.left(10), Qt::ISODate); }
};

// What the operator and the program did, in order, with the time and the user: one line per
// action, "time<TAB>user<TAB>action<TAB>detail", with tabs, newlines and backslashes in the
// fields escaped (\t \n \r \\), and every other character that could break a line or hide
// what it says (controls, line and paragraph separators, invisible format characters) written
// as \xHH (up to U+00FF) or \uHHHH (a UTF-16 unit), appended to a text file that is rotated by size
// (file → file.1 → … → file.<keep>, the oldest dropped). When the program runs under systemd
// each line also goes to standard error with the journal's "info" prefix.
//
// append() stamps the line and queues it; a thread of its own writes it, so a slow or broken
// disk never holds up the caller. Lines are written in the order append() was called, from any
// thread. The destructor writes everything appended before it.
class OperationsLog : public QObject {
  Q_OBJECT
 public:
  static constexpr qint64 kMaxBytes = 1 << 20;
  static constexpr int kKeep = 5;
  static constexpr int kMaxQueued = 100000;  // beyond that (a stuck disk) new lines are dropped

  struct Options {
    QString path;
    std::function<QDateTime()> clock;  // empty: the system clock
    QString user;                      // empty: the login name of the process
    qint64 maxBytes = kMaxBytes;
    int keep = kKeep;
    std::optional<bool> journal;  // empty: when systemd runs the program (see runBySystemd)
  };
  explicit OperationsLog(Options options, QObject* parent = nullptr);
  ~OperationsLog() override;

  // Any thread; returns at once.
  void append(const QString& action, const QString& detail = {});
  // The same, on behalf of someone other than the process's user (an account of the web
  // service).
  void appendAs(const QString& user, const QString& action, const QString& detail = {});
  const QString& path() const { return options_.path; }
  const QString& user() const { return options_.user; }

  static QString formatLine(const QDateTime& when, const QString& user, const QString& action,
                            const QString& detail);
  // A field as the file holds it, and back. A viewer shows the escaped form, so that whatever
  // was typed reads as one entry on one line.
  static QString escapeField(const QString& field);
  static QString unescapeField(QStringView field);
  static std::optional<OperationEntry> parseLine(const QString& line);
  // The entries of the rotated copies and the file, oldest first; of one day when day is valid.
  static QList<OperationEntry> read(const QString& path, const QDate& day = {}, int keep = kKeep);
  // The newest entry: the file's last line, or the newest copy's when the file is empty.
  static std::optional<OperationEntry> lastEntry(const QString& path, int keep = kKeep);
  static QString loginName();
  // Standard error goes to the journal (JOURNAL_STREAM names it), or a systemd unit runs us.
  static bool runBySystemd();

 signals:
  // A write failed (why) or works again (""); once per change, from the writer's thread.
  void writeStateChanged(const QString& failure);

 private:
  void run();
  void writeBatch(const std::deque<QByteArray>& lines, qint64 dropped);
  bool rotate();
  void setFailure(const QString& failure);

  Options options_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<QByteArray> queue_;
  qint64 dropped_ = 0;
  bool stopping_ = false;
  bool failed_ = false;  // writer's thread only
  std::thread writer_;
};

// The changes between two sets of settings ("key: old → new; …"), for the log. Keys that hold a
// secret (a password) are named without their values.
QString settingsChanges(const QMap<QString, QString>& before, const QMap<QString, QString>& after);
bool isSecretSetting(const QString& key);

}  // namespace quorvi
