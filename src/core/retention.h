#pragma once

#include <QDate>
#include <QList>
#include <QStringList>
#include <functional>

#include "core/dataset.h"

namespace quorvi {

class OperationsLog;

// Clips dated before this day go: today minus the number of days to keep.
inline QDate retentionCutoff(const QDate& today, int days) { return today.addDays(-days); }

struct ClipDeletion {
  int deleted = 0;       // rows removed (their file deleted or already gone)
  int held = 0;          // rows passed over because they are on hold
  QStringList failures;  // "<file>: <reason>" for files that stayed; their rows stay too
};

// The file of a clip that goes: "" when it is gone (or was already), else why it stays. The
// last recording of a day folder takes the sound's peak files kept beside it along, and those
// of the next day's folder when that holds nothing else (peaks past midnight).
QString removeClipFile(const QString& path);

// Peak files (the proof-of-airing matcher's, "<canal>.picos") kept in a day folder.
inline constexpr char kPeakFileSuffix[] = ".picos";
// Removes a folder's peak files when nothing else is left in it (true then); the folder stays.
bool removeLonePeakFiles(const QString& folder);

// What a deletion run does with the dataset's current row.
enum class ClipChoice { Delete, Hold, Skip, Stop };
using ClipChooser = std::function<ClipChoice(const Dataset& clips)>;

// Deletes every visible row of the dataset and its segment file, the file first. A missing
// file lets the row go; a file that cannot be deleted (or is not a regular file) keeps its
// row, so the next run tries again and no disk space leaks unseen. choose (when set) picks per
// row: a held or skipped row is passed over untouched, Stop ends the run there. Each clip that
// goes is written to the operations log (when given) with its file and who or which rule
// deleted it.
ClipDeletion deleteVisibleClips(Dataset& clips, const ClipChooser& choose = {},
                                OperationsLog* log = nullptr, const QString& deletedBy = {});

// A clip row as the rules read it from the catalog.
struct CatalogClip {
  qint64 id = 0;
  QDate day;  // its data
  QString arquivo;
};

// The clips of the catalog on that connection, oldest first (by day, then row); only station's
// rows when it is given (a server catalog); dated before `before` when it is valid; at most
// `limit` of them (-1: all). Store errors raise Error.
QList<CatalogClip> readCatalogClips(const QString& connection, const QString& station,
                                    const QDate& before = {}, int limit = -1);

// Deletes those clips as deleteVisibleClips does (the file first; a file that stays keeps its
// row; choose may hold, skip or stop), by row id, and only station's rows when it is given.
// gone receives the ids of the rows deleted.
using CatalogClipChooser = std::function<ClipChoice(const CatalogClip& clip)>;
ClipDeletion deleteCatalogClips(const QString& connection, const QString& station,
                                const QList<CatalogClip>& clips,
                                const CatalogClipChooser& choose = {}, OperationsLog* log = nullptr,
                                const QString& deletedBy = {}, QList<qint64>* gone = nullptr);

// One message for the files that could not be deleted, or "" when there were none.
QString deletionFailureMessage(const ClipDeletion& result);

// The free-space rule's floor: key livre_minimo of section [RETENCAO], "20GB", "500MB", "10%";
// absent, empty or zero is off. 1 GB is 10^9 bytes, as disks are sold.
struct FreeSpaceFloor {
  enum class Unit { Off, Bytes, Percent };
  Unit unit = Unit::Off;
  qint64 bytes = 0;    // Unit::Bytes
  double percent = 0;  // Unit::Percent, above 0 and below 100
  bool isOff() const { return unit == Unit::Off; }
  // The floor on a volume of that size; 0 when off or the size is unknown.
  qint64 bytesOn(qint64 volumeBytes) const;
  QString text() const;  // the setting's form, "" when off
};

// Raises Error with a message for the operator when the text is none of the forms.
FreeSpaceFloor parseFreeSpaceFloor(const QString& text);

// A cataloged clip as the free-space rule sees it, oldest first.
struct RetentionClip {
  qint64 id = 0;
  qint64 bytes = 0;    // what deleting its file frees on the recording volume (0: nothing)
  bool held = false;   // on hold: never deleted
  bool inUse = false;  // still being written
};

struct FreeSpacePlan {
  QList<qint64> ids;         // to delete, oldest first
  bool unreachable = false;  // even all of them leave the volume under the floor
};

// Which clips to delete, oldest first, so that at least floorBytes are free again. Held clips,
// clips being written and clips that free nothing stay.
FreeSpacePlan planFreeSpace(qint64 freeBytes, qint64 floorBytes,
                            const QList<RetentionClip>& oldestFirst);

}  // namespace quorvi
