/*
 * Writes and reads the append-only peak files described in the header. PeakWriter gathers a
 * stream's peaks in pending_ and cuts them into records of recordFrames_ frames counted from
 * start_; writeRecord encodes each one with encodePeakRecord and appends it to the channel's file
 * in the day folder. readPeakFile walks a file record by record, checking the magic, the count
 * bound, the length and the trailing FNV-1a sum, and it resumes at the next magic after any
 * damage. The writer keeps one QFile open and reopens it whenever the computed path changes, for
 * example when a record's first frame falls on a new day.
 */
#include "airing/peakstore.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QtEndian>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "core/filemodes.h"

namespace quorvi::airing {

namespace {

constexpr uint32_t kMagic = 0x314b5051;  // "QPK1"
// The header holds the magic, peak count, wall clock and frames covered, 20 bytes in all. A record
// with n peaks therefore takes 20 + 4n bytes plus 4 for the checksum: 100 peaks take 424 bytes.
constexpr int kHeaderBytes = 4 + 4 + 8 + 4;
constexpr int kPeakBytes = 4;
// A record larger than this is damage, not peaks (5 s hold a few hundred).
constexpr uint32_t kMaxPeaks = 1u << 20;

// This is 32-bit FNV-1a with its standard offset basis and prime. It covers every byte of a record
// before the checksum, so any changed or missing byte in the header or the peaks gives a different
// sum.
uint32_t fnv1a(const char* data, qsizetype n) {
  uint32_t h = 2166136261u;
  for (qsizetype i = 0; i < n; ++i) {
    h ^= uint8_t(data[i]);
    h *= 16777619u;
  }
  return h;
}

// Writes in little-endian order whatever the host's byte order, so a file reads the same on any
// host.
template <typename T>
void put(QByteArray& out, T value) {
  char b[sizeof(T)];
  qToLittleEndian(value, b);
  out.append(b, sizeof(T));
}

// Reads an unaligned little-endian value; readPeakFile checks the bounds before each call.
template <typename T>
T get(const char* p) {
  return qFromLittleEndian<T>(p);
}

}  // namespace

// Keeps letters, digits, '-' and '_' and turns every other character into '_'. For example, " FM
// 1/2 " trims to "FM 1/2" and becomes "FM_1_2" plus the suffix, so '/' never reaches the path. A
// blank name becomes "canal".
QString peakFileName(const QString& canal) {
  QString name = canal.trimmed();
  for (QChar& ch : name)
    if (!ch.isLetterOrNumber() && ch != u'-' && ch != u'_') ch = u'_';
  if (name.isEmpty()) name = QStringLiteral("canal");
  return name + QLatin1String(kPeakFileSuffix);
}

QString peakDayFolder(const QString& root, int64_t wallUs) {
  // Microseconds are divided down to milliseconds and the date is taken in local time. A record is
  // filed under the day of its frame 0, even when it runs past midnight.
  const QDate d = QDateTime::fromMSecsSinceEpoch(wallUs / 1000).date();
  return QDir::cleanPath(root + u'/' + d.toString(QStringLiteral("yyyy/MM/dd")));
}

QString nextDayFolder(const QString& dayFolder) {
  // The last three path parts are read as year, month and day, so at least a root plus three parts
  // are needed. Adding one day carries over month and year ends.
  const QStringList parts = QDir::cleanPath(dayFolder).split(u'/');
  if (parts.size() < 4) return {};
  const QDate d(parts[parts.size() - 3].toInt(), parts[parts.size() - 2].toInt(),
                parts.back().toInt());
  // Rejects impossible dates, and years not written with exactly four digits.
  if (!d.isValid() || parts[parts.size() - 3].size() != 4) return {};
  const QStringList root = parts.mid(0, parts.size() - 3);
  return root.join(u'/') + u'/' + d.addDays(1).toString(QStringLiteral("yyyy/MM/dd"));
}

QByteArray encodePeakRecord(const PeakRecord& r) {
  QByteArray out;
  out.reserve(kHeaderBytes + int(r.peaks.size()) * kPeakBytes + 4);
  put<uint32_t>(out, kMagic);
  put<uint32_t>(out, uint32_t(r.peaks.size()));
  put<int64_t>(out, r.wallUs);
  put<uint32_t>(out, uint32_t(r.frames));
  for (const Peak& p : r.peaks) {
    // The clamp keeps the narrowing cast defined for any record passed in; writeRecord has already
    // dropped peaks outside the i16 range.
    put<int16_t>(out, int16_t(std::clamp<int32_t>(p.frame, INT16_MIN, INT16_MAX)));
    put<uint16_t>(out, binTo64(p.bin));
  }
  // The checksum covers the header and the peaks appended so far, the same size - 4 bytes that
  // readPeakFile recomputes.
  put<uint32_t>(out, fnv1a(out.constData(), out.size()));
  return out;
}

bool readPeakFile(const QString& path, std::vector<PeakRecord>* records, QString* error) {
  QFile file(path);
  // A missing file counts as success with nothing added. records is appended to and never cleared.
  if (!file.exists()) return true;
  if (!file.open(QIODevice::ReadOnly)) {
    *error = QStringLiteral("%1: %2").arg(path, file.errorString());
    return false;
  }
  const QByteArray data = file.readAll();
  const char* p = data.constData();
  qsizetype at = 0;
  char magic[4];
  // The magic as its bytes lie in the file, used to search for the next record start after damage.
  qToLittleEndian(kMagic, magic);
  const QByteArrayView marker(magic, 4);
  // Reading the count needs at least a header and a checksum; a tail shorter than 24 bytes is left
  // unread.
  while (data.size() - at >= kHeaderBytes + 4) {
    const uint32_t n = get<uint32_t>(p + at + 4);
    // n = 3 gives 20 + 12 + 4 = 36 bytes. The arithmetic is done in qsizetype, so even a damaged
    // 32-bit count cannot overflow here.
    const qsizetype size = kHeaderBytes + qsizetype(n) * kPeakBytes + 4;
    // Any failed check is treated as damage at this position. The checks short-circuit, so the
    // checksum is computed only once the count is bounded and the whole record lies inside the
    // data.
    if (get<uint32_t>(p + at) != kMagic || n > kMaxPeaks || data.size() - at < size ||
        get<uint32_t>(p + at + size - 4) != fnv1a(p + at, size - 4)) {
      // Torn by a crash: the station appends after it when it runs again.
      at = data.indexOf(marker, at + 1);
      // With no further magic, the rest of the file is ignored and the records already read are
      // still returned as success.
      if (at < 0) break;
      continue;
    }
    PeakRecord r;
    r.wallUs = get<int64_t>(p + at + 8);
    r.frames = int32_t(get<uint32_t>(p + at + 16));
    r.peaks.resize(n);
    const char* q = p + at + kHeaderBytes;
    for (uint32_t i = 0; i < n; ++i, q += kPeakBytes)
      r.peaks[i] = {get<int16_t>(q), binFrom64(get<uint16_t>(q + 2))};
    records->push_back(std::move(r));
    // Steps past the checksum to where the next record starts.
    at += size;
  }
  return true;
}

// Setting the same root and channel again changes nothing, not even the frame position. The open
// file is always closed when the target changes, so the next write opens the new path.
void PeakWriter::setTarget(const QString& root, const QString& canal, int64_t framesDone,
                           const WallOf& wallOf) {
  if (root == root_ && canal == canal_) return;
  // Coming from no target, whatever add gathered while inactive is discarded and counting restarts
  // at framesDone.
  if (root_.isEmpty()) {
    pending_.clear();
    start_ = done_ = framesDone;
  } else if (done_ > start_) {
    writeRecord(done_, wallOf);
  }
  file_.reset();
  root_ = root;
  canal_ = canal;
}

// Peaks are taken without a frame check; writeRecord later keeps only those within i16 of start_.
// Once recordFrames_ frames have passed, the record is cut at done_: with start_ 0 and done_ 160,
// a record of 160 frames is written and the next one starts at 160.
void PeakWriter::add(const std::vector<Peak>& peaks, int64_t framesDone, const WallOf& wallOf) {
  pending_.insert(pending_.end(), peaks.begin(), peaks.end());
  done_ = framesDone;
  if (done_ - start_ >= recordFrames_) writeRecord(done_, wallOf);
}

void PeakWriter::endStream(int64_t framesDone, const WallOf& wallOf) {
  // max keeps done_ from moving backward. Leftover peaks with no frames are cleared by writeRecord
  // without being written. Both counters then restart at 0 for a new stream.
  done_ = std::max(done_, framesDone);
  if (done_ > start_ || !pending_.empty()) writeRecord(done_, wallOf);
  start_ = done_ = 0;
}

// start_ advances to upTo and pending_ is cleared before any check. The bookkeeping therefore
// moves on even when nothing is kept (no root, no frames) or when the write fails.
void PeakWriter::writeRecord(int64_t upTo, const WallOf& wallOf) {
  PeakRecord r;
  r.frames = int32_t(upTo - start_);
  r.peaks.reserve(pending_.size());
  for (const Peak& p : pending_) {
    const int64_t f = p.frame - start_;
    if (f >= INT16_MIN && f <= INT16_MAX) r.peaks.push_back({int32_t(f), p.bin});
  }
  pending_.clear();
  const int64_t from = start_;
  start_ = upTo;
  if (root_.isEmpty() || r.frames <= 0) return;
  // The wall clock of the record's first frame also chooses its day folder.
  r.wallUs = wallOf(from);
  const QString folder = peakDayFolder(root_, r.wallUs);
  const QString path = folder + u'/' + peakFileName(canal_);
  // Reopens when no file is open or when the day or channel gives a different path.
  if (!file_ || file_->fileName() != path) {
    file_.reset();
    makeFolders(folder);  // the recorder's modes, as for its own folders and files
    const int fd = openFile(path, O_WRONLY | O_APPEND | O_CREAT);
    // errno is saved at once, before constructing the QFile can overwrite it.
    const int openError = errno;
    auto f = std::make_unique<QFile>(path);
    // With AutoCloseHandle, the QFile closes the descriptor after a successful open. After a
    // failed open, the descriptor is closed here.
    if (fd < 0 || !f->open(fd, QIODevice::WriteOnly | QIODevice::Append, QFile::AutoCloseHandle)) {
      problem_ = QStringLiteral("%1: %2").arg(
          path, fd < 0 ? QString::fromLocal8Bit(strerror(openError)) : f->errorString());
      if (fd >= 0) ::close(fd);
      ++failures_;
      return;
    }
    file_ = std::move(f);
  }
  const QByteArray bytes = encodePeakRecord(r);
  // A short write or a failed flush counts as a failure and drops the file, so the next record
  // reopens it. This record's peaks are not kept.
  if (file_->write(bytes) != bytes.size() || !file_->flush()) {
    problem_ = QStringLiteral("%1: %2").arg(path, file_->errorString());
    ++failures_;
    file_.reset();  // opened again for the next record
    return;
  }
  // Each successful write clears problem_, so it reports only a failure that has not been followed
  // by a success.
  problem_.clear();
}

}  // namespace quorvi::airing
