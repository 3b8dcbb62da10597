#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <functional>

namespace quorvi {

// A segment an export was cut from, with the hash the ledger took when it closed.
struct ManifestSource {
  QString path;
  QString sha256;  // hex; empty when the ledger has none
};

// What an export's manifest says besides the hashes.
struct ManifestInfo {
  QString channel;
  QDateTime from, to;  // the exported range on the wall clock
};

// Writes `<exportPath>.sha256` beside the export: the export's SHA-256 in the form `sha256sum -c`
// checks, then the range, the channel and each source's ledger hash as comment lines. An empty
// string, or the reason in Portuguese.
QString writeManifest(const QString& exportPath, const ManifestInfo& info,
                      const QList<ManifestSource>& sources);

struct ManifestCheck {
  bool ok = false;
  QString message;  // Portuguese, for the operator
  bool cancelled = false;
};

// Told how many bytes of how many were hashed; returning false stops the check.
using HashProgress = std::function<bool(qint64 done, qint64 total)>;

// Checks a file against its manifest; path may name the file or its `.sha256`. Both must be
// regular files in that folder: a symbolic link, a device, a FIFO or a folder is refused without
// being read, and the message says what it is.
ManifestCheck verifyManifest(const QString& path, const HashProgress& progress = {});

// The SHA-256 of a regular file (a link is followed) in hex; empty when it cannot be read or is
// no regular file: a device or a FIFO is never read, so never waited on.
QString fileSha256(const QString& path);

}  // namespace quorvi
