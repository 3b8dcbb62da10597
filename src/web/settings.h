#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

#include "core/catalogstore.h"
#include "core/places.h"

namespace quorvi::web {

// What the web service reads at start: the places of the folder it serves (as the recorder of
// that folder has them), the catalog, and section [WEB] of its system.ini:
//   endereco        address to listen on (default 127.0.0.1: behind a proxy on the same machine)
//   porta           port (default 8090; --porta overrides)
//   exportacoes     folder of the exports made from the browser (default: exportacoes/ beside
//                   data.db)
//   proxy           addresses whose X-Real-IP and X-Forwarded-Proto are believed (default
//                   127.0.0.1 and ::1), separated by commas
//   cookie_seguro   1: session cookies always Secure (they are whenever the proxy says https)
//   sessao_minutos  a session ends after this long unused (default 30)
//   sessao_horas    and this long after the login in any case (default 12)
//   max_videos      pictures streamed at once, live included (default 8)
//   ao_vivo_N       (N = 1, 2, ...) "<station> <address>" of another recorder's direct stream
struct WebSettings {
  Places places;
  CatalogStore store;
  QString listenAddress = QStringLiteral("127.0.0.1");
  int port = 8090;
  QString exportsDir;  // ends with '/'
  QString opsLogPath;
  QStringList trustedProxies{QStringLiteral("127.0.0.1"), QStringLiteral("::1")};
  bool secureCookies = false;
  int sessionIdleMinutes = 30;
  int sessionMaxHours = 12;
  int maxStreams = 8;
  QMap<QString, QString> liveUrls;  // station -> http://host:port/
};

// Reads the settings of the folder; raises Error in Portuguese for a value that makes no sense.
WebSettings readWebSettings(const Places& places);

// The own recorder's direct stream, when its current channel profile serves one
// (http://127.0.0.1:<streaming_porta>/); empty otherwise.
QString ownLiveUrl(const QString& settingsDir);

}  // namespace quorvi::web
