/*
 * Checks a network source address as the operator typed it and turns it into a NetworkAddress: a
 * scheme, the URL FFmpeg opens, the options passed with it, and a text for messages. rtsp and
 * http(s) addresses are checked by QUrl and opened as typed. udp, rtp and srt addresses are split
 * by hand into source, host, port and query, since their host may be empty or a bracketed IPv6
 * address. Each refusal goes through refuse(). Query options given by the operator win over the
 * defaults, except the SRT mode and overrun_nonfatal, which are always set.
 */
#include "media/network/NetworkAddress.h"

#include <QUrl>
#include <QUrlQuery>

namespace quorvi::media {

namespace {

const QString kSchemes = QStringLiteral("udp://, rtp://, srt://, rtsp://, http:// ou https://");

// Every failure path uses this: the message is written only when the caller passed a place for it.
std::optional<NetworkAddress> refuse(QString* error, const QString& why) {
  if (error) *error = why;
  return std::nullopt;
}

}  // namespace

std::optional<NetworkAddress> NetworkAddress::parse(const QString& input, QString* error) {
  const QString text = input.trimmed();
  if (text.isEmpty()) return refuse(error, QStringLiteral("Endereço da fonte de rede vazio."));
  const qsizetype sep = text.indexOf(QLatin1String("://"));
  if (sep <= 0)
    return refuse(error,
                  QStringLiteral("Endereço \"%1\" sem protocolo; use %2.").arg(text, kSchemes));
  // The scheme is matched case-insensitively; http and https share Scheme::Http.
  const QString scheme = text.left(sep).toLower();
  NetworkAddress a;
  if (scheme == QLatin1String("udp"))
    a.scheme = Scheme::Udp;
  else if (scheme == QLatin1String("rtp"))
    a.scheme = Scheme::Rtp;
  else if (scheme == QLatin1String("srt"))
    a.scheme = Scheme::Srt;
  else if (scheme == QLatin1String("rtsp"))
    a.scheme = Scheme::Rtsp;
  else if (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
    a.scheme = Scheme::Http;
  else
    return refuse(error, QStringLiteral("Protocolo \"%1\" não suportado em \"%2\"; use %3.")
                             .arg(scheme, text, kSchemes));

  if (a.scheme == Scheme::Rtsp || a.scheme == Scheme::Http) {
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
      return refuse(error, QStringLiteral("Endereço \"%1\" sem servidor válido.").arg(text));
    // QUrl gives -1 when no port is written, which passes here; only an explicit 0 or a port above
    // 65535 is refused.
    if (url.port() == 0 || url.port() > 65535)
      return refuse(error, QStringLiteral("Porta inválida em \"%1\" (1 a 65535).").arg(text));
    a.url = text;
    // The password is taken out of the shown text only; the URL that is opened keeps it.
    a.shown = url.toString(QUrl::RemovePassword);
    if (a.scheme == Scheme::Rtsp) a.options.insert(QStringLiteral("rtsp_transport"), "tcp");
    // HLS is decided by the path alone, so a query after ".m3u8" does not hide it.
    a.hls = url.path().endsWith(QLatin1String(".m3u8"), Qt::CaseInsensitive);
    return a;
  }

  // udp, rtp, srt: [source@]host:port[?query]; the host may be empty (all local addresses).
  QString rest = text.mid(sep + 3);
  QString query;
  if (const qsizetype q = rest.indexOf(u'?'); q >= 0) {
    query = rest.mid(q + 1);
    rest = rest.left(q);
  }
  if (rest.endsWith(u'/')) rest.chop(1);
  QString source;
  if (const qsizetype at = rest.indexOf(u'@'); at >= 0) {
    source = rest.left(at);
    rest = rest.mid(at + 1);
  }
  // The last colon separates the port, so an IPv6 host keeps its own colons. Its brackets are
  // removed here and put back when the URL is rebuilt.
  const qsizetype colon = rest.lastIndexOf(u':');
  if (colon < 0) return refuse(error, QStringLiteral("Endereço \"%1\" sem porta.").arg(text));
  QString host = rest.left(colon);
  if (host.startsWith(u'[') && host.endsWith(u']')) host = host.mid(1, host.size() - 2);
  bool ok = false;
  const int port = rest.mid(colon + 1).toInt(&ok);
  if (!ok || port < 1 || port > 65535)
    return refuse(error, QStringLiteral("Porta inválida em \"%1\" (1 a 65535).").arg(text));
  // An empty host passes here. For UDP it means all local addresses; for SRT only a listener may
  // leave it out.
  if (host.contains(u'/') || host.contains(u' '))
    return refuse(error, QStringLiteral("Servidor inválido em \"%1\".").arg(text));
  QUrlQuery params(query);

  if (a.scheme == Scheme::Srt) {
    if (!source.isEmpty())
      return refuse(error, QStringLiteral("Endereço SRT \"%1\" não aceita origem (@).").arg(text));
    const QString mode = params.queryItemValue(QStringLiteral("mode")).toLower();
    if (!mode.isEmpty() && mode != QLatin1String("caller") && mode != QLatin1String("listener") &&
        mode != QLatin1String("rendezvous"))
      return refuse(
          error, QStringLiteral("Modo SRT \"%1\" desconhecido; use caller ou listener.").arg(mode));
    // rendezvous is accepted but leaves listener false; it is passed on to FFmpeg as given.
    a.listener = mode == QLatin1String("listener");
    if (host.isEmpty()) {
      if (!a.listener)
        return refuse(error, QStringLiteral("Endereço \"%1\" sem servidor.").arg(text));
      host = QStringLiteral("0.0.0.0");
    }
    const QString passphrase = params.queryItemValue(QStringLiteral("passphrase"));
    // A passphrase that is present but outside 10..79 characters is refused. Leaving it out sets
    // nothing.
    if (params.hasQueryItem(QStringLiteral("passphrase")) &&
        (passphrase.size() < 10 || passphrase.size() > 79))
      return refuse(error,
                    QStringLiteral("A senha SRT (passphrase) deve ter de 10 a 79 caracteres."));
    if (params.hasQueryItem(QStringLiteral("latency"))) {
      const QString ms = params.queryItemValue(QStringLiteral("latency"));
      const int latency = ms.toInt(&ok);
      if (!ok || latency < 0 || latency > 60000)
        return refuse(error, QStringLiteral("Latência SRT inválida: \"%1\" (milissegundos, de 0 a "
                                            "60000).")
                                 .arg(ms));
      // FFmpeg counts it in microseconds, the operator in milliseconds as SRT tools do.
      params.removeAllQueryItems(QStringLiteral("latency"));
      // For example, latency=120 becomes the option "120000".
      a.options.insert(QStringLiteral("latency"), QString::number(int64_t(latency) * 1000));
    }
    // Every other query item, the passphrase included, goes to FFmpeg as an option; the rebuilt
    // URL carries no query.
    for (const auto& [key, value] : params.queryItems(QUrl::FullyDecoded))
      a.options.insert(key, value);
    a.options.insert(QStringLiteral("mode"), mode.isEmpty() ? QStringLiteral("caller") : mode);
    a.url = QStringLiteral("srt://%1:%2")
                .arg(host.contains(u':') ? u'[' + host + u']' : host)
                .arg(port);
    // The shown text is built from the original query with only the passphrase masked, so a
    // latency shows in milliseconds as it was typed.
    QUrlQuery shown(query);
    if (shown.hasQueryItem(QStringLiteral("passphrase"))) {
      shown.removeAllQueryItems(QStringLiteral("passphrase"));
      shown.addQueryItem(QStringLiteral("passphrase"), QStringLiteral("***"));
    }
    a.shown = QStringLiteral("srt://%1:%2").arg(host).arg(port) +
              (shown.isEmpty() ? QString() : u'?' + shown.toString());
    return a;
  }

  // UDP and RTP: a source-specific multicast names its sender before the '@'.
  if (!source.isEmpty()) params.addQueryItem(QStringLiteral("sources"), source);
  for (const auto& [key, value] : params.queryItems(QUrl::FullyDecoded))
    a.options.insert(key, value);
  // Several recorders may take the same multicast group on one machine.
  if (!a.options.contains(QStringLiteral("reuse"))) a.options.insert(QStringLiteral("reuse"), "1");
  // A few seconds of the stream kept while the reader is busy; the kernel's buffer as large
  // as it lets us.
  if (!a.options.contains(QStringLiteral("fifo_size")))
    a.options.insert(QStringLiteral("fifo_size"), QString::number(8 * 1024 * 1024 / 188));
  if (!a.options.contains(QStringLiteral("buffer_size")))
    a.options.insert(QStringLiteral("buffer_size"), QString::number(8 * 1024 * 1024));
  a.options.insert(QStringLiteral("overrun_nonfatal"), QStringLiteral("1"));
  const QString hostPart = host.contains(u':') ? u'[' + host + u']' : host;
  // RTP is also opened as plain UDP; its header is stripped later, before the demuxer sees the
  // bytes.
  a.url = QStringLiteral("udp://%1:%2").arg(hostPart).arg(port);
  // Shown as typed, after trimming.
  a.shown = text;
  return a;
}

}  // namespace quorvi::media
