#pragma once

#include <pwd.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTemporaryDir>

// A PostgreSQL server of the test's own on loopback: initdb and pg_ctl in a temporary folder,
// trusted local logins, gone with the object. Run as the postgres user when the test is root
// (the server refuses to run as root).
class PgServer {
 public:
  ~PgServer() { stop(); }

  static QString binDir() {
    const QStringList versions =
        QDir(QStringLiteral("/usr/lib/postgresql")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    int best = -1;
    for (const QString& v : versions) best = std::max(best, v.toInt());
    return best < 0 ? QString() : QStringLiteral("/usr/lib/postgresql/%1/bin").arg(best);
  }
  static bool present() { return QFile::exists(binDir() + QStringLiteral("/initdb")); }

  bool start(QString* error) {
    if (!dir_.isValid()) return fail(error, QStringLiteral("no temporary folder"));
    return startIn(dir_.path(), error);
  }

  // A server whose data stays in folder after it stops (a benchmark's big catalog, made once):
  // started again on it when it is already there.
  bool startKept(const QString& folder, QString* error) {
    if (!QDir().mkpath(folder)) return fail(error, QStringLiteral("no folder ") + folder);
    return startIn(QDir(folder).absolutePath(), error);
  }
  // Whether the server's data was already there when it started.
  bool reused() const { return reused_; }

  // Starts the server again on the same data and port (after stop or kill).
  bool resume(QString* error) {
    return run(QStringLiteral("pg_ctl"),
               {QStringLiteral("-D"), data_, QStringLiteral("-l"),
                folder_ + QStringLiteral("/server.log"), QStringLiteral("-w"), QStringLiteral("-o"),
                QStringLiteral("-h 127.0.0.1 -p %1 -k %2 -F").arg(port_).arg(folder_),
                QStringLiteral("start")},
               error);
  }

  // Ends it at once, as a crash or a cut cable would look to its clients.
  void kill() {
    QString ignored;
    run(QStringLiteral("pg_ctl"),
        {QStringLiteral("-D"), data_, QStringLiteral("-m"), QStringLiteral("immediate"),
         QStringLiteral("stop")},
        &ignored);
  }

  // forGood: false keeps the data for resume.
  void stop(bool forGood = true) {
    if (data_.isEmpty()) return;
    QString ignored;
    run(QStringLiteral("pg_ctl"),
        {QStringLiteral("-D"), data_, QStringLiteral("-m"), QStringLiteral("fast"),
         QStringLiteral("stop")},
        &ignored);
    if (forGood) data_.clear();
  }

  // A new empty database on the server; false when it could not be made.
  bool createDatabase(const QString& name) const {
    const QString connection = QStringLiteral("pgserver-admin");
    bool made = false;
    {
      QSqlDatabase admin = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connection);
      admin.setHostName(QStringLiteral("127.0.0.1"));
      admin.setPort(port_);
      admin.setUserName(user());
      admin.setDatabaseName(QStringLiteral("postgres"));
      made = admin.open() && QSqlQuery(admin).exec(QStringLiteral("CREATE DATABASE ") + name);
      admin.close();
    }
    QSqlDatabase::removeDatabase(connection);
    return made;
  }

  int port() const { return port_; }
  QString dataDir() const { return data_; }
  static QString user() { return QStringLiteral("quorvi"); }
  QString log() const {
    QFile f(folder_ + QStringLiteral("/server.log"));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }

 private:
  bool startIn(const QString& folder, QString* error) {
    folder_ = folder;
    data_ = folder + QStringLiteral("/data");
    if (::geteuid() == 0) {
      const passwd* pw = ::getpwnam("postgres");
      if (!pw) return fail(error, QStringLiteral("no postgres user to run the server as"));
      uid_ = int(pw->pw_uid);
      gid_ = int(pw->pw_gid);
      if (::chown(QFile::encodeName(folder).constData(), pw->pw_uid, pw->pw_gid) != 0)
        return fail(error, QStringLiteral("chown failed"));
    }
    QTcpServer probe;  // a free port, let go just before the server takes it
    probe.listen(QHostAddress::LocalHost);
    port_ = probe.serverPort();
    probe.close();
    reused_ = QFile::exists(data_ + QStringLiteral("/PG_VERSION"));
    if (!reused_ &&
        !run(QStringLiteral("initdb"),
             {QStringLiteral("-D"), data_, QStringLiteral("-A"), QStringLiteral("trust"),
              QStringLiteral("-U"), user(), QStringLiteral("-E"), QStringLiteral("UTF8"),
              QStringLiteral("--no-sync")},
             error))
      return false;
    return resume(error);
  }

  static bool fail(QString* error, const QString& text) {
    *error = text;
    return false;
  }

  bool run(const QString& tool, const QStringList& args, QString* error) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    const QString program = binDir() + u'/' + tool;
    if (uid_ >= 0)
      p.start(QStringLiteral("setpriv"), QStringList{QStringLiteral("--reuid=%1").arg(uid_),
                                                     QStringLiteral("--regid=%1").arg(gid_),
                                                     QStringLiteral("--clear-groups"), program} +
                                             args);
    else
      p.start(program, args);
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
      return fail(error, tool + QStringLiteral(": ") + QString::fromLocal8Bit(p.readAll()));
    return true;
  }

  QTemporaryDir dir_;
  QString folder_;  // dir_'s, or a kept one
  QString data_;
  bool reused_ = false;
  int port_ = 0;
  int uid_ = -1, gid_ = -1;
};
