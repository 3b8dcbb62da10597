// A system.ini of 50 MB with 3.5 million keys in several sections: one key read, one key
// written, the window's start-up reading (REC tab shown, then the window's show handler; the
// first reading loads channel 1 into the SETUP tab) and "Salvar", each with its peak resident
// memory, against a plain awk and python3 pass over the same file.
// Usage: bench_settings [megabytes] [keys]
#include <malloc.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "app/TFrmPrincipal.h"
#include "bench_common.h"
#include "core/inifile.h"
#include "core/tdm.h"
#include "settings/setup_tab.h"
#include "station/channel.h"
#include "station/station.h"

using namespace quorvi;

namespace {

const char* const kSections[] = {"CANAL", "CANAL1", "CANAL2", "CANAL3", "CANAL4", "DELETAR"};

// A channel profile as "Salvar" writes it; CANAL4 is the current channel.
const char kProfile[] =
    "video_device=0\naudio_device=0\naudioinput=0\naudiomono=0\naudiolevel=32000\n"
    "audiobalance=0\ndescritor=CANAL DE TESTE\nvideo_input=0\nvideo_size=0\nvideo_subtype=0\n"
    "video_standard=0\ncaminho=/srv/gravacoes/\nnome_arquivo=0\nformato=ASF\nduracao=3600\n"
    "osd=1\ninput_type=0\ntv_channel=10\nstreaming=0\nstreaming_porta=5555\n"
    "streaming_user=operador\nstreaming_password=segredo\nstreaming_url=\nbitrate=128\n"
    "aspecto=0\nlargura=320\naltura=240\n";

// Each section holds an equal share of filler keys before its own keys, so every lookup walks
// a long section and the current channel sits near the end of the file. Every 50,000th value
// is Latin-1, not UTF-8, as a file edited elsewhere may have.
QByteArray buildFile(qint64 targetBytes, qint64 keys) {
  QByteArray data;
  data.reserve(targetBytes + 4096);
  const qint64 perSection = keys / qint64(std::size(kSections));
  const qint64 budget = targetBytes - qint64(std::size(kSections)) * 600;
  char line[64];
  qint64 n = 0;
  for (const char* section : kSections) {
    data += '[';
    data += section;
    data += "]\n";
    for (qint64 i = 0; i < perSection; ++i, ++n) {
      // Values sized so the file ends near its target size.
      const qint64 width = std::clamp<qint64>((budget - data.size()) / (keys - n) - 10, 1, 40);
      const int len =
          std::snprintf(line, sizeof line, "k%07lld=%0*lld\n", n, int(width), n % 100000);
      data.append(line, len);
      if (n % 50000 == 0) data.insert(data.size() - 1, " S\xE3o Paulo");
    }
    const QByteArray name(section);
    if (name == "CANAL") data += "canal=CANAL4\n";
    if (name.startsWith("CANAL") && name.size() > 5) data += kProfile;
    if (name == "DELETAR") data += "dias=0\n";
  }
  return data;
}

void save(const QString& path, const QByteArray& data) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size()) {
    std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    std::exit(2);
  }
}

QByteArray load(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Peak resident memory since the last reset, in MiB (VmHWM; reset through clear_refs).
void resetPeak() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

double statusMiB(const char* field) {
  double kib = 0;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char row[256];
    const size_t len = std::strlen(field);
    while (std::fgets(row, sizeof row, f))
      if (std::strncmp(row, field, len) == 0) kib = std::atof(row + len);
    std::fclose(f);
  }
  return kib / 1024.0;
}

struct Figure {
  double ms = 0;
  double peakMiB = 0;    // the process's peak resident memory during the runs
  double growthMiB = 0;  // that peak above the resident memory before them
};

// Median time of `runs` runs; the peak of all of them.
Figure measure(int runs, const std::function<void()>& work) {
  std::vector<double> times;
  Figure fig;
  for (int i = 0; i < runs; ++i) {
    malloc_trim(0);  // memory freed earlier must not count as resident before the run
    const double before = statusMiB("VmRSS:");
    resetPeak();
    QElapsedTimer t;
    t.start();
    work();
    times.push_back(double(t.nsecsElapsed()) / 1e6);
    const double peak = statusMiB("VmHWM:");
    fig.peakMiB = std::max(fig.peakMiB, peak);
    fig.growthMiB = std::max(fig.growthMiB, peak - before);
  }
  std::sort(times.begin(), times.end());
  fig.ms = times[times.size() / 2];
  return fig;
}

double runTool(const QString& program, const QStringList& args, QByteArray* out = nullptr) {
  QProcess p;
  p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  QElapsedTimer t;
  t.start();
  p.start(program, args);
  if (!p.waitForFinished(-1) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
    std::fprintf(stderr, "%s failed\n", qPrintable(program));
    std::exit(2);
  }
  const double ms = double(t.nsecsElapsed()) / 1e6;
  if (out) *out = p.readAllStandardOutput().trimmed();
  return ms;
}

double medianOf(int runs, const std::function<double()>& once) {
  std::vector<double> v;
  for (int i = 0; i < runs; ++i) v.push_back(once());
  return median(v);
}

void row(const char* what, const Figure& fig, double reference, const char* against) {
  std::printf("  %-44s %10.1f ms  %7.1f MiB (+%6.1f)  %7.1fx %s\n", what, fig.ms, fig.peakMiB,
              fig.growthMiB, fig.ms / reference, against);
}

bool failed = false;
void check(bool ok, const char* what) {
  if (ok) return;
  std::printf("  FAILED: %s\n", what);
  failed = true;
}

}  // namespace

int main(int argc, char* argv[]) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const qint64 megabytes = argc > 1 ? QByteArray(argv[1]).toLongLong() : 50;
  const qint64 keys = argc > 2 ? QByteArray(argv[2]).toLongLong() : 3500000;

  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("system.ini"));
  const QByteArray original = buildFile(megabytes * 1024 * 1024, keys);
  save(path, original);
  std::printf("system.ini: %.1f MiB, %lld keys in %zu sections\n",
              double(original.size()) / (1024.0 * 1024.0), keys + 27 * 4 + 2, std::size(kSections));

  // References: the same lookup as one awk pass, the same rewrite as a python3 one-liner.
  const QString python = QFile::exists(QStringLiteral("/usr/bin/python3"))
                             ? QStringLiteral("/usr/bin/python3")
                             : QStringLiteral("python3");
  QByteArray awkValue;
  const double awkMs = medianOf(3, [&] {
    return runTool(QStringLiteral("awk"),
                   {QStringLiteral("-F="),
                    QStringLiteral("/^\\[/ { s = tolower($0); next } "
                                   "s == \"[canal4]\" && tolower($1) == \"altura\" "
                                   "{ print $2; exit }"),
                    path},
                   &awkValue);
  });
  const QString middleKey = QStringLiteral("k%1").arg(keys / 2, 7, 10, QLatin1Char('0'));
  const QString copy = dir.filePath(QStringLiteral("copy.ini"));
  save(copy, original);
  const double pythonMs = medianOf(3, [&] {
    return runTool(python, {QStringLiteral("-c"),
                            QStringLiteral("import os,sys\n"
                                           "p=sys.argv[1]\n"
                                           "d=open(p,'rb').read()\n"
                                           "k=b'\\n'+sys.argv[2].encode()+b'='\n"
                                           "d=d.replace(k,k+b'x',1)\n"
                                           "f=open(p+'.tmp','wb')\n"
                                           "f.write(d)\n"
                                           "f.flush()\n"
                                           "os.fsync(f.fileno())\n"
                                           "f.close()\n"
                                           "os.rename(p+'.tmp',p)\n"),
                            copy, middleKey});
  });
  QFile::remove(copy);
  check(awkValue == "240", "awk found no height");
  std::printf("\nreferences\n");
  std::printf("  %-44s %10.1f ms\n", "awk: one key, one pass", awkMs);
  std::printf("  %-44s %10.1f ms\n", "python3: read, replace, write, fsync, rename", pythonMs);

  std::printf("\n  %-44s %13s  %20s  %s\n", "quorvi", "time", "peak resident (growth)", "ratio");
  IniFile ini(path);
  QString value;
  row("read the current channel's last key",
      measure(
          5,
          [&] { value = ini.ReadString(QStringLiteral("CANAL4"), QStringLiteral("altura"), {}); }),
      awkMs, "awk");
  check(value == QLatin1String("240"), "read gave the wrong height");
  row("read a key that is missing",
      measure(5,
              [&] {
                value = ini.ReadString(QStringLiteral("CANAL4"), QStringLiteral("ausente"), "-");
              }),
      awkMs, "awk");
  check(value == QLatin1String("-"), "a missing key was found");

  // One value in the middle of the file; everything else must stay byte for byte.
  row("write one key",
      measure(
          1, [&] { ini.WriteString(QStringLiteral("CANAL3"), middleKey, QStringLiteral("novo")); }),
      pythonMs, "python3");
  {
    const QByteArray after = load(path);
    const QByteArray needle = '\n' + middleKey.toLatin1() + '=';
    const qsizetype at = original.indexOf(needle) + needle.size();
    const qsizetype end = original.indexOf('\n', at);
    check(after == original.left(at) + "novo" + original.mid(end), "write changed other bytes");
  }
  save(path, original);

  TDM dm(dir.filePath(QStringLiteral("data.db")));
  Station station({dir.path() + u'/', dir.path() + u'/', dm.store(), {}, {}, {}});
  TFrmPrincipal window(&dm, &station);
  row("window start (show: REC tab + show handler)", measure(1, [&] { window.show(); }), awkMs,
      "awk");
  check(station.channel().canal_atual() == QLatin1String("CANAL4"),
        "start-up read the wrong channel");
  check(window.findChild<QLineEdit*>(QStringLiteral("edpassword"))->text() ==
            QLatin1String("segredo"),
        "SETUP tab missed channel 1");
  row("REC tab shown again (leconfig)", measure(1, [&] { window.leconfig(); }), awkMs, "awk");
  row("channel loaded into SETUP (rgcanalClick)",
      measure(1, [&] { window.setupTab().rgcanalClick(); }), awkMs, "awk");
  row("Salvar (btsalvarClick, 28 writes)", measure(1, [&] { window.setupTab().btsalvarClick(); }),
      pythonMs, "python3");
  check(ini.ReadString(QStringLiteral("CANAL1"), QStringLiteral("streaming_password"), {}) ==
            QLatin1String("segredo"),
        "Salvar lost the password");
  std::printf("\nresident now %.1f MiB\n", statusMiB("VmRSS:"));
  return failed ? 1 : 0;
}
