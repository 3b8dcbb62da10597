#pragma once

// What a request handler of the web service works with; private to the service's sources.

#include <httplib.h>

#include <QDate>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include "web/accounts.h"

namespace quorvi::web {

// A refusal with its HTTP status and the reason in Portuguese, answered as {"erro": ...}.
struct HttpError {
  int status;
  QString message;
  int retryAfterSec = 0;
};

struct Call {
  const httplib::Request& req;
  httplib::Response& res;
  QString address;  // the client's (the proxy's word for it when the proxy is trusted)
  bool https = false;
  QString token;
  Session session;  // set when the route needs a login

  bool has(const char* name) const { return req.has_param(name); }
  QString param(const char* name) const {
    return QString::fromStdString(req.get_param_value(name));
  }
  QString required(const char* name) const;
  // The request's JSON object; HttpError for anything else.
  QJsonObject body() const;
};

void replyJson(httplib::Response& res, int status, const QJsonDocument& doc);
inline void reply(Call& c, const QJsonObject& o) { replyJson(c.res, 200, QJsonDocument(o)); }
inline void reply(Call& c, const QJsonArray& a) { replyJson(c.res, 200, QJsonDocument(a)); }
void replyError(httplib::Response& res, const HttpError& e);

// Request values, strictly: anything else is a 400 naming the parameter.
QDate parseDay(const QString& text, const char* name);
// "yyyy-MM-ddTHH:mm:ss[.zzz]" on the service's clock, or milliseconds since 1970.
QDateTime parseMoment(const QString& text, const char* name);
QDateTime dayParam(const Call& c, const char* name = "dia");
QDateTime momentParam(const Call& c, const char* name);

// "yyyy-MM-ddTHH:mm:ss.zzz" on the service's clock.
QString isoText(qint64 ms);
QString isoText(const QDateTime& t);

}  // namespace quorvi::web
