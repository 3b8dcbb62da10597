#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QThread>
#include <QVector>
#include <functional>
#include <memory>

#include "core/catalogstore.h"

namespace quorvi {
class CatalogWriter;
}

// What the web tests need around the service: real recordings of the test device, cataloged
// the way a recorder catalogs them, and pictures compared by their brightness pattern.
namespace webkit {

// The archive's tests record now and ask for today's files: a run that could straddle midnight
// waits it out first.
inline void waitOutMidnight(int withinSeconds = 180) {
  const QDateTime now = QDateTime::currentDateTime();
  const qint64 left = now.msecsTo(QDateTime(now.date().addDays(1), QTime(0, 0)));
  if (left < withinSeconds * 1000LL) QThread::msleep(static_cast<unsigned long>(left + 2000));
}

struct RecordedFile {
  QString path;
  QDateTime inicio, fim;  // first picture, end of the last, as the engine measured them
  qint64 frames = 0;
};

// The real engine on the test device, 3-second files, every closed file written to the catalog
// through the real CatalogWriter: its clip row and its ledger row (hash taken by the writer).
class Recorder {
 public:
  // What the files are like: 320x240 at 128 kbit/s in 3-second files unless told otherwise.
  struct Format {
    int width = 320, height = 240;
    int videoBitRate = 128000;
    int segmentSec = 3;
  };

  Recorder(QString dir, const quorvi::CatalogStore& store, QString descritor);
  ~Recorder();
  void setFormat(const Format& format) { format_ = format; }

  // Records for ms. With streamPort > 0 the recording is also served as the direct live stream
  // on that port; `during` runs once the recording has run a second (events keep flowing).
  bool record(int ms, int streamPort, const std::function<void()>& during, QString* error);
  void gap(const QDateTime& from, const QDateTime& to, const QString& causa);
  void alarm(const QString& tipo, const QDateTime& from, const QDateTime& to, double valor);
  // Every row handed over is in the catalog (the writer is closed); false with *error.
  bool finish(QString* error);

  QList<RecordedFile> files;
  // The last recording's counts: pictures captured, written, and dropped (lost).
  qint64 framesIn = 0, framesEncoded = 0, framesDropped = 0;
  QString descritor() const { return descritor_; }

 private:
  QString dir_;
  quorvi::CatalogStore store_;
  QString descritor_;
  std::unique_ptr<quorvi::CatalogWriter> writer_;
  Format format_;
  int runs_ = 0;
};

// Mean full-range luma of a 8 x 6 grid of cells over a picture.
using Grid = QVector<double>;
constexpr int kGridW = 8, kGridH = 6;
double distance(const Grid& a, const Grid& b);  // mean absolute difference, 0..255

// Every picture of a file with its time from the file's first picture.
struct Picture {
  double sec = 0;
  Grid grid;
};
QList<Picture> pictures(const QString& path, int maxPictures = 100000);

}  // namespace webkit
