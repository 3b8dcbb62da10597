#pragma once

// What a network source reported, kept with when it arrived (steady clock), for the tests and
// benchmarks to wait on and look at.
#include <QDir>
#include <QElapsedTimer>
#include <QList>
#include <QString>
#include <QThread>
#include <functional>
#include <mutex>

#include "media/network/NetworkSource.h"
#include "tsinjector.h"

namespace tstest {

struct Closed {
  QString path;
  bool ok = false;
  quorvi::media::SegmentMeasure measure;
};

class EventSink : public quorvi::media::NetworkEvents {
 public:
  struct Lost {
    int64_t sinceWallUs, atSteadyUs;
    QString cause, why;
  };
  struct Stamp {
    int64_t wallUs, atSteadyUs;
  };

  void fileCompleted(const QString& path, bool ok,
                     const quorvi::media::SegmentMeasure& m) override {
    std::lock_guard lk(m_);
    files.append({path, ok, m});
  }
  void diskFull() override {
    std::lock_guard lk(m_);
    failures << QStringLiteral("disco cheio");
  }
  void recordingFailed(const QString& why) override {
    std::lock_guard lk(m_);
    failures << why;
  }
  bool previewWanted() const override { return true; }
  void previewFrame(QImage image) override {
    std::lock_guard lk(m_);
    ++previews;
    lastPreview = image.size();
  }
  void signalAlarm(const quorvi::media::SignalAlarm& a) override {
    std::lock_guard lk(m_);
    alarms.append(a);
  }
  void sourceLost(int64_t since, const QString& cause, const QString& why) override {
    std::lock_guard lk(m_);
    lost.append({since, steadyNowUs(), cause, why});
  }
  void sourceRestored(int64_t at) override {
    std::lock_guard lk(m_);
    restored.append({at, steadyNowUs()});
  }
  void firstRecordedPicture(int64_t at) override {
    std::lock_guard lk(m_);
    first.append({at, steadyNowUs()});
  }
  void sourceError(const QString& why) override {
    std::lock_guard lk(m_);
    errors << why;
  }
  void healthBin(const quorvi::TsHealthBin& bin) override {
    std::lock_guard lk(m_);
    bins.append(bin);
  }

  // Runs f under the lock.
  template <typename F>
  auto with(F f) {
    std::lock_guard lk(m_);
    return f();
  }
  // Waits (events come on the source's threads) until pred holds under the lock.
  bool waitFor(const std::function<bool()>& pred, int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
      if (with(pred)) return true;
      QThread::msleep(20);
    }
    return with(pred);
  }

  QList<Closed> files;
  QStringList failures, errors;
  QList<quorvi::media::SignalAlarm> alarms;
  QList<Lost> lost;
  QList<Stamp> restored, first;
  QList<quorvi::TsHealthBin> bins;
  int previews = 0;
  QSize lastPreview;

 private:
  std::mutex m_;
};

// The recorder's policy for a test: counter names in one folder, a fixed interval.
inline quorvi::media::SegmentRecorder::PolicyFn testPolicy(const QString& folder, int seconds) {
  return [folder, seconds] {
    quorvi::media::SegmentPolicy p;
    p.folder = folder;
    p.naming = quorvi::media::Naming::Counter;
    p.ext = QStringLiteral("asf");  // a network recording is .ts whatever the channel's format
    p.intervalSec = seconds;
    p.reserveBytes = 0;
    return p;
  };
}

}  // namespace tstest
