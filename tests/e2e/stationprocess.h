#pragma once

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringList>
#include <QThread>

// A station's settings file, as its operator would write it.
inline bool writeStationSettings(const QString& folder, const QString& text) {
  QFile ini(folder + QStringLiteral("/system.ini"));
  return ini.open(QIODevice::WriteOnly) && ini.write(text.toUtf8()) >= 0;
}

// Rows of one query, each row's columns joined by '|'.
inline QStringList queryRows(QSqlDatabase db, const QString& sql) {
  QStringList out;
  QSqlQuery q(db);
  if (q.exec(sql))
    while (q.next()) {
      QStringList columns;
      for (int i = 0; i < q.record().count(); ++i) columns << q.value(i).toString();
      out << columns.join(u'|');
    }
  return out;
}

// The same on the folder's catalog (data.db).
inline QStringList catalogRows(const QString& folder, const QString& sql) {
  QStringList out;
  {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("check"));
    db.setDatabaseName(folder + QStringLiteral("/data.db"));
    if (db.open()) out = queryRows(db, sql);
    db.close();
  }
  QSqlDatabase::removeDatabase(QStringLiteral("check"));
  return out;
}

// The folder's operations log, whole.
inline QString operationsLog(const QString& folder) {
  QFile log(folder + QStringLiteral("/operacoes.log"));
  return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
}

// A station with no window, started as a service manager starts it: `quorvi --servico --pasta
// FOLDER` with no display at all, its messages kept; ended with SIGTERM (or killed, as a crash
// would end it).
class StationProcess {
 public:
  ~StationProcess() { kill(); }

  bool start(const QString& binary, const QString& folder, const QMap<QString, QString>& env = {}) {
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XAUTHORITY"})
      e.remove(QString::fromLatin1(name));
    for (auto it = env.begin(); it != env.end(); ++it) e.insert(it.key(), it.value());
    process_.setProcessEnvironment(e);
    process_.setWorkingDirectory(QDir::tempPath());
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.start(binary, {QStringLiteral("--servico"), QStringLiteral("--pasta"), folder});
    return process_.waitForStarted(5000);
  }

  qint64 pid() const { return process_.processId(); }
  bool running() const { return process_.state() != QProcess::NotRunning; }

  // SIGTERM: the open file is finalised and cataloged; the exit code, or -1.
  int terminate(int timeoutMs = 30000) {
    if (!running()) return process_.exitCode();
    process_.terminate();
    if (!process_.waitForFinished(timeoutMs)) {
      kill();
      return -1;
    }
    return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
  }

  void kill() {
    if (!running()) return;
    process_.kill();
    process_.waitForFinished();
  }

  // Everything it wrote so far.
  QString output() {
    output_ += QString::fromLocal8Bit(process_.readAll());
    return output_;
  }

 private:
  QProcess process_;
  QString output_;
};
