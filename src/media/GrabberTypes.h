#pragma once

#include <QDateTime>
#include <QList>
#include <QPair>
#include <QString>
#include <optional>

#include "core/alarms.h"

// Values of the capture / playback / re-encoding component, shared by the engine and the
// facade the window knows. Names follow the component the window layer was written against.

// rm_TS: H.264 + AAC in MPEG-TS (libx264), beside the two the window layer knows.
enum TRecordingMethod { rm_AVI, rm_ASF, rm_TS };
enum TAutoFileName { fn_Sequential, fn_DateTime, fn_Counter };
enum TNetworkStreaming {
  ns_Disabled = 0,
  ns_ASFDirectNetworkStreaming = 1,
  ns_ASFStreamingToPublishingPoint = 2
};
enum TTunerInputType { ti_TunerInputCable = 0, ti_TunerInputAntenna = 1 };
enum TRecordingTimer { rt_Disabled, rt_RecordToNewFile };
enum TAuthenticationType { at_PublishingPoint };
enum TMultiplexedRole { mr_NotMultiplexed, mr_MultiplexedMosaic4 };
enum TFrameInfoId {
  fi_SampleTime_Hour,
  fi_SampleTime_Min,
  fi_SampleTime_Sec,
  fi_SampleTime_Hs,
  fi_DVTimeCode_IsAvailable,
  fi_DVTimeCode_Hour,
  fi_DVTimeCode_Min,
  fi_DVTimeCode_Sec,
  fi_DVTimeCode_Ff,
};

// Counters of the running (or last) recording, for diagnostics and benchmarks.
struct TRecordingStatistics {
  qint64 framesIn = 0;          // pictures handed to the recorder
  qint64 framesEncoded = 0;     // pictures written, repeats included
  qint64 framesDuplicated = 0;  // repeated to keep a device's timeline at the frame rate
  qint64 framesDropped = 0;     // early pictures or an encoder far behind
  qint64 samplesEncoded = 0;    // audio samples per channel
  qint64 filesOpened = 0;
};

// What the file just closed really holds, measured from the capture (wall clock, ms).
struct TSegmentInfo {
  QDateTime inicio, fim;  // first captured picture, end of the last one; invalid: none
  qint64 frames = 0;      // pictures in the file, repeats included
  qint64 samples = 0;     // sound samples per channel
  QList<QPair<QDateTime, QDateTime>> lacunas;  // stretches with no picture captured
  std::optional<double> loudness, truePeak;    // integrated LUFS, highest dBTP; unset: no sound
};

// A stretch of one segment file in an export across segments (30 fps frames, like the marks).
struct TReencodingPiece {
  QString path;
  qint64 startFrame = -1;  // -1: the file's start
  qint64 stopFrame = -1;   // first frame left out; -1: the file's end
  QDateTime firstPicture;  // the file's first picture on the wall clock (the ledger's start)
};

// What StartReencoding writes: the stretch StartTime..StopTime (100 ns units; -1 = the clip's
// start / end) of SourceVideoClip into NewVideoClip, or, when Pieces is not empty, those
// stretches in order as one file. A BurnInText is drawn into the picture with each frame's date
// and time. The format fields name what the window asks for; the engine writes WMV2 + WMA2.
struct TReencodingRequest {
  QString SourceVideoClip;
  QString NewVideoClip;
  TRecordingMethod Method = rm_ASF;
  bool WMVOutput = true;
  bool UseFrameGrabber = false;
  bool UseVideoCompressor = false;
  bool UseAudioCompressor = false;
  bool IncludeVideoStream = true;
  bool IncludeAudioStream = true;
  qint64 StartTime = -1;
  qint64 StopTime = -1;
  QList<TReencodingPiece> Pieces;
  QString BurnInText;
};

// A signal alarm that began (fim invalid) or ended, measured on the captured signal.
struct TAlarm {
  quorvi::AlarmKind kind = quorvi::AlarmKind::Black;
  bool started = true;
  QDateTime inicio, fim;
  std::optional<double> valor;  // loudness (LUFS) or true peak (dBTP)
};

// Loudness of the captured sound: momentary, short-term, integrated, range, highest true peak.
struct TLoudness {
  double momentary = -120, shortTerm = -120, integrated = -70, range = 0, truePeak = -120;
  bool valid = false;
};
