/*
 * Reads the web service's settings from [WEB] in the instance's system.ini, starting from
 * WebSettings' defaults. A bad value raises an Error that names the key. ownLiveUrl builds a local
 * live-stream address from the recorder's own channel profile.
 */
#include "web/settings.h"

#include <QFileInfo>

#include "core/channelprofile.h"
#include "core/error.h"
#include "core/inifile.h"

namespace quorvi::web {

namespace {

const QString kWeb = QStringLiteral("WEB");

// A missing key reads as the fallback. "0", "abc" or anything above max raises; max itself is
// allowed.
int positive(const IniFile& ini, const QString& key, int fallback, int max) {
  const QString text = ini.ReadString(kWeb, key, QString::number(fallback)).trimmed();
  bool ok = false;
  const int value = text.toInt(&ok);
  if (!ok || value < 1 || value > max)
    throw Error(
        QStringLiteral("[WEB] %1: \"%2\" não é um número de 1 a %3.").arg(key, text).arg(max));
  return value;
}

}  // namespace

WebSettings readWebSettings(const Places& places) {
  WebSettings s;
  s.places = places;
  const IniFile ini(places.settingsDir + QStringLiteral("system.ini"));
  s.store =
      CatalogStore::fromIni(ini, places.databasePath,
                            defaultStationName(places.ownFolder ? places.settingsDir : QString()));
  s.listenAddress = ini.ReadString(kWeb, QStringLiteral("endereco"), s.listenAddress).trimmed();
  s.port = positive(ini, QStringLiteral("porta"), s.port, 65535);
  // The folder holding the catalog file; the default exports folder and the operations log go
  // there.
  const QString dataDir = QFileInfo(places.databasePath).absolutePath() + u'/';
  s.exportsDir = ini.ReadString(kWeb, QStringLiteral("exportacoes"), {}).trimmed();
  if (s.exportsDir.isEmpty()) s.exportsDir = dataDir + QStringLiteral("exportacoes");
  s.exportsDir = QFileInfo(s.exportsDir).absoluteFilePath();
  // Exports joins file names directly onto this path, so it must end with '/'.
  if (!s.exportsDir.endsWith(u'/')) s.exportsDir += u'/';
  s.opsLogPath = dataDir + QStringLiteral("operacoes.log");
  const QString proxies = ini.ReadString(kWeb, QStringLiteral("proxy"), {}).trimmed();
  // The default proxy list is replaced only when the key holds something.
  if (!proxies.isEmpty()) {
    s.trustedProxies.clear();
    for (const QString& p : proxies.split(u',', Qt::SkipEmptyParts))
      s.trustedProxies << p.trimmed();
  }
  // Only the exact text "1" turns secure cookies on.
  s.secureCookies =
      ini.ReadString(kWeb, QStringLiteral("cookie_seguro"), QStringLiteral("0")).trimmed() ==
      QLatin1String("1");
  s.sessionIdleMinutes = positive(ini, QStringLiteral("sessao_minutos"), 30, 24 * 60);
  s.sessionMaxHours = positive(ini, QStringLiteral("sessao_horas"), 12, 24 * 30);
  s.maxStreams = positive(ini, QStringLiteral("max_videos"), 8, 64);
  for (int n = 1; n <= 64; ++n) {
    const QString entry = ini.ReadString(kWeb, QStringLiteral("ao_vivo_%1").arg(n), {}).trimmed();
    if (entry.isEmpty()) continue;
    const qsizetype space = entry.lastIndexOf(u' ');
    const QString url = entry.mid(space + 1);
    if (space <= 0 ||
        !(url.startsWith(QLatin1String("http://")) || url.startsWith(QLatin1String("https://"))))
      throw Error(
          QStringLiteral("[WEB] ao_vivo_%1: use \"<estação> http://servidor:porta/\".").arg(n));
    s.liveUrls.insert(entry.left(space).trimmed(), url);
  }
  return s;
}

QString ownLiveUrl(const QString& settingsDir) {
  const IniFile ini(settingsDir + QStringLiteral("system.ini"));
  const QString section =
      ini.ReadString(QStringLiteral("CANAL"), QStringLiteral("canal"), QStringLiteral("CANAL1"));
  const ChannelProfile p = readChannelProfile(ini, section, ProfileReader::Recorder, {});
  // Empty unless the channel streams and its port is 1 to 65535.
  if (p.streaming != 1) return {};
  bool ok = false;
  const int port = p.streamingPorta.toInt(&ok);
  if (!ok || port < 1 || port > 65535) return {};
  return QStringLiteral("http://127.0.0.1:%1/").arg(port);
}

}  // namespace quorvi::web
