#pragma once

#include <QDate>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include "core/catalogstore.h"
#include "media/recovery/StartupRecovery.h"

namespace quorvi {

// A segment file the last run left open, found at start and made whole where it can be.
struct LeftOpenFile {
  media::RecoveredSegment segment;
  // Its repair failed at an earlier start (its ledger row says "parcial" and no clip row names
  // it): a repair that works now catalogs it under a key of its own.
  bool triedBefore = false;
};

// The day folders root/yyyy/mm/dd to look in: every one dated on or after the day before
// `from` (a folder dated ahead of the clock included, whatever its name), or, with no `from`
// (nothing cataloged yet), the newest two that hold a segment file.
QStringList leftOpenDays(const QString& root, const QDate& from);

// Recovery at start, off the station's thread: the segment files of leftOpenDays after the
// station's last cataloged clip that the catalog does not know, those whose repair failed at an
// earlier start (tried again while the file is there), each made whole; a cataloged file is never
// rewritten. An unreadable catalog recovers nothing (a file might be cataloged twice) and
// says why in *error.
// today bounds the last cataloged day: rows dated ahead (a clock once set ahead) hide nothing.
QList<LeftOpenFile> recoverLeftOpen(const QStringList& roots, const CatalogStore& store,
                                    const QSet<QString>& waiting, const QDate& today,
                                    QString* error);

}  // namespace quorvi
