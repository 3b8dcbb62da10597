// The archive's requests: stations, days, the ledger, pictures, holds, reports and exports.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUrl>
#include <cmath>

#include "core/alarms.h"
#include "core/error.h"
#include "core/opslog.h"
#include "core/uniquefd.h"
#include "media/browser/BrowserStream.h"
#include "web/archive.h"
#include "web/call.h"
#include "web/catalog.h"
#include "web/exports.h"
#include "web/jsonout.h"
#include "web/reports.h"
#include "web/webservice.h"

namespace quorvi::web {

namespace {

// The most any requested stretch may span, in milliseconds: 24 h = 86,400,000. Exactly 24 h
// passes, because the checks use ">".
constexpr qint64 kMaxSpanMs = 24LL * 3600 * 1000;
// Length played when a request gives "inicio" but no "fim": six hours from the start, which is
// still under the 24 h bound.
constexpr qint64 kDefaultPlayMs = 6LL * 3600 * 1000;

QString stamp(const QDateTime& t) { return t.toString(QStringLiteral("dd/MM/yyyy HH:mm:ss")); }

// [from, to) of a request: a day ("dia"), or "de" and "ate"; at most 24 hours.
std::pair<QDateTime, QDateTime> rangeParams(const Call& c) {
  // "dia" wins over "de"/"ate" when both are present. The day runs from its midnight to the next
  // midnight, so it is never refused for length.
  if (c.has("dia")) {
    const QDateTime day = dayParam(c);
    return {day, QDateTime(day.date().addDays(1), QTime(0, 0))};
  }
  const QDateTime from = momentParam(c, "de"), to = momentParam(c, "ate");
  // Equal ends are refused as well, so the range is never empty.
  if (to <= from) throw HttpError{400, QStringLiteral("'ate' precisa vir depois de 'de'.")};
  if (from.msecsTo(to) > kMaxSpanMs)
    throw HttpError{400, QStringLiteral("Peça no máximo 24 horas de cada vez.")};
  return {from, to};
}

// Rounds to one decimal: 12.34 becomes 123.4, rounds to 123 and gives 12.3. An absent value
// becomes JSON null.
QJsonValue real(const std::optional<double>& v) {
  return v ? QJsonValue(std::round(*v * 10) / 10) : QJsonValue();
}

QJsonObject alarmJson(const TimelineAlarm& a) {
  // A code the alarm table does not know keeps the raw code as its title.
  const auto kind = alarmKindFromCode(a.tipo);
  return QJsonObject{
      {QStringLiteral("tipo"), a.tipo},
      {QStringLiteral("titulo"), kind ? alarmTitle(*kind) : a.tipo},
      {QStringLiteral("canal"), a.canal},
      {QStringLiteral("inicio"), isoText(a.startMs)},
      {QStringLiteral("fim"), a.endMs ? QJsonValue(isoText(*a.endMs)) : QJsonValue()},
      {QStringLiteral("inicio_ms"), a.startMs},
      {QStringLiteral("fim_ms"), a.endMs ? QJsonValue(*a.endMs) : QJsonValue()},
      {QStringLiteral("valor"), real(a.valor)}};
}

// The cause of the gap row covering ms, or "sem gravação" when the ledger names none.
QString causeAt(const Timeline& tl, qint64 a, qint64 b) {
  // The first gap in ledger order that overlaps [a, b) at all gives the cause. A gap that ends
  // exactly at a, or starts exactly at b, does not count.
  for (const TimelineGap& g : tl.gaps())
    if (g.startMs < b && g.endMs > a) return g.causa;
  return QStringLiteral("sem gravação");
}

QList<media::BrowserPiece> browserPieces(const QList<PlanPiece>& plan) {
  QList<media::BrowserPiece> out;
  // Only the file and its own seconds reach the player; the wall-clock and stream-clock fields are
  // not passed on.
  for (const PlanPiece& p : plan) out.append({p.path, p.fromSec, p.lengthSec});
  return out;
}

// Whether something answers at the address of a live stream, within a second.
bool answers(const QString& url) {
  const QUrl u(url);
  if (!u.isValid() || u.host().isEmpty()) return false;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const QByteArray host = u.host().toUtf8();
  // A URL without a port uses 443 for https and 80 for every other scheme.
  const QByteArray port =
      QByteArray::number(u.port(u.scheme() == QLatin1String("https") ? 443 : 80));
  // A failed name lookup counts as not answering.
  if (::getaddrinfo(host.constData(), port.constData(), &hints, &found) != 0) return false;
  bool ok = false;
  for (addrinfo* ai = found; ai && !ok; ai = ai->ai_next) {
    // The socket is non-blocking, so connect returns at once and poll below bounds the wait.
    // UniqueFd closes each socket when its iteration ends.
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) continue;
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0) {
      ok = true;
      break;
    }
    // Any error other than a connect still in progress moves on to the next address.
    if (errno != EINPROGRESS) continue;
    pollfd p{fd.get(), POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    // The connection counts as made when the socket is writable within 1000 ms and SO_ERROR is
    // zero. Each address tried gets its own wait, and the loop stops at the first address that
    // answers.
    ok = ::poll(&p, 1, 1000) == 1 &&
         ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  ::freeaddrinfo(found);
  return ok;
}

media::BrowserStreamOptions streamOptions() { return {}; }

}  // namespace

// Stations come from the catalog, and any station with a configured live URL but no clips is added
// after them. Only stations where the account holds a role are listed.
void WebService::stationList(Call& c) {
  QStringList names = archive_->stations();
  for (auto it = settings_.liveUrls.constBegin(); it != settings_.liveUrls.constEnd(); ++it)
    if (!names.contains(it.key())) names << it.key();
  QJsonArray out;
  for (const QString& name : names) {
    const auto role = c.session.account.roleAt(name);
    if (!role) continue;
    out.append(QJsonObject{{QStringLiteral("nome"), name},
                           {QStringLiteral("papel"), roleName(*role)},
                           {QStringLiteral("ao_vivo"), !liveUrl(name).isEmpty()}});
  }
  reply(c, out);
}

void WebService::dayList(Call& c) {
  const QString st = station(c, Role::Viewer, QStringLiteral("ver as gravações"));
  // Without bounds, the list covers today and the 366 days before it. A "de" equal to "ate" asks
  // for one day.
  const QDate to = c.has("ate") ? parseDay(c.param("ate"), "ate") : QDate::currentDate();
  const QDate from = c.has("de") ? parseDay(c.param("de"), "de") : to.addDays(-366);
  if (from > to) throw HttpError{400, QStringLiteral("'de' precisa vir antes de 'ate'.")};
  // 3660 days, about ten years, is the most one request may span.
  if (from.daysTo(to) > 3660)
    throw HttpError{400, QStringLiteral("Peça no máximo 10 anos de dias de cada vez.")};
  QJsonArray days;
  for (const DayCount& d : archive_->days(st, from, to))
    days.append(QJsonObject{{QStringLiteral("dia"), d.day.toString(Qt::ISODate)},
                            {QStringLiteral("clipes"), d.clips}});
  reply(c, days);
}

// what selects the body. "tudo" is the page view: segments, gaps, alarms and the day's hold flag.
// "segmentos" and "lacunas" return only that list, with full segment details.
void WebService::ledger(Call& c, const QString& what) {
  const QString st = station(c, Role::Viewer, QStringLiteral("ver as gravações"));
  const auto [from, to] = rangeParams(c);
  // The day's view is what the page draws; the lists carry every detail of each row.
  const bool page = what == QLatin1String("tudo");
  // The page view asks the archive for times and loudness only; the lists ask for every detail.
  const Timeline tl = archive_->timeline(st, from, to, !page);
  IsoClock iso;
  // About 120 bytes a file in the day's view, twice that with the details.
  JsonOut j(size_t(tl.segments().size()) * (page ? 128 : 320) + 4096);
  j.begin('{')
      .key("estacao")
      .str(st)
      .key("inicio")
      .str(isoText(from))
      .key("fim")
      .str(isoText(to))
      .key("inicio_ms")
      .num(from.toMSecsSinceEpoch())
      .key("fim_ms")
      .num(to.toMSecsSinceEpoch());
  if (page || what == QLatin1String("segmentos")) {
    // Held files are keyed by full path and matched against each segment's full path below.
    const QSet<QString> held = archive_->heldFiles(st, from, to);
    j.key("segmentos").begin('[');
    for (const TimelineSegment& s : tl.segments()) {
      // Rows that only touch the ledger's bounds are dropped, so a file ending exactly at the
      // start is not listed.
      if (s.endMs <= tl.fromMs() || s.startMs >= tl.toMs()) continue;
      j.begin('{')
          .key("arquivo")
          .str(QStringView(s.path).mid(s.path.lastIndexOf(u'/') + 1))
          .key("inicio_ms")
          .num(s.startMs)
          .key("fim_ms")
          .num(s.endMs)
          .key("loudness")
          .real(s.loudness)
          .key("pico")
          .real(s.peak)
          .key("retido")
          .boolean(held.contains(s.path));
      if (!page)
        j.key("inicio")
            .str(iso.text(s.startMs))
            .key("fim")
            .str(iso.text(s.endMs))
            .key("canal")
            .str(s.canal)
            .key("descritor")
            .str(s.descritor)
            .key("quadros")
            .num(s.frames)
            .key("sha256")
            .str(s.sha256);
      j.end('}');
    }
    j.end(']');
  }
  if (page || what == QLatin1String("lacunas")) {
    j.key("lacunas").begin('[');
    for (const TimelineGap& g : tl.gaps())
      j.begin('{')
          .key("inicio")
          .str(iso.text(g.startMs))
          .key("fim")
          .str(iso.text(g.endMs))
          .key("inicio_ms")
          .num(g.startMs)
          .key("fim_ms")
          .num(g.endMs)
          .key("causa")
          .str(g.causa)
          .end('}');
    j.end(']');
  }
  if (page) {
    j.key("alarmes").begin('[');
    for (const TimelineAlarm& a : tl.alarms()) {
      const auto kind = alarmKindFromCode(a.tipo);
      j.begin('{')
          .key("tipo")
          .str(a.tipo)
          .key("titulo")
          .str(kind ? alarmTitle(*kind) : a.tipo)
          .key("canal")
          .str(a.canal)
          .key("inicio")
          .str(iso.text(a.startMs))
          .key("inicio_ms")
          .num(a.startMs);
      if (a.endMs)
        j.key("fim").str(iso.text(*a.endMs)).key("fim_ms").num(*a.endMs);
      else
        j.key("fim").null().key("fim_ms").null();
      j.key("valor").real(a.valor).end('}');
    }
    j.end(']');
    // Only a file catalog has per-day hold rows, and only a range that starts at midnight is a
    // whole day. A server catalog always gets false here.
    j.key("dia_retido")
        .boolean(!catalog_->server() && from.time() == QTime(0, 0) &&
                 archive_->dayHeld(from.date()));
    // Only the page view is written to the audit log; the narrower lists are not.
    audit(c, QStringLiteral("linha do tempo"),
          QStringLiteral("%1, %2 a %3").arg(st, stamp(from), stamp(to)));
  }
  j.end('}');
  c.res.status = 200;
  // Headers and status are set by hand because JsonOut builds the body directly instead of going
  // through reply.
  c.res.set_header("Cache-Control", "no-store");
  c.res.body = j.take();
  c.res.set_header("Content-Type", "application/json; charset=utf-8");
}

void WebService::alarms(Call& c) {
  const QString st = station(c, Role::Viewer, QStringLiteral("ver os alarmes"));
  const auto [from, to] = rangeParams(c);
  QJsonArray out;
  const Timeline tl = archive_->timeline(st, from, to);
  for (const TimelineAlarm& a : tl.alarms()) out.append(alarmJson(a));
  reply(c, out);
}

void WebService::playbackPlan(Call& c) {
  const QString st = station(c, Role::Viewer, QStringLiteral("assistir às gravações"));
  const QDateTime from = momentParam(c, "inicio");
  const QDateTime to = c.has("fim") ? momentParam(c, "fim") : from.addMSecs(kDefaultPlayMs);
  if (to <= from || from.msecsTo(to) > kMaxSpanMs)
    throw HttpError{400, QStringLiteral("'fim' precisa vir depois de 'inicio', no máximo 24 h.")};
  const Timeline tl = archive_->timeline(st, from, to);
  const QList<PlanPiece> plan = Archive::plan(tl, from, to);
  QJsonArray pieces, gaps;
  // covered is the wall-clock end of what has been accounted for so far. A gap is reported when
  // the next piece starts more than 100 ms after it. For example, inicio at 10:00 with the first
  // piece starting at 10:05 gives a gap from 10:00 to 10:05, with the ledger's cause.
  qint64 covered = from.toMSecsSinceEpoch();
  for (const PlanPiece& p : plan) {
    if (p.startMs > covered + 100)
      gaps.append(QJsonObject{{QStringLiteral("inicio_ms"), covered},
                              {QStringLiteral("fim_ms"), p.startMs},
                              {QStringLiteral("inicio"), isoText(covered)},
                              {QStringLiteral("fim"), isoText(p.startMs)},
                              {QStringLiteral("causa"), causeAt(tl, covered, p.startMs)}});
    pieces.append(QJsonObject{{QStringLiteral("arquivo"), QFileInfo(p.path).fileName()},
                              {QStringLiteral("inicio_ms"), p.startMs},
                              {QStringLiteral("fim_ms"), p.endMs},
                              {QStringLiteral("inicio"), isoText(p.startMs)},
                              {QStringLiteral("fim"), isoText(p.endMs)},
                              {QStringLiteral("midia_ms"), p.mediaMs}});
    // max keeps covered from moving back when a piece ends before an earlier piece did.
    covered = std::max(covered, p.endMs);
  }
  reply(c, QJsonObject{{QStringLiteral("estacao"), st},
                       {QStringLiteral("inicio_ms"), from.toMSecsSinceEpoch()},
                       {QStringLiteral("fim_ms"), to.toMSecsSinceEpoch()},
                       {QStringLiteral("pecas"), pieces},
                       {QStringLiteral("lacunas"), gaps}});
}

void WebService::video(Call& c) {
  const QString st = station(c, Role::Viewer, QStringLiteral("assistir às gravações"));
  const QDateTime from = momentParam(c, "inicio");
  const QDateTime to = c.has("fim") ? momentParam(c, "fim") : from.addMSecs(kDefaultPlayMs);
  if (to <= from || from.msecsTo(to) > kMaxSpanMs)
    throw HttpError{400, QStringLiteral("'fim' precisa vir depois de 'inicio', no máximo 24 h.")};
  const QList<PlanPiece> plan = Archive::plan(archive_->timeline(st, from, to), from, to);
  // Nothing playable, because there are no files or all are gone from the disk, gives 404 before
  // any stream is opened.
  if (plan.isEmpty())
    throw HttpError{404, QStringLiteral("Nada gravado entre %1 e %2.").arg(stamp(from), stamp(to))};
  // slot is captured by the provider below, so it stays held for as long as that lambda exists.
  auto slot = streamSlot();
  audit(c, QStringLiteral("reprodução"),
        QStringLiteral("%1 a partir de %2")
            .arg(st, stamp(QDateTime::fromMSecsSinceEpoch(plan.first().startMs))));
  const QList<media::BrowserPiece> pieces = browserPieces(plan);
  // A whole stream, whatever range the browser asks for: it has no length to cut.
  c.res.status = 200;
  c.res.set_header("Cache-Control", "no-store");
  c.res.set_chunked_content_provider(
      "video/mp4", [this, pieces, slot](size_t, httplib::DataSink& sink) {
        media::BrowserStream stream(streamOptions());
        QString error;
        stream.playPieces(
            pieces, [&sink](const char* data, size_t size) { return sink.write(data, size); },
            stopping_, &error);
        // done is called whether or not playPieces set an error, so the chunked response is always
        // closed.
        sink.done();
        return true;
      });
}

QString WebService::liveUrl(const QString& name) const {
  // A configured live URL wins. Otherwise only the service's own station falls back to ownLiveUrl,
  // and any other station has none.
  if (const QString url = settings_.liveUrls.value(name); !url.isEmpty()) return url;
  if (name == settings_.store.station) return ownLiveUrl(settings_.places.settingsDir);
  return {};
}

void WebService::liveState(Call& c) {
  const QString st = station(c, Role::Viewer, QStringLiteral("assistir ao vivo"));
  const QString url = liveUrl(st);
  QString why;
  // liveState answers 200 with a reason instead of refusing. liveVideo below refuses with 404 or
  // 503 on the same two checks.
  if (url.isEmpty())
    why = QStringLiteral(
              "A estação %1 não transmite ao vivo: o canal em uso não tem o streaming "
              "direto ligado (SETUP, Streaming \"Sim\").")
              .arg(st);
  else if (!answers(url))
    why = QStringLiteral(
              "A transmissão ao vivo da estação %1 não responde (%2): a estação "
              "está parada ou gravando sem transmitir.")
              .arg(st, url);
  reply(c, QJsonObject{{QStringLiteral("disponivel"), why.isEmpty()},
                       {QStringLiteral("motivo"), why}});
}

void WebService::liveVideo(Call& c) {
  const QString st = station(c, Role::Viewer, QStringLiteral("assistir ao vivo"));
  const QString url = liveUrl(st);
  if (url.isEmpty())
    throw HttpError{404, QStringLiteral("A estação %1 não transmite ao vivo.").arg(st)};
  // Each liveVideo request probes the address again, so a stream that has stopped since the last
  // liveState call gets 503.
  if (!answers(url))
    throw HttpError{503,
                    QStringLiteral("A transmissão ao vivo da estação %1 não responde.").arg(st)};
  auto slot = streamSlot();
  audit(c, QStringLiteral("ao vivo"), st);
  // A whole stream, whatever range the browser asks for: it has no length to cut.
  c.res.status = 200;
  c.res.set_header("Cache-Control", "no-store");
  c.res.set_chunked_content_provider(
      "video/mp4", [this, url, slot](size_t, httplib::DataSink& sink) {
        media::BrowserStream stream(streamOptions());
        QString error;
        stream.playLive(
            url, [&sink](const char* data, size_t size) { return sink.write(data, size); },
            stopping_, &error);
        sink.done();
        return true;
      });
}

void WebService::report(Call& c, bool pdf) {
  const QString st = station(c, Role::Viewer, QStringLiteral("ver o relatório"));
  const QDateTime day = dayParam(c);
  const QDateTime end(day.date().addDays(1), QTime(0, 0));
  const Timeline tl = archive_->timeline(st, day, end);
  ContinuityReport r = continuityReport(tl, day, end);
  // A ledger without a channel name falls back to the station name.
  if (r.canal.isEmpty()) r.canal = st;
  const QString base =
      QStringLiteral("continuidade_%1").arg(day.date().toString(QStringLiteral("yyyyMMdd")));
  QByteArray bytes;
  if (pdf) {
    const PdfReportWriter writer = pdfReportWriter();
    // With no PDF writer installed the answer is 501; the CSV path needs no writer.
    if (!writer)
      throw HttpError{501, QStringLiteral("O relatório em PDF ainda não é feito pelo serviço "
                                          "web; baixe o CSV.")};
    // The temporary folder and the PDF in it are removed when dir goes out of scope, after bytes
    // has been read.
    QTemporaryDir dir;
    const QString path = dir.filePath(base + QStringLiteral(".pdf"));
    // The writer reports a failure as non-empty text, which becomes a 500 carrying that text.
    if (const QString error = writer(path, r, tl); !error.isEmpty()) throw HttpError{500, error};
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) throw HttpError{500, QStringLiteral("PDF não gerado.")};
    bytes = f.readAll();
  } else {
    bytes = reportCsv(r);
  }
  audit(c, QStringLiteral("relatório"),
        QStringLiteral("%1, %2 (%3)")
            .arg(st, day.date().toString(QStringLiteral("dd/MM/yyyy")),
                 pdf ? QStringLiteral("PDF") : QStringLiteral("CSV")));
  c.res.set_header(
      "Content-Disposition",
      ("attachment; filename=\"" + base + (pdf ? ".pdf" : ".csv") + "\"").toStdString());
  c.res.set_header("Cache-Control", "no-store");
  c.res.set_content(bytes.toStdString(), pdf ? "application/pdf" : "text/csv; charset=utf-8");
}

void WebService::hold(Call& c) {
  const QJsonObject body = c.body();
  const QString st = checkStation(c, body.value(QStringLiteral("estacao")).toString(),
                                  Role::Operator, QStringLiteral("reter gravações"));
  // A missing "reter" means hold; only an explicit false releases.
  const bool held = body.value(QStringLiteral("reter")).toBool(true);
  const QDateTime now = QDateTime::currentDateTime();
  int count = 0;
  QString what;
  // A "dia" in the body wins over "inicio"/"fim". The day path needs no span check, since it
  // always covers one day.
  if (body.contains(QStringLiteral("dia"))) {
    const QDate day = parseDay(body.value(QStringLiteral("dia")).toString(), "dia");
    count = archive_->holdDay(st, day, held, now);
    what = QStringLiteral("dia %1").arg(day.toString(QStringLiteral("dd/MM/yyyy")));
  } else {
    const QDateTime from = parseMoment(body.value(QStringLiteral("inicio")).toString(), "inicio");
    const QDateTime to = parseMoment(body.value(QStringLiteral("fim")).toString(), "fim");
    if (to <= from || from.msecsTo(to) > kMaxSpanMs)
      throw HttpError{400, QStringLiteral("'fim' precisa vir depois de 'inicio', no máximo 24 h.")};
    // The returned count of clips changed is both answered and written to the audit log.
    count = archive_->holdRange(st, from, to, held, now);
    what = QStringLiteral("%1 a %2").arg(stamp(from), stamp(to));
  }
  audit(c, held ? QStringLiteral("retenção legal") : QStringLiteral("retenção liberada"),
        QStringLiteral("%1, %2: %3 clipe(s)").arg(st, what).arg(count));
  reply(c, QJsonObject{{QStringLiteral("ok"), true}, {QStringLiteral("clipes"), count}});
}

namespace {

QJsonObject exportJson(const ExportJob& j, const Exports& exports) {
  // manifesto is true only for a finished job whose manifest file can still be found.
  const bool ready = j.state == QLatin1String("pronta");
  return QJsonObject{{QStringLiteral("id"), j.id},
                     {QStringLiteral("usuario"), j.user},
                     {QStringLiteral("estacao"), j.station},
                     {QStringLiteral("inicio"), isoText(j.from)},
                     {QStringLiteral("fim"), isoText(j.to)},
                     {QStringLiteral("arquivo"), j.file},
                     {QStringLiteral("estado"), j.state},
                     {QStringLiteral("mensagem"), j.message},
                     {QStringLiteral("progresso"), j.progress},
                     {QStringLiteral("sha256"), j.sha256},
                     {QStringLiteral("criada"), isoText(j.created)},
                     {QStringLiteral("manifesto"), ready && !exports.pathOf(j, true).isEmpty()}};
}

}  // namespace

void WebService::exportCreate(Call& c) {
  const QJsonObject body = c.body();
  const QString st = checkStation(c, body.value(QStringLiteral("estacao")).toString(),
                                  Role::Operator, QStringLiteral("exportar"));
  const QDateTime from = parseMoment(body.value(QStringLiteral("inicio")).toString(), "inicio");
  const QDateTime to = parseMoment(body.value(QStringLiteral("fim")).toString(), "fim");
  ExportJob job;
  try {
    // hora_na_imagem and manifesto default to true when absent. Any Error from submit becomes a
    // 400 carrying its message.
    job = exports_->submit(c.session.account, st, from, to,
                           body.value(QStringLiteral("hora_na_imagem")).toBool(true),
                           body.value(QStringLiteral("manifesto")).toBool(true), c.address);
  } catch (const Error& e) {
    throw HttpError{400, e.message()};
  }
  // The answer is 201 because a new job was created.
  replyJson(c.res, 201, QJsonDocument(exportJson(job, *exports_)));
}

void WebService::exportList(Call& c) {
  QJsonArray out;
  for (const ExportJob& j : exports_->list())
    if (c.session.account.can(j.station, Role::Operator)) out.append(exportJson(j, *exports_));
  reply(c, out);
}

void WebService::exportGet(Call& c, bool file, bool manifest) {
  // The id comes from the route's first capture group.
  const qint64 id = QString::fromStdString(c.req.matches[1].str()).toLongLong();
  const auto job = exports_->find(id);
  // An account with no role at the job's station gets the same 404 as a missing job. One with a
  // role that fails the Operator check below gets 403.
  if (!job || !c.session.account.roleAt(job->station))
    throw HttpError{404, QStringLiteral("Exportação %1 não encontrada.").arg(id)};
  if (!c.session.account.can(job->station, Role::Operator))
    throw HttpError{403, QStringLiteral("Seu papel na estação %1 não permite baixar "
                                        "exportações.")
                             .arg(job->station)};
  // Without file, the answer is the job's JSON description, not its contents.
  if (!file) return reply(c, exportJson(*job, *exports_));
  // Only finished ("pronta") jobs can be downloaded; any other job gets 409 naming its current
  // state.
  if (job->state != QLatin1String("pronta"))
    throw HttpError{
        409, QStringLiteral("A exportação %1 ainda não está pronta (%2).").arg(id).arg(job->state)};
  const QString path = exports_->pathOf(*job, manifest);
  if (path.isEmpty())
    throw HttpError{404, manifest ? QStringLiteral("Esta exportação não tem manifesto.")
                                  : QStringLiteral("O arquivo da exportação não está mais na "
                                                   "pasta de exportações.")};
  // A shared_ptr is used because the provider runs after this method returns, and every copy of
  // the lambda shares the one open file.
  auto f = std::make_shared<QFile>(path);
  if (!f->open(QIODevice::ReadOnly))
    throw HttpError{500, QStringLiteral("Não foi possível ler o arquivo exportado.")};
  const QString name = QFileInfo(path).fileName();
  audit(c, QStringLiteral("download"),
        QStringLiteral("%1 (exportação %2, %3)").arg(name).arg(id).arg(job->station));
  c.res.set_header("Content-Disposition", ("attachment; filename=\"" + name + "\"").toStdString());
  c.res.set_header("Cache-Control", "no-store");
  // The total length comes from the file size. Each call seeks to offset and sends at most 256
  // KiB, so a 1 MiB file takes four calls.
  c.res.set_content_provider(
      size_t(f->size()), manifest ? "text/plain; charset=utf-8" : "video/x-ms-wmv",
      [f](size_t offset, size_t length, httplib::DataSink& sink) {
        if (!f->seek(qint64(offset))) return false;
        const QByteArray chunk = f->read(qint64(std::min<size_t>(length, 256 * 1024)));
        // An empty read or a failed write returns false, which ends the response.
        return !chunk.isEmpty() && sink.write(chunk.constData(), size_t(chunk.size()));
      });
}

void WebService::exportDelete(Call& c) {
  const qint64 id = QString::fromStdString(c.req.matches[1].str()).toLongLong();
  const auto job = exports_->find(id);
  if (!job || !c.session.account.roleAt(job->station))
    throw HttpError{404, QStringLiteral("Exportação %1 não encontrada.").arg(id)};
  // Deleting one's own export needs Operator; deleting someone else's needs Admin.
  const bool own = job->userId == c.session.account.id;
  if (!c.session.account.can(job->station, own ? Role::Operator : Role::Admin))
    throw HttpError{403, QStringLiteral("Seu papel na estação %1 não permite excluir esta "
                                        "exportação.")
                             .arg(job->station)};
  try {
    exports_->remove(id);
  } catch (const Error& e) {
    throw HttpError{409, e.message()};
  }
  audit(c, QStringLiteral("exportação excluída"),
        QStringLiteral("%1 (exportação %2, %3)").arg(job->file).arg(id).arg(job->station));
  reply(c, QJsonObject{{QStringLiteral("ok"), true}});
}

}  // namespace quorvi::web
