#pragma once

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QThread>

// The real program in a real X server of its own (Xvfb), driven with xdotool like a user would.
class XSession {
 public:
  ~XSession() { stop(); }

  static bool toolsPresent() {
    for (const char* tool : {"Xvfb", "xdotool", "import"})
      if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) return false;
    return true;
  }

  // A display number of its own, not -displayfd (which takes no lock file, so a server of
  // another test could be disturbed); a taken number is skipped. -noreset: the server must not
  // reset when its last client (the readiness probe) leaves just as the program connects.
  bool startServer() {
    for (int n = 20; n < 120; ++n) {
      if (QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(n))) continue;
      xvfb_.setProgram(QStringLiteral("Xvfb"));
      xvfb_.setArguments({QStringLiteral(":%1").arg(n), "-screen", "0", "1280x1024x24", "-nolisten",
                          "tcp", "-noreset"});
      xvfb_.setStandardOutputFile(QProcess::nullDevice());
      xvfb_.setStandardErrorFile(QStringLiteral("/tmp/xvfb-%1.log").arg(n), QIODevice::Append);
      xvfb_.start();
      if (!xvfb_.waitForStarted(5000)) return false;
      display_ = QStringLiteral(":%1").arg(n);
      for (int i = 0; i < 100 && xvfb_.state() == QProcess::Running; ++i) {
        if (QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)) &&
            !run({"getdisplaygeometry"}).isEmpty())
          return true;
        xvfb_.waitForFinished(100);
      }
      xvfb_.kill();
      xvfb_.waitForFinished();
      display_.clear();
    }
    return false;
  }

  // Runs a copy of the program from its own folder: system.ini lands next to it, data.db in it.
  bool startProgram(const QString& binary, const QString& folder) {
    const QString copy = folder + QStringLiteral("/quorvi");
    QFile::remove(copy);
    if (!QFile::copy(binary, copy)) return false;
    return startInstalled(copy, folder);
  }

  // Runs the program at its place (an installed copy) from workingDir.
  bool startInstalled(const QString& copy, const QString& workingDir) {
    const QString folder = workingDir;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display_);
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    if (runAsUid_ >= 0) {
      env.insert(QStringLiteral("HOME"), folder);
      env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    }
    for (auto it = extraEnv_.begin(); it != extraEnv_.end(); ++it) env.insert(it.key(), it.value());
    program_.setProcessEnvironment(env);
    program_.setWorkingDirectory(folder);
    program_.setProcessChannelMode(QProcess::ForwardedChannels);
    if (runAsUid_ >= 0) {
      launchProgram_ = QStringLiteral("setpriv");
      launchArgs_ = QStringList{QStringLiteral("--reuid=%1").arg(runAsUid_),
                                QStringLiteral("--regid=%1").arg(runAsUid_),
                                QStringLiteral("--clear-groups"), copy} +
                    args_;
    } else {
      launchProgram_ = copy;
      launchArgs_ = args_;
    }
    relaunched_ = false;
    started_.start();
    program_.start(launchProgram_, launchArgs_);
    return program_.waitForStarted(5000);
  }

  // Runs the program as another user (root reads and writes past any file mode).
  void runAs(int uid) { runAsUid_ = uid; }
  void setEnv(const QString& name, const QString& value) { extraEnv_.insert(name, value); }
  void setArguments(const QStringList& args) { args_ = args; }

  // The window id of the first window whose title matches, waiting up to timeout_ms.
  QString waitForWindow(const QString& title, int timeout_ms = 20000) {
    for (int waited = 0; waited < timeout_ms; waited += 200) {
      const QString id = run({"search", "--onlyvisible", "--name", title}).section('\n', 0, 0);
      if (!id.isEmpty()) return id;
      // Now and then Qt cannot reach a fresh server at its very start and aborts before any
      // window: that is the harness, not the program, so it gets one more start.
      if (program_.state() == QProcess::NotRunning &&
          program_.exitStatus() == QProcess::CrashExit && !relaunched_ && started_.isValid() &&
          started_.elapsed() < 10000) {
        qWarning("the program ended before its window came up; starting it once more");
        relaunched_ = true;
        program_.start(launchProgram_, launchArgs_);
        program_.waitForStarted(5000);
      }
      QThread::msleep(200);
    }
    return {};
  }

  void click(const QString& window, int x, int y) {
    run({"mousemove", "--window", window, QString::number(x), QString::number(y)});
    run({"click", "1"});
  }

  bool screenshot(const QString& path) {
    QProcess p;
    p.start(QStringLiteral("import"), {"-display", display_, "-window", "root", path});
    return p.waitForFinished(20000) && p.exitCode() == 0;
  }

  // Ends the program as a service manager would (SIGTERM): it must close cleanly.
  int terminateProgram() {
    if (program_.state() == QProcess::NotRunning) return program_.exitCode();
    program_.terminate();
    if (!program_.waitForFinished(30000)) {
      program_.kill();
      program_.waitForFinished();
      return -1;
    }
    return program_.exitStatus() == QProcess::NormalExit ? program_.exitCode() : -1;
  }

  // Ends the program as a crash or a power cut would: nothing of it runs any more.
  void killProgram() {
    program_.kill();
    program_.waitForFinished();
  }

  void stop() {
    if (program_.state() != QProcess::NotRunning) {
      program_.kill();
      program_.waitForFinished();
    }
    if (xvfb_.state() != QProcess::NotRunning) {
      xvfb_.terminate();
      xvfb_.waitForFinished();
    }
  }

  QString run(const QStringList& xdotoolArgs) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display_);
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("xdotool"), xdotoolArgs);
    p.waitForFinished(10000);
    return QString::fromLatin1(p.readAllStandardOutput()).trimmed();
  }

  const QString& display() const { return display_; }
  qint64 programPid() const { return program_.processId(); }
  qint64 serverPid() const { return xvfb_.processId(); }

 private:
  QProcess xvfb_;
  QProcess program_;
  QString display_;
  int runAsUid_ = -1;
  QMap<QString, QString> extraEnv_;
  QStringList args_;
  QString launchProgram_;
  QStringList launchArgs_;
  bool relaunched_ = false;
  QElapsedTimer started_;
};
