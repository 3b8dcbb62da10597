#pragma once

#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include "core/catalogstore.h"
#include "media/recovery/SegmentLock.h"
#include "media/recovery/SegmentRepair.h"

namespace quorvi::media {

// A segment file the catalog does not know, found at start and made whole where it can be.
struct RecoveredSegment {
  QString path;
  SegmentRepair repair;
  // Its first and last picture on the wall clock: the file was created when its first picture
  // was written, and holds repair.duration_us from there.
  QDateTime inicio, fim;
};

// The segment files (qrv*.asf / qrv*.avi) in the newest two day folders under each recording
// root that are not in `known` and that no running recording holds open. Only those two can hold
// a file left open: nothing has recorded since the program last ended.
QStringList unknownSegments(const QStringList& roots, const QSet<QString>& known);

// Makes one such file whole (see repairSegment) and measures it. Blocks: off the GUI thread.
RecoveredSegment recoverSegment(const QString& path);

// Recovery at start, all of it off the GUI thread: the unknown files under the roots (known:
// the catalog's clip and ledger rows of those days, read on a connection of its own, and the
// rows still waiting in the journal), each made whole. A file any clip or ledger row names is left
// as it is, even one reported unfinished; one changed since it was cataloged is the integrity
// check's to report. An unreadable catalog recovers nothing (a file might be cataloged twice) and
// says why in *error.
QList<RecoveredSegment> recoverUnknownSegments(const QStringList& roots,
                                               const QString& databasePath,
                                               const QSet<QString>& waiting, QString* error);
// On a shared catalog, only this store's station's rows count as known.
QList<RecoveredSegment> recoverUnknownSegments(const QStringList& roots, const CatalogStore& store,
                                               const QSet<QString>& waiting, QString* error);

}  // namespace quorvi::media
