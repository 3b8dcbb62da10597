#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>
#include <optional>

#include "core/alarms.h"

class QThread;

namespace quorvi {

// One alarm beginning or ending on a channel.
struct AlarmNotice {
  AlarmKind kind = AlarmKind::NoSignal;
  bool started = true;          // true: the alarm began; false: it ended
  QString canal;                // channel profile, e.g. "1"
  QString descritor;            // channel descriptor text
  QDateTime inicio;             // measured start
  QDateTime fim;                // measured end (invalid while it lasts)
  std::optional<double> valor;  // a measure that goes with it, e.g. the loudness in LUFS
};

// Compact UTF-8 JSON: {"programa":"quorvi","evento":"inicio"|"fim","tipo":<code>,
// "titulo":<title>,"canal":..,"descritor":..,"inicio":<local ISO time with ms>,
// "fim":null|<time>,"valor":null|<number>}.
QByteArray alarmNoticeJson(const AlarmNotice& notice);

class AlarmNotifierWorker;

// Hands notices to the operator's command and/or HTTP(S) address on a thread of its own, so the
// caller never waits on a slow or dead receiver. Each target takes the notices in order, one at
// a time; a failed delivery is retried with doubling delays and reported through `failed` once
// when it runs out of attempts. Each target keeps at most kQueueLimit notices waiting; past that
// the oldest are dropped, with one report until the target's queue empties again.
// Signals reach receivers in this object's thread, queued.
class AlarmNotifier : public QObject {
  Q_OBJECT
 public:
  static constexpr int kQueueLimit = 1000;

  explicit AlarmNotifier(QObject* parent = nullptr);
  ~AlarmNotifier() override;  // stops the thread; notices not yet delivered are dropped

  // Empty = that target off. A target that changes takes over the notices waiting for the old
  // one; a target turned off drops them. Any thread.
  void configure(const QString& command, const QString& url);
  void setTimeoutMs(int ms);                         // per attempt; default 5000
  void setRetry(int maxAttempts, int firstDelayMs);  // default 4 attempts, 1000 ms doubling
  void notify(const AlarmNotice& notice);            // returns at once; any thread
  // Another kind of notice to the same targets: the body, the command's environment, and what
  // a failure names ("veiculação de X").
  void notify(const QByteArray& json, const QList<QPair<QString, QString>>& env,
              const QString& what);
  // What has not been delivered yet, a line per target ("12 para http://..."); waits for the
  // notifier's thread. Not from that thread.
  QStringList undelivered() const;

 signals:
  // target: the command, or the address without its password.
  void delivered(const QString& target);
  void failed(const QString& message);

 private:
  QThread* thread_;
  AlarmNotifierWorker* worker_;
};

}  // namespace quorvi
