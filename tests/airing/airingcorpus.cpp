/*
 * Builds synthetic test audio and scores matcher reports against it. Music comes from seeded
 * generators, and speech comes from espeak-ng resampled by sox. buildPiece lays a jingle, a music
 * bed, a spoken body and a tag into one piece. makeCorpus writes each piece as a WAV, then streams
 * a programme through WavWriter: random cuts from a pool of speech and music blocks, broken up by
 * runs of pieces whose start and aired length are recorded as insertions, along with the
 * programme's RMS. applyCondition turns that clean programme into a processed file, and score
 * pairs reported airings with the registered insertions and describes misses and false reports.
 */
#include "airingcorpus.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <random>
#include <tuple>

namespace airingcorpus {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Runs a tool with stdout and stderr merged and waits up to 30 minutes. A timeout, a crash or a
// nonzero exit fills error with the command (arguments cut to 300 characters) and the last 600
// characters of its output.
bool run(const QString& program, const QStringList& args, QString* error) {
  QProcess p;
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start(program, args);
  if (!p.waitForFinished(30 * 60 * 1000) || p.exitStatus() != QProcess::NormalExit ||
      p.exitCode() != 0) {
    *error = program + QStringLiteral(" ") + args.join(u' ').left(300) + QStringLiteral(": ") +
             QString::fromLocal8Bit(p.readAll()).right(600);
    return false;
  }
  return true;
}

// WAV, 16-bit mono, written as it comes.
class WavWriter {
 public:
  // Writes 44 zero bytes where the header goes. close() seeks back and fills it in once the sample
  // count is known, so the file is only a valid WAV after close().
  bool open(const QString& path, int rate) {
    file_.setFileName(path);
    rate_ = rate;
    if (!file_.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    return file_.write(QByteArray(44, '\0')) == 44;
  }
  // Clamps each sample to [-1, 1], scales it by 32767 and rounds: 0.5 becomes lround(16383.5) =
  // 16384. buf_ is reused across calls, and samples_ grows by n whatever the write returns.
  void write(const float* s, size_t n) {
    buf_.resize(n);
    for (size_t i = 0; i < n; ++i)
      buf_[i] = int16_t(std::lround(std::clamp(s[i], -1.f, 1.f) * 32767.f));
    file_.write(reinterpret_cast<const char*>(buf_.data()), qint64(n * 2));
    samples_ += n;
  }
  void write(const Sound& s) { write(s.data(), s.size()); }
  // Fills in the header from the sample count: data bytes = samples * 2, RIFF size = 36 + data,
  // PCM format 1, one channel, byte rate = rate * 2, block align 2, 16 bits. For 16000 samples
  // that gives data 32000 and RIFF 32036. The lambdas copy the integers' bytes in host order.
  bool close() {
    auto le32 = [](uint32_t v) { return QByteArray(reinterpret_cast<const char*>(&v), 4); };
    auto le16 = [](uint16_t v) { return QByteArray(reinterpret_cast<const char*>(&v), 2); };
    const uint32_t data = uint32_t(samples_ * 2);
    QByteArray h = "RIFF" + le32(36 + data) + "WAVEfmt " + le32(16) + le16(1) + le16(1) +
                   le32(uint32_t(rate_)) + le32(uint32_t(rate_ * 2)) + le16(2) + le16(16) + "data" +
                   le32(data);
    file_.seek(0);
    file_.write(h);
    file_.close();
    // Success depends only on the file's error state after the header rewrite and close.
    return file_.error() == QFile::NoError;
  }
  size_t samples() const { return samples_; }

 private:
  QFile file_;
  int rate_ = kRate;
  size_t samples_ = 0;
  std::vector<int16_t> buf_;
};

// Our own WAV files: 44-byte header, 16-bit mono.
bool readWavChunk(QFile& f, Sound& out, size_t n) {
  // Reads up to n samples from the file's current position, so the caller must first skip any
  // header. Dividing by 32768 maps -32768 to exactly -1. An odd trailing byte is dropped. An empty
  // read returns false, which is what ends applyCondition's chunk loop.
  QByteArray raw = f.read(qint64(n * 2));
  out.resize(size_t(raw.size() / 2));
  const auto* s = reinterpret_cast<const int16_t*>(raw.constData());
  for (size_t i = 0; i < out.size(); ++i) out[i] = s[i] / 32768.f;
  return !out.empty();
}

// Adds src, scaled by gain, into dst from offset at, cutting it at dst's end. With dst of 10
// samples, src of 8 and at 5, only 5 samples are added. An offset at or past the end adds nothing.
void mix(Sound& dst, const Sound& src, size_t at, float gain) {
  if (at >= dst.size()) return;
  const size_t n = std::min(src.size(), dst.size() - at);
  for (size_t i = 0; i < n; ++i) dst[at + i] += gain * src[i];
}

// Negative durations give 0, and the product is truncated: 0.12 s gives 1920 samples.
size_t samplesOf(double seconds) { return size_t(std::max(0.0, seconds) * kRate); }

// Music: a melody over a bass line, a pad and a beat, all from the seed.
Sound music(uint32_t seed, double seconds) {
  // Every choice comes from one generator in a fixed order: tempo, root, scale, timbre, then
  // per-beat draws. makeRhythmTwins repeats the first three draws, so their order must stay in
  // step with it. Because drawing is beat by beat, the opening of a bed does not depend on how
  // long it is generated.
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return int(rng() % uint32_t(n)); };
  Sound out(samplesOf(seconds), 0.f);
  // Tempo is 80 to 149 beats per minute. A draw of 40 gives 120 bpm and a 0.5 s beat.
  const double beat = 60.0 / (80 + pick(70));
  const int root = 45 + pick(12);
  static const int major[] = {0, 2, 4, 5, 7, 9, 11}, minor[] = {0, 2, 3, 5, 7, 8, 10};
  const int* scale = pick(2) ? major : minor;
  // Timbre 1 weights harmonic h by 1/h² instead of 1/h; the melody uses timbre + 2 harmonics.
  const int timbre = pick(3);
  // MIDI note number to hertz with note 69 at 440 Hz: note 57 gives 220 Hz.
  auto hz = [](double midi) { return 440.0 * std::pow(2.0, (midi - 69) / 12.0); };
  // Adds a note of summed harmonics starting at time at. Its envelope is a 10 ms linear attack, an
  // exponential decay at rate decay, and a 20 ms linear release reaching zero at length. Samples
  // past out's end are dropped.
  auto note = [&](double at, double length, double freq, float level, int harmonics, double decay) {
    const size_t from = samplesOf(at), n = samplesOf(length);
    for (size_t i = 0; i < n && from + i < out.size(); ++i) {
      const double t = double(i) / kRate;
      const double env =
          std::min(1.0, t / 0.01) * std::exp(-decay * t) * std::min(1.0, (length - t) / 0.02);
      double v = 0;
      for (int h = 1; h <= harmonics; ++h)
        v += std::sin(2 * kPi * freq * h * t) / (timbre == 1 ? h * h : h);
      out[from + i] += float(level * env * v);
    }
  };
  std::normal_distribution<float> noise(0.f, 1.f);
  // One step per beat. The beat index gives the bar (index / 4) and the position in the bar (index
  // % 4).
  for (double t = 0; t < seconds; t += beat) {
    const int bar = int(t / beat) / 4, inBar = int(t / beat) % 4;
    // The chord degree moves by 3 each bar from an offset of seed % 7, so seeds equal mod 7 share
    // their chord sequence.
    const int chord = (bar * 3 + int(seed)) % 7;
    // Bass: the chord's degree an octave below the root, 0.9 of a beat long, with two harmonics.
    note(t, beat * 0.9, hz(root - 12 + scale[chord]), 0.25f, 2, 2.0);
    // Pad on the first beat of each bar: the triad of degrees chord, chord + 2 and chord + 4, held
    // four beats. Degrees past 6 wrap and rise an octave: chord 5 plays degrees 5, 0 + 12 and 2 +
    // 12.
    if (inBar == 0)
      for (int k : {0, 2, 4})
        note(t, beat * 4, hz(root + scale[(chord + k) % 7] + ((chord + k) >= 7 ? 12 : 0)), 0.05f, 3,
             0.3);
    // Melody: two half-beat slots per beat. Each is skipped with probability 1/4, otherwise it
    // plays a random degree an octave above the root for half or a whole beat.
    for (int half = 0; half < 2; ++half) {
      if (pick(4) == 0) continue;
      const int degree = pick(7);
      note(t + half * beat / 2, beat / 2 * (1 + pick(2)), hz(root + 12 + scale[degree]), 0.18f,
           timbre + 2, 3.0);
    }
    // Kick on 1 and 3, snare on 2 and 4.
    const size_t from = samplesOf(t);
    // 0.12 s of drum per beat. Even positions get a kick, a sine whose frequency term falls from
    // 140 toward 60 Hz; odd positions get decaying noise. The noise draws come from the same
    // generator as the notes.
    for (size_t i = 0; i < samplesOf(0.12) && from + i < out.size(); ++i) {
      const double u = double(i) / kRate;
      out[from + i] += inBar % 2 == 0 ? float(0.35 * std::exp(-u * 30) *
                                              std::sin(2 * kPi * (60 + 80 * std::exp(-u * 40)) * u))
                                      : float(0.12 * std::exp(-u * 40) * noise(rng));
    }
  }
  return out;
}

// Vocabulary for sentence(): words from kWords take the even positions and words from kJoin the
// odd ones.
const char* const kWords[] = {
    "oferta",   "qualidade", "família",  "sabor",    "casa",     "novo",      "melhor",
    "preço",    "hoje",      "agora",    "cidade",   "saúde",    "energia",   "futuro",
    "conforto", "economia",  "promoção", "loja",     "cliente",  "garantia",  "tempo",
    "vida",     "alegria",   "carro",    "banco",    "conta",    "cartão",    "celular",
    "internet", "viagem",    "verão",    "festa",    "natal",    "escola",    "curso",
    "trabalho", "seguro",    "crédito",  "parcelas", "desconto", "entrega",   "grátis",
    "rápido",   "simples",   "fácil",    "completo", "especial", "exclusivo", "limitado",
    "brasil",   "governo",   "campanha", "vacina",   "água",     "luz",       "estrada",
    "respeito", "trânsito",  "segurança"};
const char* const kJoin[] = {"com", "para", "de", "no", "na", "e", "mais", "sem", "todo", "cada"};

// Builds a sentence with a joiner at each odd position, ends it with a period and capitalises the
// first character. Three words give content, joiner, content.
QString sentence(std::mt19937& rng, int words) {
  QStringList w;
  for (int i = 0; i < words; ++i)
    w << QString::fromUtf8(i % 2 ? kJoin[rng() % std::size(kJoin)]
                                 : kWords[rng() % std::size(kWords)]);
  QString s = w.join(u' ') + u'.';
  s[0] = s[0].toUpper();
  return s;
}

// espeak-ng's voice, at 16 kHz.
bool speak(const QString& text, const QString& voice, int wpm, int pitch, const QString& tmp,
           Sound* out, QString* error) {
  // espeak-ng writes a WAV at its own rate, and sox turns it into headerless 16-bit signed mono
  // raw audio at kRate. Either tool failing returns false with its message in error. The temporary
  // name derives from tmp, so calls sharing a directory must not overlap.
  const QString wav = tmp + QStringLiteral(".wav"), raw = tmp + QStringLiteral(".raw");
  if (!run(QStringLiteral("espeak-ng"),
           {QStringLiteral("-v"), voice, QStringLiteral("-s"), QString::number(wpm),
            QStringLiteral("-p"), QString::number(pitch), QStringLiteral("-w"), wav, text},
           error) ||
      !run(QStringLiteral("sox"),
           {wav, QStringLiteral("-r"), QString::number(kRate), QStringLiteral("-c"),
            QStringLiteral("1"), QStringLiteral("-b"), QStringLiteral("16"), QStringLiteral("-e"),
            QStringLiteral("signed"), raw},
           error))
    return false;
  QFile f(raw);
  if (!f.open(QIODevice::ReadOnly)) return false;
  // The raw file has no header, so reading size / 2 samples from position 0 takes all of it. Empty
  // speech leaves out empty.
  readWavChunk(f, *out, size_t(f.size() / 2));
  QFile::remove(wav);
  QFile::remove(raw);
  return true;
}

const char* const kVoices[] = {"pt-br",    "pt-br+f2", "pt-br+m3", "pt-br+f4",
                               "pt-br+m1", "pt-br+f1", "pt-br+m5", "pt-br+f3"};

// The ingredients of one piece; bed is the seed passed to music().
struct Parts {
  Sound jingle;  // may be empty
  Sound body, tag;
  uint32_t bed = 0;
};

Sound buildPiece(const Parts& p, double seconds, double bedSeconds) {
  Sound out(samplesOf(seconds), 0.f);
  double t = 0;
  if (!p.jingle.empty()) {
    mix(out, p.jingle, 0, 1.f);
    t = double(p.jingle.size()) / kRate;
  }
  // The bed is generated at least bedSeconds long and then cut. A cut-down built with its full
  // version's bed length therefore hears the same music as the full version's opening.
  Sound bed = music(p.bed, std::max(bedSeconds, seconds - t));
  // Guards against a jingle longer than the piece, which would otherwise make the size negative.
  bed.resize(out.size() - std::min(out.size(), samplesOf(t)));
  mix(out, bed, samplesOf(t), 0.3f);
  const double tagAt = seconds - double(p.tag.size()) / kRate - 0.3;
  Sound body = p.body;
  // When the tag leaves no room, samplesOf clamps the negative length to 0 and the body is
  // dropped.
  body.resize(std::min(body.size(), samplesOf(tagAt - t - 0.6)));
  // 320 samples is a 20 ms fade-out at 16 kHz; the body's last sample becomes zero.
  for (size_t i = 0; i < std::min<size_t>(body.size(), 320); ++i)
    body[body.size() - 1 - i] *= float(i) / 320.f;
  mix(out, body, samplesOf(t + 0.3), 0.9f);
  mix(out, p.tag, samplesOf(tagAt), 0.9f);
  // Fades the whole piece over its last 0.2 s (3200 samples) so it ends in silence.
  for (size_t i = 0; i < std::min<size_t>(out.size(), samplesOf(0.2)); ++i)
    out[out.size() - 1 - i] *= float(i) / float(samplesOf(0.2));
  return out;
}

}  // namespace

// Returns an empty string when all three tools are on the path.
QString missingTool() {
  for (const char* tool : {"espeak-ng", "sox", "ffmpeg"})
    if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty()) return QLatin1String(tool);
  return {};
}

// False when the file cannot be opened or the final header write fails.
bool writeWav(const QString& path, const Sound& sound, int rate) {
  WavWriter w;
  if (!w.open(path, rate)) return false;
  w.write(sound);
  return w.close();
}

bool makeRhythmTwins(const QString& dir, bool sameBed, QString* pieceFile, QString* twinFile,
                     QString* error) {
  // Two seeds whose music draws the same tempo, key and scale and starts its chords alike: the
  // melody, drawn after them, differs.
  const auto rhythm = [](uint32_t seed) {
    // Repeats music()'s first three draws with the same moduli (pick(n) is rng() % n) and adds
    // seed % 7, which fixes the chord sequence.
    std::mt19937 rng(seed);
    const uint32_t beat = rng() % 70, root = rng() % 12, scale = rng() % 2;
    return std::tuple{beat, root, scale, seed % 7};
  };
  const uint32_t a = 4242;
  // Stepping by 7 keeps seed % 7 equal. With sameBed the loop ends at once. Otherwise each try
  // matches tempo, key and scale with probability 1/1680, so the loop takes about that many steps.
  uint32_t b = sameBed ? a : a + 7;
  while (rhythm(b) != rhythm(a)) b += 7;
  QDir().mkpath(dir);
  const QString tmp = QDir(dir).filePath(QStringLiteral("tmp"));
  const auto make = [&](uint32_t bed, const QString& text, const QString& voice,
                        const QString& file) {
    Parts parts;
    parts.bed = bed;
    if (!speak(text, voice, 170, 50, tmp, &parts.body, error) ||
        !speak(QStringLiteral("Consulte as condições."), voice, 170, 50, tmp, &parts.tag, error))
      return false;
    // Both pieces use the same rate and pitch and are 30 s long with no jingle.
    return writeWav(file, buildPiece(parts, 30, 30));
  };
  *pieceFile = QDir(dir).filePath(QStringLiteral("peca.wav"));
  *twinFile = QDir(dir).filePath(QStringLiteral("parecida.wav"));
  // The twin is only made once the first piece succeeds; the file names are set either way.
  return make(a,
              QStringLiteral("Oferta de verão na loja da cidade, com parcelas sem juros e "
                             "entrega grátis para toda a família. Venha conferir hoje mesmo."),
              QStringLiteral("pt-br+m3"), *pieceFile) &&
         make(b,
              QStringLiteral("Seguro do carro com garantia completa e desconto especial no "
                             "cartão. Fale com o seu corretor e viaje tranquilo."),
              QStringLiteral("pt-br+f2"), *twinFile);
}

bool makeCorpus(const CorpusPlan& plan, Corpus* corpus, QString* error) {
  // This generator only drives the programme and breaks. Each piece's text and each pool block
  // have their own seeds, so they do not shift when those choices change.
  std::mt19937 rng(plan.seed);
  QDir().mkpath(plan.dir);
  const QString tmp = QDir(plan.dir).filePath(QStringLiteral("tmp"));
  corpus->pieces.clear();
  corpus->insertions.clear();

  // Pieces: advertisers of three pieces each, the first two of them opening with the
  // advertiser's jingle; every fourth registered piece a 30-s one with a 15-s cut-down.
  static const double lengths[] = {30, 20, 45, 10, 60, 15, 30, 25, 40, 12};
  std::vector<Sound> sounds;
  const int total = plan.registered + plan.distractors;
  std::vector<Parts> parts;
  for (int i = 0; i < total; ++i) {
    const bool registered = i < plan.registered;
    Piece piece;
    piece.registered = registered;
    // A registered piece's advertiser is i / 3, so pieces 0 to 2 share one. Distractors cycle over
    // the registered advertisers: with 12 registered there are 4 advertisers. max(1, …) avoids a
    // modulo by zero when fewer than three are registered.
    const int adv = registered ? i / 3 : (i - plan.registered) % std::max(1, plan.registered / 3);
    piece.advertiser = QStringLiteral("Anunciante %1").arg(QChar(u'A' + adv % 26));
    piece.campaign = registered ? QStringLiteral("Campanha %1").arg(adv + 1)
                                : QStringLiteral("Outra campanha %1").arg(i);
    piece.name = registered ? QStringLiteral("P%1").arg(i + 1, 2, 10, QChar(u'0'))
                            : QStringLiteral("D%1").arg(i - plan.registered + 1);
    // A piece at i % 4 == 1 follows a registered piece at i % 4 == 0, which is made 30 s long. It
    // reuses that piece's parts (jingle, body, tag and bed) at 15 s, so buildPiece keeps the
    // opening and moves the tag forward.
    const bool cutDown = registered && i % 4 == 1 && corpus->pieces.back().seconds == 30;
    Parts p;
    if (cutDown) {
      p = parts.back();
      piece.fullVersion = i - 1;
      piece.seconds = 15;
      piece.name += QStringLiteral("-15s");
    } else {
      // Seeded by the plan seed and the index alone. Draws come in this order: voice, 12
      // sentences, speaking rate, pitch, tag sentence, then possibly the jingle choice.
      std::mt19937 text(plan.seed * 7919u + uint32_t(i));
      const QString voice = QLatin1String(kVoices[text() % std::size(kVoices)]);
      QStringList body;
      for (int k = 0; k < 12; ++k) body << sentence(text, 5 + int(text() % 5));
      Sound s;
      // The body is 12 sentences of 5 to 9 words, at 165 to 194 words per minute and pitch 35 to
      // 64.
      if (!speak(body.join(u' '), voice, 165 + int(text() % 30), 35 + int(text() % 30), tmp, &s,
                 error))
        return false;
      p.body = s;
      if (!speak(QStringLiteral("%1. %2.").arg(piece.advertiser, sentence(text, 3)), voice, 160, 50,
                 tmp, &p.tag, error))
        return false;
      p.bed = plan.seed * 104729u + uint32_t(i) * 31u;
      // Registered and distractors alike: the first two pieces of an advertiser open with
      // its jingle.
      if ((registered ? i % 3 : int(text() % 2)) != 2) {
        // The jingle's seed depends only on the advertiser, so every piece of one advertiser that
        // has a jingle gets the same one.
        p.jingle = music(1000u + uint32_t(adv), 3.0);
        for (float& v : p.jingle) v *= 1.6f;
      }
      // Registered pieces at i % 4 == 0 are 30 s so the next one can be their cut-down; the rest
      // cycle through lengths by index.
      piece.seconds = i % 4 == 0 && registered ? 30 : lengths[i % std::size(lengths)];
    }
    // A cut-down generates its bed 27 s long, matching a 30 s full version that opens with a 3 s
    // jingle.
    sounds.push_back(buildPiece(p, piece.seconds, cutDown ? 27 : piece.seconds));
    parts.push_back(p);
    piece.file = QDir(plan.dir).filePath(piece.name + QStringLiteral(".wav"));
    if (!writeWav(piece.file, sounds.back())) {
      *error = QStringLiteral("cannot write %1").arg(piece.file);
      return false;
    }
    corpus->pieces.push_back(piece);
  }

  // Programme: speech, music and speech over music, cut from a pool of blocks.
  std::vector<Sound> pool;
  // One block per two minutes of programme, kept between 6 and 24: 600 s gives 6 and 3600 s gives
  // 24.
  const int poolSize = std::clamp(int(plan.programmeSeconds / 120), 6, 24);
  for (int k = 0; k < poolSize; ++k) {
    std::mt19937 text(plan.seed * 31337u + uint32_t(k));
    // Kind 0 is speech alone; kind 1 is 75 s of music at gain 0.8; kind 2 is speech over music 1 s
    // longer at gain 0.25.
    const int kind = k % 3;
    Sound block;
    if (kind != 1) {
      QStringList words;
      for (int s = 0; s < 10; ++s) words << sentence(text, 6 + int(text() % 6));
      if (!speak(words.join(u' '), QLatin1String(kVoices[text() % std::size(kVoices)]),
                 150 + int(text() % 40), 30 + int(text() % 40), tmp, &block, error))
        return false;
    }
    if (kind != 0) {
      Sound m = music(50000u + plan.seed * 13u + uint32_t(k),
                      kind == 1 ? 75 : double(block.size()) / kRate + 1);
      // The block is padded with silence to the music's length; for kind 1 it starts empty.
      if (block.size() < m.size()) block.resize(m.size(), 0.f);
      mix(block, m, 0, kind == 1 ? 0.8f : 0.25f);
    }
    pool.push_back(std::move(block));
  }
  corpus->programme = QDir(plan.dir).filePath(QStringLiteral("programa.wav"));
  WavWriter out;
  if (!out.open(corpus->programme, kRate)) {
    *error = QStringLiteral("cannot write %1").arg(corpus->programme);
    return false;
  }
  // Sum of squares of every sample written, after gain, from which the programme's RMS is taken.
  double energy = 0;
  auto play = [&](const Sound& s, float gain) {
    Sound g(s);
    for (float& v : g) {
      v *= gain;
      energy += double(v) * v;
    }
    out.write(g);
  };
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  int next = 0;
  // The first break comes after 0.5 to 1.0 times breakEverySeconds. Later ones come 0.6 to 1.4
  // times it after each break ends.
  double nextBreak = plan.breakEverySeconds * (0.5 + 0.5 * unit(rng));
  const size_t end = samplesOf(plan.programmeSeconds);
  // Stops only after a whole cut or break, so the programme can run past programmeSeconds;
  // corpus->seconds records the real length.
  while (out.samples() < end) {
    const double now = double(out.samples()) / kRate;
    if (now >= nextBreak) {
      const int n = 1 + int(rng() % 3);
      for (int k = 0; k < n; ++k) {
        // Every registered piece in turn, every fourth insertion an unregistered one.
        const int piece = next % 4 == 3 && plan.distractors > 0
                              ? plan.registered + (next / 4) % plan.distractors
                              : (next - next / 4) % std::max(1, plan.registered);
        ++next;
        Sound s = sounds[size_t(piece)];
        double aired = corpus->pieces[size_t(piece)].seconds;
        // Only registered pieces are cut short, to 50 to 80 % of their length rounded to 0.1 s: a
        // 30 s piece at unit 0.5 airs 19.5 s. It then gets a 160-sample (10 ms) fade.
        if (unit(rng) < plan.cutShortShare && corpus->pieces[size_t(piece)].registered) {
          aired = std::round(aired * (0.5 + 0.3 * unit(rng)) * 10) / 10;
          s.resize(samplesOf(aired));
          for (size_t i = 0; i < std::min<size_t>(s.size(), 160); ++i)
            s[s.size() - 1 - i] *= float(i) / 160.f;
        }
        // The start is the sample count before this piece is written, in clean-programme seconds.
        corpus->insertions.push_back({piece, double(out.samples()) / kRate, aired});
        // Gain is uniform between -2 and +2 dB.
        play(s, float(std::pow(10.0, (unit(rng) * 4 - 2) / 20)));
      }
      nextBreak = double(out.samples()) / kRate + plan.breakEverySeconds * (0.6 + 0.8 * unit(rng));
      continue;
    }
    // Takes a random block, starting in its first half, for 10 to 50 s but never past its end, at
    // a gain between -3 and +3 dB.
    const Sound& block = pool[rng() % pool.size()];
    const size_t from = size_t(unit(rng) * double(block.size()) * 0.5);
    const size_t len = std::min(block.size() - from, samplesOf(10 + 40 * unit(rng)));
    Sound cut(block.begin() + long(from), block.begin() + long(from + len));
    play(cut, float(std::pow(10.0, (unit(rng) * 6 - 3) / 20)));
  }
  corpus->seconds = double(out.samples()) / kRate;
  // max(1, …) keeps an empty programme from dividing by zero.
  corpus->rms = std::sqrt(energy / double(std::max<size_t>(1, out.samples())));
  if (!out.close()) {
    *error = QStringLiteral("cannot write %1").arg(corpus->programme);
    return false;
  }
  return true;
}

// Synthesises 24 utterances once, with voices in turn. Each piece is then 10 to 60 s of music with
// the tail of one utterance, from a random point in its first half, and no jingle or tag. Pieces
// go to the callback instead of to files.
bool makeFillerPieces(int count, uint32_t seed, const QString& dir,
                      const std::function<void(int, const Sound&)>& piece, QString* error) {
  QDir().mkpath(dir);
  const QString tmp = QDir(dir).filePath(QStringLiteral("tmp"));
  std::vector<Sound> speech;
  for (int k = 0; k < 24; ++k) {
    std::mt19937 text(seed * 613u + uint32_t(k));
    QStringList words;
    for (int s = 0; s < 6; ++s) words << sentence(text, 5 + int(text() % 5));
    Sound s;
    if (!speak(words.join(u' '), QLatin1String(kVoices[k % std::size(kVoices)]),
               150 + int(text() % 40), 30 + int(text() % 40), tmp, &s, error))
      return false;
    speech.push_back(std::move(s));
  }
  std::mt19937 rng(seed);
  for (int i = 0; i < count; ++i) {
    const double seconds = 10 + double(rng() % 51);
    Parts p;
    p.bed = seed * 7u + uint32_t(i) * 977u + 12345u;
    const Sound& s = speech[rng() % speech.size()];
    const size_t from = rng() % std::max<size_t>(1, s.size() / 2);
    p.body.assign(s.begin() + long(from), s.end());
    piece(i, buildPiece(p, seconds, seconds));
  }
  return true;
}

QStringList conditionNames() {
  return {QStringLiteral("limpo"),   QStringLiteral("loudness-23"),  QStringLiteral("ganho+6"),
          QStringLiteral("ganho-6"), QStringLiteral("ruido20"),      QStringLiteral("ruido10"),
          QStringLiteral("ruido5"),  QStringLiteral("velocidade+2"), QStringLiteral("velocidade-2"),
          QStringLiteral("wma"),     QStringLiteral("mp2-aac")};
}

QString conditionFile(const QString& dir, const QString& condition) {
  // The extension follows the container the condition produces: ASF for wma, M4A for mp2-aac, WAV
  // otherwise.
  const char* ext = condition == QLatin1String("wma")       ? "asf"
                    : condition == QLatin1String("mp2-aac") ? "m4a"
                                                            : "wav";
  return QDir(dir).filePath(condition + u'.' + QLatin1String(ext));
}

bool applyCondition(const Corpus& corpus, const QString& condition, const QString& out,
                    double* speed, QString* error) {
  *speed = 1.0;
  const QString in = corpus.programme;
  const QString ffmpeg = QStringLiteral("ffmpeg");
  const QStringList quiet = {QStringLiteral("-nostdin"), QStringLiteral("-loglevel"),
                             QStringLiteral("error"), QStringLiteral("-y")};
  if (condition == QLatin1String("limpo")) {
    QFile::remove(out);
    // QFile::copy will not overwrite, hence the remove first. The comma expression sets the error
    // and yields false when the copy fails.
    return QFile::copy(in, out) || (*error = QStringLiteral("copy failed"), false);
  }
  if (condition.startsWith(QLatin1String("ruido"))) {
    // Pink noise (Kellet's filter) at the SNR against the programme's own level.
    const double snr = condition.mid(5).toDouble();
    const double target = corpus.rms / std::pow(10.0, snr / 20);
    QFile f(in);
    if (!f.open(QIODevice::ReadOnly)) return false;
    // Skips the 44-byte header WavWriter writes, so only samples are read.
    f.seek(44);
    WavWriter w;
    if (!w.open(out, kRate)) return false;
    // A fixed seed gives the same noise on every run.
    std::mt19937 rng(4242);
    std::normal_distribution<float> white(0.f, 1.f);
    double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
    auto pinkNext = [&] {
      const double x = white(rng);
      b0 = 0.99886 * b0 + x * 0.0555179;
      b1 = 0.99332 * b1 + x * 0.0750759;
      b2 = 0.96900 * b2 + x * 0.1538520;
      b3 = 0.86650 * b3 + x * 0.3104856;
      b4 = 0.55000 * b4 + x * 0.5329522;
      b5 = -0.7616 * b5 - x * 0.0168980;
      const double pink = b0 + b1 + b2 + b3 + b4 + b5 + b6 + x * 0.5362;
      b6 = x * 0.115926;
      return pink;
    };
    // The filter's own level, measured.
    double sum = 0;
    // The filter's output level is measured on 200000 samples so its noise can be scaled to
    // exactly the target RMS. Its state carries on into the noise that is added.
    for (int i = 0; i < 200000; ++i) {
      const double v = pinkNext();
      sum += v * v;
    }
    const double pinkRms = std::sqrt(sum / 200000);
    Sound chunk;
    // Works in 65536-sample chunks until the input runs out; WavWriter clamps sums that exceed
    // full scale.
    while (readWavChunk(f, chunk, 1 << 16)) {
      for (float& v : chunk) {
        v += float(pinkNext() / pinkRms * target);
      }
      w.write(chunk);
    }
    return w.close();
  }
  if (condition.startsWith(QLatin1String("velocidade"))) {
    *speed = 1.0 + condition.mid(10).toDouble() / 100.0;
    return run(QStringLiteral("sox"),
               {in, out, QStringLiteral("speed"), QString::number(*speed, 'f', 4),
                QStringLiteral("rate"), QString::number(kRate)},
               error);
  }
  QStringList filter;
  // Compresses, then normalises to -23 integrated loudness with a -2 true-peak ceiling; -ar keeps
  // the output at kRate.
  if (condition == QLatin1String("loudness-23"))
    filter = {QStringLiteral("-af"),
              QStringLiteral("acompressor=threshold=0.125:ratio=4:attack=5:release=200,"
                             "loudnorm=I=-23:TP=-2:LRA=7"),
              QStringLiteral("-ar"), QString::number(kRate)};
  else if (condition == QLatin1String("ganho+6"))
    filter = {QStringLiteral("-af"), QStringLiteral("volume=6dB,alimiter=limit=0.99")};
  else if (condition == QLatin1String("ganho-6"))
    filter = {QStringLiteral("-af"), QStringLiteral("volume=-6dB")};
  if (!filter.isEmpty())
    return run(ffmpeg, quiet + QStringList{QStringLiteral("-i"), in} + filter + QStringList{out},
               error);
  // A black 160x120 picture at 10 frames per second is generated and muxed with the programme's
  // sound; -shortest ends the file with the sound.
  if (condition == QLatin1String("wma")) {
    // As the recorder writes it: ASF with WMV2 pictures and WMA2 sound, 48 kHz stereo, 128 kb/s.
    return run(
        ffmpeg,
        quiet +
            QStringList{QStringLiteral("-i"),        in,
                        QStringLiteral("-f"),        QStringLiteral("lavfi"),
                        QStringLiteral("-i"),        QStringLiteral("color=c=black:s=160x120:r=10"),
                        QStringLiteral("-map"),      QStringLiteral("1:v"),
                        QStringLiteral("-map"),      QStringLiteral("0:a"),
                        QStringLiteral("-shortest"), QStringLiteral("-c:v"),
                        QStringLiteral("wmv2"),      QStringLiteral("-b:v"),
                        QStringLiteral("50k"),       QStringLiteral("-c:a"),
                        QStringLiteral("wmav2"),     QStringLiteral("-b:a"),
                        QStringLiteral("128k"),      QStringLiteral("-ar"),
                        QStringLiteral("48000"),     QStringLiteral("-ac"),
                        QStringLiteral("2"),         QStringLiteral("-f"),
                        QStringLiteral("asf"),       out},
        error);
  }
  if (condition == QLatin1String("mp2-aac")) {
    const QString mp2 = out + QStringLiteral(".mp2");
    // Two lossy generations: MP2 at 192 kb/s, 48 kHz stereo, then that file re-encoded to AAC at
    // 96 kb/s.
    const bool ok = run(ffmpeg,
                        quiet + QStringList{QStringLiteral("-i"), in, QStringLiteral("-c:a"),
                                            QStringLiteral("mp2"), QStringLiteral("-b:a"),
                                            QStringLiteral("192k"), QStringLiteral("-ar"),
                                            QStringLiteral("48000"), QStringLiteral("-ac"),
                                            QStringLiteral("2"), mp2},
                        error) &&
                    run(ffmpeg,
                        quiet + QStringList{QStringLiteral("-i"), mp2, QStringLiteral("-c:a"),
                                            QStringLiteral("aac"), QStringLiteral("-b:a"),
                                            QStringLiteral("96k"), out},
                        error);
    // The intermediate MP2 file is removed whether or not both steps succeeded.
    QFile::remove(mp2);
    return ok;
  }
  *error = QStringLiteral("unknown condition %1").arg(condition);
  return false;
}

// Nearest rank on a sorted copy: index floor(p/100 × n), clamped to n - 1. With 10 errors, p = 90
// gives index 9, and p = 100 is clamped to 9. No errors give 0.
double Score::startErrorPercentile(double p) const {
  if (startErrors.empty()) return 0;
  std::vector<double> e = startErrors;
  std::sort(e.begin(), e.end());
  return e[std::min(e.size() - 1, size_t(p / 100.0 * double(e.size())))];
}

// Each registered insertion, in order, greedily claims the nearest unused report with its piece's
// name that starts within 2 s of the insertion start divided by speed. Unclaimed reports,
// including any naming a distractor, become false reports.
Score score(const Corpus& corpus, const std::vector<Found>& reports, double speed) {
  Score s;
  s.reports = int(reports.size());
  std::vector<bool> used(reports.size(), false);
  for (const Insertion& in : corpus.insertions) {
    const Piece& piece = corpus.pieces[size_t(in.piece)];
    if (!piece.registered) continue;
    ++s.expected;
    // The 0.05 s margin absorbs the 0.1 s rounding applied to aired lengths.
    const bool cut = in.aired < piece.seconds - 0.05;
    if (cut) ++s.cutShort;
    const double start = in.start / speed;
    int best = -1;
    for (size_t r = 0; r < reports.size(); ++r) {
      if (used[r] || reports[r].piece != piece.name) continue;
      if (std::fabs(reports[r].start - start) > 2.0) continue;
      if (best < 0 ||
          std::fabs(reports[r].start - start) < std::fabs(reports[size_t(best)].start - start))
        best = int(r);
    }
    if (best < 0) {
      s.misses << QStringLiteral("%1 em %2 s (%3 de %4 s)")
                      .arg(piece.name)
                      .arg(start, 0, 'f', 1)
                      .arg(in.aired, 0, 'f', 1)
                      .arg(piece.seconds);
      continue;
    }
    used[size_t(best)] = true;
    ++s.found;
    s.startErrors.push_back(std::fabs(reports[size_t(best)].start - start));
    s.lowestScore = std::min(s.lowestScore, reports[size_t(best)].score);
    // A cut-short insertion counts as flagged when its report gives an aired fraction under 0.97.
    if (cut && reports[size_t(best)].aired < 0.97) ++s.cutShortFlagged;
  }
  for (size_t r = 0; r < reports.size(); ++r) {
    if (used[r]) continue;
    ++s.falseReports;
    const Found& f = reports[r];
    QString aired;  // what was inserted there, if anything
    for (const Insertion& in : corpus.insertions) {
      // Insertion times are divided by speed to match the processed file. An overlap of positive
      // length with the report marks the insertion as what was really playing.
      const double a = in.start / speed, b = (in.start + in.aired) / speed;
      if (std::min(b, f.end) - std::max(a, f.start) > 0)
        aired += QStringLiteral(" onde tocou %1 em %2 s (%3 de %4 s)")
                     .arg(corpus.pieces[size_t(in.piece)].name)
                     .arg(a, 0, 'f', 1)
                     .arg(in.aired, 0, 'f', 1)
                     .arg(corpus.pieces[size_t(in.piece)].seconds);
    }
    s.falses << QStringLiteral("%1 em %2-%3 s (%4 %, pontuação %5)%6")
                    .arg(f.piece)
                    .arg(f.start, 0, 'f', 1)
                    .arg(f.end, 0, 'f', 1)
                    .arg(100 * f.aired, 0, 'f', 0)
                    .arg(f.score, 0, 'f', 1)
                    .arg(aired);
  }
  return s;
}

}  // namespace airingcorpus
