#include "core/manifest.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>

namespace quorvi {

namespace {

const QString kSuffix = QStringLiteral(".sha256");

QString isoTime(const QDateTime& t) {
  return t.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
}

}  // namespace

QString fileSha256(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  QCryptographicHash hash(QCryptographicHash::Sha256);
  if (!hash.addData(&file)) return {};
  return QString::fromLatin1(hash.result().toHex());
}

QString writeManifest(const QString& exportPath, const ManifestInfo& info,
                      const QList<ManifestSource>& sources) {
  const QString hash = fileSha256(exportPath);
  if (hash.isEmpty())
    return QStringLiteral("Não foi possível ler %1 para o manifesto.")
        .arg(QDir::toNativeSeparators(exportPath));
  QString text = QStringLiteral("# Quorvi: manifesto de exportação\n");
  if (!info.channel.isEmpty()) text += QStringLiteral("# canal: %1\n").arg(info.channel);
  if (info.from.isValid() && info.to.isValid())
    text += QStringLiteral("# intervalo: %1 %2\n").arg(isoTime(info.from), isoTime(info.to));
  // Relative, so the pair can be moved together and checked with sha256sum -c.
  text += QStringLiteral("%1  %2\n").arg(hash, QFileInfo(exportPath).fileName());
  for (const ManifestSource& s : sources)
    text += QStringLiteral("# origem: %1  %2\n")
                .arg(s.sha256.isEmpty() ? QStringLiteral("-") : s.sha256, s.path);
  QSaveFile out(exportPath + kSuffix);
  if (!out.open(QIODevice::WriteOnly) || out.write(text.toUtf8()) < 0 || !out.commit())
    return QStringLiteral("Não foi possível gravar o manifesto %1.")
        .arg(QDir::toNativeSeparators(exportPath + kSuffix));
  return {};
}

ManifestCheck verifyManifest(const QString& path) {
  const QString manifestPath = path.endsWith(kSuffix) ? path : path + kSuffix;
  const QString target = manifestPath.chopped(kSuffix.size());
  QFile manifest(manifestPath);
  if (!manifest.open(QIODevice::ReadOnly))
    return {
        false,
        QStringLiteral("Manifesto %1 não encontrado.").arg(QDir::toNativeSeparators(manifestPath))};
  static const QRegularExpression line(QStringLiteral("^([0-9a-f]{64})  (.+)$"));
  QString expected;
  for (const QByteArray& raw : manifest.readAll().split('\n')) {
    const QString text = QString::fromUtf8(raw);
    if (text.startsWith(u'#')) continue;
    const auto m = line.match(text);
    if (m.hasMatch() && m.captured(2) == QFileInfo(target).fileName()) expected = m.captured(1);
  }
  if (expected.isEmpty())
    return {false, QStringLiteral("O manifesto %1 não traz o hash de %2.")
                       .arg(QDir::toNativeSeparators(manifestPath), QFileInfo(target).fileName())};
  const QString actual = fileSha256(target);
  if (actual.isEmpty())
    return {false,
            QStringLiteral("Não foi possível ler %1.").arg(QDir::toNativeSeparators(target))};
  if (actual != expected)
    return {false, QStringLiteral("%1 NÃO confere com o manifesto: o arquivo foi alterado.")
                       .arg(QDir::toNativeSeparators(target))};
  return {true,
          QStringLiteral("%1 confere com o manifesto.").arg(QDir::toNativeSeparators(target))};
}

}  // namespace quorvi
