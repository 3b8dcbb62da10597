#pragma once

#include <unistd.h>

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "live_client.h"

// nginx with the RTMP module, on loopback, as a child process.
class Nginx {
 public:
  static QString binary() {
    return QStandardPaths::findExecutable(
        QStringLiteral("nginx"), {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin")});
  }
  static QString module() {
    for (const char* p : {"/usr/lib/nginx/modules/ngx_rtmp_module.so",
                          "/usr/lib64/nginx/modules/ngx_rtmp_module.so"})
      if (QFile::exists(QLatin1String(p))) return QLatin1String(p);
    return {};
  }
  explicit Nginx(int port) : port_(port) {
    const QString conf =
        QStringLiteral(
            "daemon off;\nmaster_process off;\npid %1/nginx.pid;\nerror_log %1/error.log info;\n"
            "load_module %2;\nevents { worker_connections 64; }\n"
            "rtmp { server { listen 127.0.0.1:%3; application live { live on; } } }\n")
            .arg(dir_.path(), module())
            .arg(port);
    QFile f(dir_.filePath(QStringLiteral("nginx.conf")));
    if (f.open(QIODevice::WriteOnly)) f.write(conf.toUtf8());
  }
  ~Nginx() { stop(); }
  bool start() {
    proc_.setProcessChannelMode(QProcess::ForwardedChannels);
    proc_.start(binary(), {QStringLiteral("-p"), dir_.path(), QStringLiteral("-e"),
                           dir_.filePath(QStringLiteral("error.log")), QStringLiteral("-c"),
                           dir_.filePath(QStringLiteral("nginx.conf"))});
    if (!proc_.waitForStarted(5000)) return false;
    for (int i = 0; i < 100; ++i) {  // listening?
      const int fd = connectLoopback(port_);
      if (fd >= 0) {
        ::close(fd);
        return true;
      }
      if (proc_.state() == QProcess::NotRunning) break;
      QTest::qWait(50);
    }
    QFile log(dir_.filePath(QStringLiteral("error.log")));
    if (log.open(QIODevice::ReadOnly)) qWarning("nginx: %s", log.readAll().constData());
    return false;
  }
  void stop() {
    if (proc_.state() == QProcess::NotRunning) return;
    proc_.terminate();
    if (!proc_.waitForFinished(5000)) {
      proc_.kill();
      proc_.waitForFinished(2000);
    }
  }

 private:
  int port_;
  QTemporaryDir dir_;
  QProcess proc_;
};
