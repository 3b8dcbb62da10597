#pragma once

// What the web benchmarks share: the service started in this process on a free port, an HTTP
// client logged in to it, and the time a stream takes to its first fragment.
#include <httplib.h>

#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <cstdio>
#include <memory>
#include <thread>

#include "core/places.h"
#include "web/accounts.h"
#include "web/settings.h"
#include "web/webservice.h"

namespace webbench {

inline const QString kPassword = QStringLiteral("senha da medida 1");

// The service of a folder (and a store), serving on its own thread until destroyed.
class Service {
 public:
  Service(const QString& folder, const quorvi::CatalogStore& store) {
    quorvi::web::WebSettings s = quorvi::web::readWebSettings(quorvi::instancePlaces(folder));
    s.store = store;
    s.port = 0;
    s.maxStreams = 16;
    service_ = std::make_unique<quorvi::web::WebService>(s);
    service_->open();
    QString error;
    port_ = service_->bind(&error);
    if (port_ < 0) std::printf("bench: %s\n", qPrintable(error));
    thread_ = std::thread([this] { service_->serve(); });
    if (!service_->accounts().find(QStringLiteral("medida")))
      service_->accounts().create(QStringLiteral("medida"), kPassword,
                                  {{quorvi::web::kEveryStation, quorvi::web::Role::Admin}});
  }
  ~Service() {
    service_->stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  std::unique_ptr<quorvi::web::WebService> service_;
  std::thread thread_;
  int port_ = -1;
};

// A logged-in client of a service on loopback.
class Client {
 public:
  explicit Client(int port) : port_(port) {
    httplib::Client c("127.0.0.1", port_);
    const std::string body = "{\"nome\":\"medida\",\"senha\":\"" + kPassword.toStdString() + "\"}";
    const auto r = c.Post("/api/entrar", body, "application/json");
    if (r && r->status == 200) {
      const std::string set = r->get_header_value("Set-Cookie");
      cookie_ = set.substr(0, set.find(';'));
    }
  }
  bool ok() const { return !cookie_.empty(); }

  // Status and body of a GET; *ms: its time.
  int get(const QString& path, std::string* body = nullptr, double* ms = nullptr) const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(120, 0);
    QElapsedTimer t;
    t.start();
    const auto r = c.Get(path.toStdString(), {{"Cookie", cookie_}});
    if (ms) *ms = double(t.nsecsElapsed()) / 1e6;
    if (!r) return 0;
    if (body) *body = r->body;
    return r->status;
  }

  // Reads a stream until its first fragment (an MP4 'moof' box) arrives; its time in ms, or -1.
  double firstFragmentMs(const QString& path) const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30, 0);
    QElapsedTimer t;
    t.start();
    std::string bytes;
    double at = -1;
    c.Get(path.toStdString(), {{"Cookie", cookie_}}, [&](const char* d, size_t n) {
      bytes.append(d, n);
      if (bytes.find("moof") == std::string::npos) return true;
      at = double(t.nsecsElapsed()) / 1e6;
      return false;
    });
    return at;
  }

  // Reads a stream as a viewer would, for ms; the bytes it got.
  qint64 watch(const QString& path, int ms) const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30, 0);
    QElapsedTimer t;
    t.start();
    qint64 bytes = 0;
    c.Get(path.toStdString(), {{"Cookie", cookie_}}, [&](const char*, size_t n) {
      bytes += qint64(n);
      return t.elapsed() < ms;
    });
    return bytes;
  }

  const std::string& cookie() const { return cookie_; }

 private:
  int port_;
  std::string cookie_;
};

inline QString query(const QString& path, const QList<QPair<QString, QString>>& params) {
  QString q = path + u'?';
  for (const auto& [k, v] : params)
    q += k + u'=' + QString::fromLatin1(QUrl::toPercentEncoding(v)) + u'&';
  q.chop(1);
  return q;
}

}  // namespace webbench

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

namespace webbench {

// An archive of `days` days up to now, one `slotSec`-long file after another, every ledger row
// naming the same real recording (its pictures are what any moment shows): the catalog of a
// long archive without recording for months. Rows of one station in a file catalog.
inline bool buildArchive(const quorvi::CatalogStore& store, int days, int slotSec,
                         const QString& file, QDateTime* from, QDateTime* to) {
  const QString name = QStringLiteral("archive");
  bool ok = true;
  {
    QSqlDatabase db = quorvi::addCatalogConnection(store, name, 5000);
    db.open();
    QSqlQuery q(db);
    *to = QDateTime(QDate::currentDate(), QTime(0, 0));
    *from = to->addDays(-days);
    const qint64 slotCount = qint64(days) * 86400 / slotSec;
    db.transaction();
    q.prepare(QStringLiteral(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?), "
        "m(i, t) AS (SELECT i, datetime(?, '+' || (i * ?) || ' seconds') FROM n) "
        "INSERT INTO sql_clips (data, inicio, fim, arquivo) "
        "SELECT date(t) || ' 00:00:00', datetime(t, '+' || ? || ' seconds'), "
        "datetime(t, '+' || (2 * ?) || ' seconds'), ? FROM m"));
    q.addBindValue(slotCount - 1);
    q.addBindValue(from->toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    q.addBindValue(slotSec);
    q.addBindValue(slotSec);
    q.addBindValue(slotSec);
    q.addBindValue(file);
    ok = q.exec();
    if (ok) {
      q.prepare(QStringLiteral(
          "INSERT INTO segmentos (id_clip, arquivo, canal, descritor, inicio, fim, quadros, "
          "estado, sha256, loudness, pico) SELECT id, arquivo, 'CANAL1', 'ARQUIVO', "
          "datetime(inicio, '-' || ? || ' seconds') || '.000', inicio || '.000', ? * 30, "
          "'completo', '', -23, -3 FROM sql_clips WHERE arquivo = ? AND inicio <= ?"));
      q.addBindValue(slotSec);
      q.addBindValue(slotSec);
      q.addBindValue(file);
      q.addBindValue(to->toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
      ok = q.exec();
    }
    if (!ok) std::printf("archive not written: %s\n", qPrintable(q.lastError().text()));
    db.commit();
  }
  QSqlDatabase::removeDatabase(name);
  return ok;
}

}  // namespace webbench
