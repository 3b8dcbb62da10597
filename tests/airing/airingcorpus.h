#pragma once

// A generated corpus for proof-of-airing tests and the accuracy benchmark: pieces (speech from
// espeak-ng over generated music beds, some opening with one shared jingle, 15-s cut-downs of
// 30-s pieces) and unregistered look-alikes, inserted at known times into generated programme
// sound, then put through broadcast-like processing with sox and ffmpeg.

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <vector>

namespace airingcorpus {

constexpr int kRate = 16000;
using Sound = std::vector<float>;

// espeak-ng, sox and ffmpeg on the path; the first missing one otherwise.
QString missingTool();

struct Piece {
  QString name, advertiser, campaign;
  QString file;  // WAV written by makeCorpus
  double seconds = 0;
  bool registered = true;
  int fullVersion = -1;  // a cut-down: the piece it was cut from
};

struct Insertion {
  int piece = 0;
  double start = 0;  // seconds in the clean programme
  double aired = 0;  // seconds of the piece that aired (less than its length: cut short)
};

struct CorpusPlan {
  uint32_t seed = 1;
  int registered = 12;  // pieces in the library (cut-downs included)
  int distractors = 4;  // unregistered pieces that air too
  double programmeSeconds = 600;
  double breakEverySeconds = 90;  // a break of 1 to 3 pieces about this often
  double cutShortShare = 0.1;     // insertions cut short (to 50-80 % of the piece)
  QString dir;                    // where the files go
};

struct Corpus {
  std::vector<Piece> pieces;
  std::vector<Insertion> insertions;
  QString programme;  // clean programme WAV, 16 kHz mono
  double seconds = 0;
  double rms = 0;  // of the programme, for noise at a given SNR
};

// False with the reason when a tool fails.
bool makeCorpus(const CorpusPlan& plan, Corpus* corpus, QString* error);

// Library filler for load figures: `count` more pieces of speech over music, quickly made from
// a small pool of utterances, handed over one by one (16 kHz); dir holds espeak-ng's files.
bool makeFillerPieces(int count, uint32_t seed, const QString& dir,
                      const std::function<void(int, const Sound&)>& piece, QString* error);

// A piece (speech over music) and a look-alike: other speech over music with the same beat, key
// and bass line but a melody of its own, as stock music often shares, or (sameBed) over the very
// same music, as versions of one spot are. Both 30 s, written as WAV files at 16 kHz.
bool makeRhythmTwins(const QString& dir, bool sameBed, QString* pieceFile, QString* twinFile,
                     QString* error);

// Processing conditions. `speed` is what times in the output are divided by.
struct Condition {
  QString name;
  double speed = 1.0;
};
QStringList conditionNames();  // every one the generator knows
bool applyCondition(const Corpus& corpus, const QString& condition, const QString& out,
                    double* speed, QString* error);
// A file name (with the right extension) for the condition's output.
QString conditionFile(const QString& dir, const QString& condition);

bool writeWav(const QString& path, const Sound& sound, int rate = kRate);

// One airing a matcher reported, by piece name; seconds in the processed file.
struct Found {
  QString piece;
  double start = 0, end = 0, aired = 1, score = 0;
};

// Reports against the truth: a report counts when it names the inserted piece (a cut-down is
// not its full version) and starts within 2 s of it; anything else is a false airing.
struct Score {
  int expected = 0, found = 0, reports = 0, falseReports = 0;
  int cutShort = 0, cutShortFlagged = 0;  // insertions cut short, and reported as such
  std::vector<double> startErrors;        // seconds, of every found airing
  double lowestScore = 100;               // of the airings found
  QStringList misses, falses;             // described, for a failing test's message
  double recall() const { return expected ? double(found) / expected : 1; }
  double precision() const { return reports ? double(reports - falseReports) / reports : 1; }
  double startErrorPercentile(double p) const;
};
Score score(const Corpus& corpus, const std::vector<Found>& reports, double speed);

}  // namespace airingcorpus
