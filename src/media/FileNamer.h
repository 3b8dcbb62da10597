#pragma once

#include <QDateTime>
#include <QString>
#include <functional>
#include <mutex>

namespace quorvi::media {

enum class Naming { Counter, DateTime, Sequential };

// Chooses segment file names and reserves them on disk, so no file is ever overwritten, even by
// two recordings racing for one folder.
class FileNamer {
 public:
  using Clock = std::function<QDateTime()>;

  void setClock(Clock clock);

  // Creates the folder (all missing levels) and an empty file under a free name; returns the full
  // path, or an empty text with errnoOut set when the folder or file cannot be made.
  QString reserve(const QString& folder, Naming naming, const QString& prefix, const QString& ext,
                  int* errnoOut = nullptr);

 private:
  QDateTime now() const;
  qint64 highestNumber(const QString& folder, const QString& prefix, const QString& ext) const;

  std::mutex m_;
  Clock clock_;
  qint64 lastNumber_ = 0;  // numbers only go up during a run
};

}  // namespace quorvi::media
