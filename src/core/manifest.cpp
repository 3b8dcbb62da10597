#include "core/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <cerrno>
#include <cstring>

#include "core/filemodes.h"
#include "core/uniquefd.h"

namespace quorvi {

namespace {

const QString kSuffix = QStringLiteral(".sha256");

// A real manifest is a few lines per source file; more than this is not one.
constexpr qint64 kMaxManifestBytes = 16 << 20;

QString isoTime(const QDateTime& t) {
  return t.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
}

QString shown(const QString& path) { return QDir::toNativeSeparators(path); }

// What a path that is no regular file is, for the operator.
QString kindText(mode_t mode) {
  if (S_ISDIR(mode)) return QStringLiteral("é uma pasta");
  if (S_ISCHR(mode) || S_ISBLK(mode)) return QStringLiteral("é um dispositivo");
  if (S_ISFIFO(mode)) return QStringLiteral("é um FIFO (pipe nomeado)");
  if (S_ISSOCK(mode)) return QStringLiteral("é um socket");
  return QStringLiteral("não é um arquivo comum");
}

// Opens a regular file to read. Without followLinks a symbolic link is refused as such. A FIFO is
// opened without waiting for a writer and a device is never read: both are refused after a look
// at what was opened. On refusal, *why says what the path is (Portuguese).
UniqueFd openRegular(const QString& path, bool followLinks, QString* why) {
  const QByteArray name = QFile::encodeName(path);
  UniqueFd fd(
      ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW)));
  if (!fd.valid()) {
    const int err = errno;
    struct stat st {};
    if (!followLinks && ::lstat(name.constData(), &st) == 0 && S_ISLNK(st.st_mode)) {
      const QString to = QFile::symLinkTarget(path);
      *why = QStringLiteral("é um link simbólico (aponta para %1)").arg(shown(to));
    } else {
      *why = QString::fromLocal8Bit(std::strerror(err));
    }
    return {};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    *why = QString::fromLocal8Bit(std::strerror(errno));
    return {};
  }
  if (!S_ISREG(st.st_mode)) {
    *why = kindText(st.st_mode);
    return {};
  }
  return fd;
}

// Empty when the file cannot be read; *cancelled when progress said stop.
QString sha256Of(int fd, const HashProgress& progress = {}, bool* cancelled = nullptr) {
  QFile file;
  if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) return {};
  QCryptographicHash hash(QCryptographicHash::Sha256);
  if (!progress)
    return hash.addData(&file) ? QString::fromLatin1(hash.result().toHex()) : QString();
  const qint64 total = file.size();
  QByteArray chunk(4 << 20, Qt::Uninitialized);
  qint64 done = 0;
  for (;;) {
    const qint64 n = file.read(chunk.data(), chunk.size());
    if (n < 0) return {};
    if (n == 0) break;
    hash.addData(QByteArrayView(chunk.constData(), n));
    done += n;
    if (!progress(done, total)) {
      if (cancelled) *cancelled = true;
      return {};
    }
  }
  return QString::fromLatin1(hash.result().toHex());
}

}  // namespace

QString fileSha256(const QString& path) {
  QString why;
  const UniqueFd fd = openRegular(path, true, &why);
  return fd.valid() ? sha256Of(fd.get()) : QString();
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
  if (!out.open(QIODevice::WriteOnly) || !setFileMode(out) || out.write(text.toUtf8()) < 0 ||
      !out.commit())
    return QStringLiteral("Não foi possível gravar o manifesto %1.")
        .arg(QDir::toNativeSeparators(exportPath + kSuffix));
  return {};
}

ManifestCheck verifyManifest(const QString& path, const HashProgress& progress) {
  const QString manifestPath = path.endsWith(kSuffix) ? path : path + kSuffix;
  const QString target = manifestPath.chopped(kSuffix.size());
  const QString name = QFileInfo(target).fileName();
  // Only regular files of the manifest's own folder are read: a link could make anything,
  // anywhere, pass for the export, and a device or a FIFO could hold the check up for good.
  const QString onlyRegular =
      QStringLiteral(" Só arquivos comuns da pasta do manifesto são verificados.");
  QString why;
  const UniqueFd manifestFd = openRegular(manifestPath, false, &why);
  if (!manifestFd.valid()) {
    if (!QFileInfo(manifestPath).isSymLink() && !QFileInfo::exists(manifestPath))
      return {false, QStringLiteral("Manifesto %1 não encontrado.").arg(shown(manifestPath))};
    return {false, QStringLiteral("O manifesto %1 não foi lido: %2.%3")
                       .arg(shown(manifestPath), why, onlyRegular)};
  }
  QFile manifest;
  if (!manifest.open(manifestFd.get(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle))
    return {false, QStringLiteral("Manifesto %1 não encontrado.").arg(shown(manifestPath))};
  const QByteArray text = manifest.read(kMaxManifestBytes + 1);
  if (text.size() > kMaxManifestBytes)
    return {false, QStringLiteral("O manifesto %1 não foi lido: grande demais para um manifesto.")
                       .arg(shown(manifestPath))};
  static const QRegularExpression line(QStringLiteral("^([0-9a-f]{64})  (.+)$"));
  QString expected;
  for (const QByteArray& raw : text.split('\n')) {
    const QString entry = QString::fromUtf8(raw);
    if (entry.startsWith(u'#')) continue;
    const auto m = line.match(entry);
    if (m.hasMatch() && m.captured(2) == name) expected = m.captured(1);
  }
  if (expected.isEmpty())
    return {false,
            QStringLiteral("O manifesto %1 não traz o hash de %2.").arg(shown(manifestPath), name)};
  const UniqueFd targetFd = openRegular(target, false, &why);
  if (!targetFd.valid()) {
    if (!QFileInfo(target).isSymLink() && !QFileInfo::exists(target))
      return {false, QStringLiteral("Não foi possível ler %1.").arg(shown(target))};
    return {false,
            QStringLiteral("%1 não foi verificado: %2.%3").arg(shown(target), why, onlyRegular)};
  }
  bool cancelled = false;
  const QString actual = sha256Of(targetFd.get(), progress, &cancelled);
  if (cancelled)
    return {false,
            QStringLiteral("Verificação de %1 cancelada: nada foi concluído sobre o arquivo.")
                .arg(shown(target)),
            true};
  if (actual.isEmpty())
    return {false, QStringLiteral("Não foi possível ler %1.").arg(shown(target))};
  if (actual != expected)
    return {false, QStringLiteral("%1 NÃO confere com o manifesto: o arquivo foi alterado.")
                       .arg(shown(target))};
  return {true, QStringLiteral("%1 confere com o manifesto.").arg(shown(target))};
}

}  // namespace quorvi
