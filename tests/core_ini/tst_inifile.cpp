/*
 * Tests IniFile, which reads and writes a single INI file named by its path. Each Read call opens
 * the file again and keeps nothing between calls. Each Write call rewrites the file and changes
 * only the target line, or adds the key or the section, leaving every other byte as it was. Every
 * test function and data row gets a fresh temporary folder from init; put writes raw bytes there,
 * contents reads them back and mode reads the permission bits. The tables fix the parsing rules,
 * the placement of new lines, the owner-only mode for files holding a password, and the WriteError
 * raised when a write fails.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <limits>

#include "core/error.h"
#include "core/inifile.h"

using namespace quorvi;

namespace {

// A value that no row's file holds, so getting it back proves the lookup found nothing.
const QString kFallback = QStringLiteral("<default>");

}  // namespace

class IniFileTest : public QObject {
  Q_OBJECT

 private slots:
  void init();

  void readString_data();
  void readString();
  void missingFile();
  void readInteger_data();
  void readInteger();
  void readBool_data();
  void readBool();
  void rereadsEveryTime();

  void write_data();
  void write();
  void roundTrip_data();
  void roundTrip();
  void typedWrites();
  void permissions();
  void passwordMakesFileOwnerOnly_data();
  void passwordMakesFileOwnerOnly();
  void largeFile();
  void writeFailure_data();
  void writeFailure();

 private:
  // The file need not exist; rows create it with put or through IniFile's own writes.
  QString iniPath() const { return dir_->filePath(QStringLiteral("system.ini")); }
  void put(const QByteArray& bytes) const;
  QByteArray contents() const;
  mode_t mode() const;

  // Replaced in init; dropping the old QTemporaryDir removes its folder and everything in it.
  std::unique_ptr<QTemporaryDir> dir_;
};

void IniFileTest::init() {
  // QtTest calls init before every test function and once per data row, so no row sees a file left
  // by another.
  dir_ = std::make_unique<QTemporaryDir>();
  QVERIFY(dir_->isValid());
}

// A failed check here ends only this helper and marks the test failed; the calling test keeps
// running.
void IniFileTest::put(const QByteArray& bytes) const {
  QFile file(iniPath());
  QVERIFY(file.open(QIODevice::WriteOnly));
  QCOMPARE(file.write(bytes), bytes.size());
}

// The marker makes a missing file fail QCOMPARE against the expected bytes, instead of passing as
// empty when empty bytes are expected.
QByteArray IniFileTest::contents() const {
  QFile file(iniPath());
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

mode_t IniFileTest::mode() const {
  struct stat st {};
  // The 07777 mask drops the file-type bits and keeps the permission, setuid, setgid and sticky
  // bits. It returns 0 when stat fails, which no expected mode equals.
  return ::stat(QFile::encodeName(iniPath()).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

void IniFileTest::readString_data() {
  QTest::addColumn<QByteArray>("file");
  QTest::addColumn<QString>("section");
  QTest::addColumn<QString>("key");
  QTest::addColumn<QString>("expected");

  QTest::newRow("LF") << QByteArray("[A]\nk=v\n") << "A"
                      << "k"
                      << "v";
  QTest::newRow("CRLF") << QByteArray("[A]\r\nk=v\r\nj=w\r\n") << "A"
                        << "k"
                        << "v";
  QTest::newRow("no final line break") << QByteArray("[A]\nk=v") << "A"
                                       << "k"
                                       << "v";
  // Section and key names match without regard to case: [canal1] is found by CANAL1 and
  // VIDEO_Device by video_device.
  QTest::newRow("names without case") << QByteArray("[canal1]\nVIDEO_Device=3\n") << "CANAL1"
                                      << "video_device"
                                      << "3";
  // Blanks and tabs are trimmed around the section line, inside its brackets, around the key and
  // around the value, but the blank inside "v w" is kept.
  QTest::newRow("names and value trimmed")
      << QByteArray("  [ A ]  \n \t k \t=  \t v w \t \n") << "A"
      << "k"
      << "v w";
  QTest::newRow("caller names trimmed") << QByteArray("[A]\nk=v\n") << " A "
                                        << " k "
                                        << "v";
  // Only the first '=' splits key from value; later ones belong to the value.
  QTest::newRow("text after first equals") << QByteArray("[A]\nk=a=b\n") << "A"
                                           << "k"
                                           << "a=b";
  QTest::newRow("present but empty") << QByteArray("[A]\nk=\n") << "A"
                                     << "k"
                                     << "";
  // A key before any section belongs to no section, so looking it up under A gives the fallback.
  QTest::newRow("key before any section") << QByteArray("k=orphan\n[A]\nj=1\n") << "A"
                                          << "k" << kFallback;
  QTest::newRow("orphan key does not shadow") << QByteArray("k=orphan\n[A]\nk=inside\n") << "A"
                                              << "k"
                                              << "inside";
  // The first matching key wins even when a later line differs only in case.
  QTest::newRow("duplicate key first wins") << QByteArray("[A]\nk=first\nK=second\n") << "A"
                                            << "k"
                                            << "first";
  QTest::newRow("key only in another section") << QByteArray("[A]\nj=1\n[B]\nk=2\n") << "A"
                                               << "k" << kFallback;
  QTest::newRow("missing section") << QByteArray("[A]\nk=v\n") << "B"
                                   << "k" << kFallback;
  QTest::newRow("missing key") << QByteArray("[A]\nk=v\n") << "A"
                               << "j" << kFallback;
  QTest::newRow("comments and blanks around")
      << QByteArray("; note\n\n[A]\n; k=commented\n\nk=v\n# end\n") << "A"
      << "k"
      << "v";
  // The byte order mark is skipped, so the first line is still read as the section header.
  QTest::newRow("byte order mark") << QByteArray("\xEF\xBB\xBF[A]\nk=v\n") << "A"
                                   << "k"
                                   << "v";
  QTest::newRow("UTF-8 value") << QByteArray(
                                      "[A]\nk=/mnt/grava\xC3\xA7\xC3\xB5"
                                      "es\n")
                               << "A"
                               << "k" << QString::fromUtf8("/mnt/gravações");
  QTest::newRow("UTF-8 section") << QByteArray("[Cana\xC3\xA7\xC3\xA3o]\nk=v\n")
                                 << QString::fromUtf8("CANAÇÃO") << "k"
                                 << "v";
  // Bytes that are not valid UTF-8 are decoded as a single-byte encoding instead of failing, as
  // the expected São Paulo shows.
  QTest::newRow("single-byte value") << QByteArray("[A]\nk=S\xE3o Paulo\n") << "A"
                                     << "k" << QString::fromUtf8("São Paulo");
  // A line opens a section only when, after trimming, it starts with '['; "k=[B]" and "j= [x" stay
  // values of A, and the real [B] further down still opens B.
  QTest::newRow("brackets inside a value") << QByteArray("[A]\nk=[B]\nj= [x\n[B]\nk=2\n") << "A"
                                           << "k"
                                           << "[B]";
  QTest::newRow("section after values with brackets")
      << QByteArray("[A]\nk=[B]\nj= [x\n[B]\nk=2\n") << "B"
      << "k"
      << "2";
  // A header with no closing bracket still opens the section named by the rest of the line.
  QTest::newRow("section without closing bracket") << QByteArray("[A\nk=v\n") << "A"
                                                   << "k"
                                                   << "v";
  // A no-break space before the bracket is trimmed like any blank, in both its UTF-8 and its
  // single-byte form, so the line still opens B.
  QTest::newRow("no-break space before a section")
      << QByteArray("[A]\nk=1\n\xC2\xA0[B]\nk=2\n") << "B"
      << "k"
      << "2";
  QTest::newRow("single-byte no-break space before a section")
      << QByteArray("[A]\nk=1\n\xA0[B]\nk=2\n") << "B"
      << "k"
      << "2";
  QTest::newRow("UTF-8 key") << QByteArray("[A]\nchave_\xC3\xA7=1\n") << "A"
                             << QString::fromUtf8("CHAVE_Ç") << "1";
  // Values are cut to 2047 characters. 292 shows that a value of exactly 2047 with no final line
  // break is kept whole.
  QTest::newRow("value cut to 2047") << "[A]\nk=" + QByteArray(3000, 'x') + "\n"
                                     << "A"
                                     << "k" << QString(2047, u'x');
  QTest::newRow("value of 2047 kept") << "[A]\nk=" + QByteArray(2047, 'x') << "A"
                                      << "k" << QString(2047, u'x');
}

void IniFileTest::readString() {
  QFETCH(QByteArray, file);
  QFETCH(QString, section);
  QFETCH(QString, key);
  QFETCH(QString, expected);
  put(file);
  QCOMPARE(IniFile(iniPath()).ReadString(section, key, kFallback), expected);
}

void IniFileTest::missingFile() {
  // A file that does not exist and a path that is a folder both give the fallback from every read
  // type.
  for (const QString& path : {iniPath(), dir_->path()}) {
    const IniFile ini(path);
    QCOMPARE(ini.ReadString("A", "k", kFallback), kFallback);
    QCOMPARE(ini.ReadInteger("A", "k", 42), 42);
    QCOMPARE(ini.ReadBool("A", "k", true), true);
  }
  // Reading never creates the file.
  QVERIFY(!QFile::exists(iniPath()));
}

void IniFileTest::readInteger_data() {
  QTest::addColumn<QByteArray>("value");
  QTest::addColumn<int>("expected");
  const int fallback = -77;
  QTest::newRow("decimal") << QByteArray("3600") << 3600;
  QTest::newRow("zero") << QByteArray("0") << 0;
  QTest::newRow("negative") << QByteArray("-5") << -5;
  QTest::newRow("plus sign") << QByteArray("+5") << 5;
  QTest::newRow("blanks trimmed") << QByteArray("  7  ") << 7;
  QTest::newRow("largest") << QByteArray("2147483647") << std::numeric_limits<int>::max();
  QTest::newRow("smallest") << QByteArray("-2147483648") << std::numeric_limits<int>::min();
  // A number outside the int range gives the fallback rather than wrapping around.
  QTest::newRow("too large") << QByteArray("2147483648") << fallback;
  // Hex needs a 0x or 0X prefix and is read as a 32-bit pattern, so 0xFFFFFFFF gives -1 while
  // 0x100000000 needs 33 bits and falls back. A sign before the prefix, a bare prefix or a bad
  // digit also falls back.
  QTest::newRow("hex") << QByteArray("0x1F") << 31;
  QTest::newRow("hex capital X") << QByteArray("0X1f") << 31;
  QTest::newRow("hex 32-bit pattern") << QByteArray("0xFFFFFFFF") << -1;
  QTest::newRow("hex beyond 32 bits") << QByteArray("0x100000000") << fallback;
  QTest::newRow("hex prefix alone") << QByteArray("0x") << fallback;
  QTest::newRow("hex bad digit") << QByteArray("0x1G") << fallback;
  QTest::newRow("hex with sign") << QByteArray("-0x1F") << fallback;
  QTest::newRow("dollar is not hex") << QByteArray("$1F") << fallback;
  QTest::newRow("word") << QByteArray("abc") << fallback;
  // The whole trimmed value must be a number; trailing letters, a fraction, a lone sign or nothing
  // at all give the fallback.
  QTest::newRow("trailing letters") << QByteArray("12abc") << fallback;
  QTest::newRow("fraction") << QByteArray("1.5") << fallback;
  QTest::newRow("sign alone") << QByteArray("-") << fallback;
  QTest::newRow("empty") << QByteArray("") << fallback;
}

void IniFileTest::readInteger() {
  QFETCH(QByteArray, value);
  QFETCH(int, expected);
  put("[A]\nk=" + value + "\n");
  QCOMPARE(IniFile(iniPath()).ReadInteger("A", "k", -77), expected);
}

void IniFileTest::readBool_data() {
  QTest::addColumn<QByteArray>("file");
  QTest::addColumn<bool>("fallback");
  QTest::addColumn<bool>("expected");
  // Any value read as an integer counts as true unless it is zero, so -2 is true and 0x0 is false.
  // A value that is not an integer, such as "yes", gives the fallback whichever way it points.
  QTest::newRow("one") << QByteArray("[A]\nk=1\n") << false << true;
  QTest::newRow("zero") << QByteArray("[A]\nk=0\n") << true << false;
  QTest::newRow("other number") << QByteArray("[A]\nk=-2\n") << false << true;
  QTest::newRow("hex zero") << QByteArray("[A]\nk=0x0\n") << true << false;
  QTest::newRow("word, default yes") << QByteArray("[A]\nk=yes\n") << true << true;
  QTest::newRow("word, default no") << QByteArray("[A]\nk=yes\n") << false << false;
  QTest::newRow("missing, default yes") << QByteArray("[A]\n") << true << true;
  QTest::newRow("missing, default no") << QByteArray("[A]\n") << false << false;
}

void IniFileTest::readBool() {
  QFETCH(QByteArray, file);
  QFETCH(bool, fallback);
  QFETCH(bool, expected);
  put(file);
  QCOMPARE(IniFile(iniPath()).ReadBool("A", "k", fallback), expected);
}

void IniFileTest::rereadsEveryTime() {
  // Built before the file exists; each later read sees the latest put, and after removal the
  // fallback, so nothing is cached.
  const IniFile ini(iniPath());
  put("[A]\nk=1\n");
  QCOMPARE(ini.ReadInteger("A", "k", 0), 1);
  put("[A]\nk=2\n");
  QCOMPARE(ini.ReadInteger("A", "k", 0), 2);
  QVERIFY(QFile::remove(iniPath()));
  QCOMPARE(ini.ReadInteger("A", "k", 0), 0);
}

void IniFileTest::write_data() {
  QTest::addColumn<QByteArray>("before");
  QTest::addColumn<QString>("section");
  QTest::addColumn<QString>("key");
  QTest::addColumn<QString>("value");
  QTest::addColumn<QByteArray>("after");

  // Only the text after '=' changes. The blanks around "=" in "Video_Device = 1", the comments,
  // the blank line and the other section stay byte for byte, and the case-folded CANAL1 finds
  // [Canal1].
  QTest::newRow("replace keeps everything else")
      << QByteArray(
             "; top\n[Canal1]\nVideo_Device = 1\nfoo=bar\n\n; note\n[CANAL2]\nvideo_device=2\n")
      << "CANAL1"
      << "video_device"
      << "7"
      << QByteArray(
             "; top\n[Canal1]\nVideo_Device = 7\nfoo=bar\n\n; note\n[CANAL2]\nvideo_device=2\n");
  // The old value goes together with the blank after '=', leaving "k =".
  QTest::newRow("replace with empty") << QByteArray("[A]\nk = old\n") << "A"
                                      << "k"
                                      << "" << QByteArray("[A]\nk =\n");
  QTest::newRow("replace keeps CRLF") << QByteArray("[A]\r\nk=1\r\nj=2\r\n") << "A"
                                      << "k"
                                      << "9" << QByteArray("[A]\r\nk=9\r\nj=2\r\n");
  // Only the first duplicate is replaced, the same line a read would return.
  QTest::newRow("replace first duplicate") << QByteArray("[A]\nk=1\nk=2\n") << "A"
                                           << "K"
                                           << "9" << QByteArray("[A]\nk=9\nk=2\n");
  // Bytes outside the changed line are copied as they are, so the byte order mark and a
  // single-byte line are not re-encoded.
  QTest::newRow("replace keeps byte order mark and other encodings")
      << QByteArray("\xEF\xBB\xBF[A]\nname=S\xE3o\nk=1\n") << "A"
      << "k"
      << "2" << QByteArray("\xEF\xBB\xBF[A]\nname=S\xE3o\nk=2\n");
  // A new key goes straight after the section's last key line, ahead of the blank line and the
  // comment that lead into B.
  QTest::newRow("append key before blank line and next section")
      << QByteArray("[A]\na=1\n\n; about B\n[B]\nb=2\n") << "a"
      << "c"
      << "3" << QByteArray("[A]\na=1\nc=3\n\n; about B\n[B]\nb=2\n");
  // With no keys in the section, the new key goes straight after the header, before the blank
  // line.
  QTest::newRow("append key to section without keys")
      << QByteArray("[A]\n\n[B]\nb=2\n") << "A"
      << "c"
      << "3" << QByteArray("[A]\nc=3\n\n[B]\nb=2\n");
  QTest::newRow("append key keeps CRLF") << QByteArray("[A]\r\na=1\r\n\r\n[B]\r\n") << "A"
                                         << "c"
                                         << "3" << QByteArray("[A]\r\na=1\r\nc=3\r\n\r\n[B]\r\n");
  // When the last line has no break, one is added before the new key, and the new line ends with a
  // break of its own.
  QTest::newRow("append key after last line without break") << QByteArray("[A]\na=1") << "A"
                                                            << "b"
                                                            << "2" << QByteArray("[A]\na=1\nb=2\n");
  // The key before any section is not part of S, so the write appends a new key to S instead of
  // changing it.
  QTest::newRow("orphan key is not the section's") << QByteArray("k=0\n[S]\nx=1\n") << "S"
                                                   << "k"
                                                   << "5" << QByteArray("k=0\n[S]\nx=1\nk=5\n");
  // A section that is not found is appended at the end of the file, with its header followed by
  // the key.
  QTest::newRow("append section at end") << QByteArray("[A]\na=1\n\n") << "DELETAR"
                                         << "dias"
                                         << "0" << QByteArray("[A]\na=1\n\n[DELETAR]\ndias=0\n");
  QTest::newRow("append section after last line without break")
      << QByteArray("[A]\na=1") << "N"
      << "k"
      << "v" << QByteArray("[A]\na=1\n[N]\nk=v\n");
  // New lines take the break style of the file's first line break. 436 shows an empty file getting
  // LF and the caller's names trimmed.
  QTest::newRow("append section keeps CRLF") << QByteArray("[A]\r\na=1\r\n") << "N"
                                             << "k"
                                             << "v" << QByteArray("[A]\r\na=1\r\n[N]\r\nk=v\r\n");
  QTest::newRow("empty file") << QByteArray() << " N "
                              << " k "
                              << "v" << QByteArray("[N]\nk=v\n");
  // Each CR and each LF in the value becomes a space, so a value cannot spill onto a second line:
  // "a\r\nb" is written as "a  b".
  QTest::newRow("line breaks in value flattened") << QByteArray("[A]\n") << "A"
                                                  << "k"
                                                  << "a\r\nb" << QByteArray("[A]\nk=a  b\n");
  // Values are written as UTF-8.
  QTest::newRow("accented value") << QByteArray("[A]\n") << "A"
                                  << "k" << QString::fromUtf8("ção")
                                  << QByteArray("[A]\nk=\xC3\xA7\xC3\xA3o\n");
}

void IniFileTest::write() {
  QFETCH(QByteArray, before);
  QFETCH(QString, section);
  QFETCH(QString, key);
  QFETCH(QString, value);
  QFETCH(QByteArray, after);
  put(before);
  IniFile(iniPath()).WriteString(section, key, value);
  QCOMPARE(contents(), after);
}

void IniFileTest::roundTrip_data() {
  QTest::addColumn<QString>("value");
  QTest::addColumn<QString>("expected");
  QTest::newRow("accented name") << QString::fromUtf8("Canal São João ção")
                                 << QString::fromUtf8("Canal São João ção");
  QTest::newRow("accented folder")
      << QString::fromUtf8("/mnt/gravações") << QString::fromUtf8("/mnt/gravações");
  QTest::newRow("empty") << ""
                         << "";
  QTest::newRow("blanks around are trimmed") << "  padded  "
                                             << "padded";
  QTest::newRow("brackets and equals") << "[x]=y"
                                       << "[x]=y";
}

void IniFileTest::roundTrip() {
  QFETCH(QString, value);
  QFETCH(QString, expected);
  IniFile ini(iniPath());
  // Writing to two case forms of an accented section name must leave one section, so case folding
  // also covers letters outside ASCII.
  ini.WriteString(QString::fromUtf8("Seção"), "k", "first");
  ini.WriteString(QString::fromUtf8("SEÇÃO"), "k", value);
  // Values come back trimmed, and brackets or '=' inside a value are not parsed again.
  QCOMPARE(ini.ReadString(QString::fromUtf8("seção"), "K", kFallback), expected);
}

void IniFileTest::typedWrites() {
  IniFile ini(iniPath());
  ini.WriteInteger("A", "neg", -5);
  ini.WriteInteger("A", "min", std::numeric_limits<int>::min());
  ini.WriteBool("A", "yes", true);
  ini.WriteBool("A", "no", false);
  // Integers are written in decimal, including the smallest int, and booleans as 1 and 0; each new
  // key lands after the previous one, in call order.
  QCOMPARE(contents(), QByteArray("[A]\nneg=-5\nmin=-2147483648\nyes=1\nno=0\n"));
  QCOMPARE(ini.ReadInteger("A", "min", 0), std::numeric_limits<int>::min());
  QCOMPARE(ini.ReadBool("A", "yes", false), true);
  QCOMPARE(ini.ReadBool("A", "no", true), false);
}

void IniFileTest::permissions() {
  IniFile ini(iniPath());
  ini.WriteString("A", "k", "1");
  // A file created by a write is owner read and write only.
  QCOMPARE(mode(), mode_t(0600));

  QCOMPARE(::chmod(QFile::encodeName(iniPath()).constData(), 0640), 0);
  ini.WriteString("A", "k", "2");
  // Rewriting an existing file keeps the mode it already had, here 0640, rather than resetting it.
  QCOMPARE(mode(), mode_t(0640));

  // The temporary file is renamed away, never left behind.
  QCOMPARE(QDir(dir_->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
           QStringList{"system.ini"});
}

// A file open to everyone (0644) before the write.
void IniFileTest::passwordMakesFileOwnerOnly_data() {
  QTest::addColumn<QByteArray>("before");
  QTest::addColumn<QString>("section");
  QTest::addColumn<QString>("key");
  QTest::addColumn<QString>("value");
  QTest::addColumn<int>("mode");

  // The file ends up 0600 when, after the write, any section holds a key named streaming_password,
  // streaming_senha_espectador, senha or password, in any case and with blanks trimmed, and with a
  // non-blank value, even when the write touched another key or section.
  QTest::newRow("password typed") << QByteArray("[CANAL1]\nstreaming_password=\n") << "CANAL1"
                                  << "streaming_password"
                                  << "segredo" << 0600;
  QTest::newRow("password appended") << QByteArray("[CANAL1]\nstreaming_user=op\n") << "canal1"
                                     << "Streaming_Password"
                                     << "segredo" << 0600;
  QTest::newRow("password in a new section") << QByteArray("[CANAL]\ncanal=CANAL1\n") << "CANAL4"
                                             << "streaming_password"
                                             << "segredo" << 0600;
  QTest::newRow("other key, password in another section")
      << QByteArray("[CANAL1]\nstreaming_password = x\n[CANAL2]\n") << "CANAL2"
      << "descritor"
      << "A" << 0600;
  QTest::newRow("catalog senha") << QByteArray("[CATALOGO]\n Senha = x \n") << "DELETAR"
                                 << "dias"
                                 << "0" << 0600;
  QTest::newRow("catalog password") << QByteArray("[A]\nk=1\n[BANCO]\nPASSWORD=x") << "A"
                                    << "k"
                                    << "2" << 0600;
  QTest::newRow("viewers' password typed") << QByteArray("[CANAL1]\nstreaming=1\n") << "CANAL1"
                                           << "streaming_senha_espectador"
                                           << "segredo" << 0600;
  QTest::newRow("viewers' password in another section")
      << QByteArray("[CANAL2]\nstreaming_senha_espectador=x\n[CANAL1]\n") << "CANAL1"
      << "descritor"
      << "A" << 0600;
  QTest::newRow("accented password") << QByteArray("[A]\nsenha=\n") << "A"
                                     << "senha" << QString::fromUtf8("ção") << 0600;
  // Clearing the first duplicate leaves the second one with "y", so the file still holds a
  // password.
  QTest::newRow("cleared, a duplicate left")
      << QByteArray("[A]\nstreaming_password=x\nstreaming_password=y\n") << "A"
      << "streaming_password"
      << "" << 0600;
  // From here on no non-blank password remains: a typed value of blanks is trimmed to empty, and
  // passwords in comments or under names that only look alike do not count, so the mode stays
  // 0644.
  QTest::newRow("no password") << QByteArray("[A]\nk=1\n") << "A"
                               << "k"
                               << "2" << 0644;
  QTest::newRow("empty password") << QByteArray("[A]\nstreaming_password=\n") << "A"
                                  << "k"
                                  << "1" << 0644;
  QTest::newRow("blank password typed") << QByteArray("[A]\n") << "A"
                                        << "streaming_password"
                                        << " \t " << 0644;
  QTest::newRow("password cleared") << QByteArray("[A]\nstreaming_password=x\n") << "A"
                                    << "streaming_password"
                                    << "" << 0644;
  QTest::newRow("commented out") << QByteArray("; senha=x\n[A]\n# password=y\n") << "A"
                                 << "k"
                                 << "1" << 0644;
  QTest::newRow("names that only look alike")
      << QByteArray("[A]\nstreaming_password2=x\nsenhas=y\nmy password=z\nk=[password=w]\n") << "A"
      << "k"
      << "1" << 0644;
}

void IniFileTest::passwordMakesFileOwnerOnly() {
  QFETCH(QByteArray, before);
  QFETCH(QString, section);
  QFETCH(QString, key);
  QFETCH(QString, value);
  QFETCH(int, mode);
  put(before);
  // Each row starts from 0644, so any change to 0600 comes from the write.
  QCOMPARE(::chmod(QFile::encodeName(iniPath()).constData(), 0644), 0);
  IniFile ini(iniPath());
  ini.WriteString(section, key, value);
  QCOMPARE(this->mode(), mode_t(mode));
  // Also checks the value was stored, trimmed the same way a read trims it.
  QCOMPARE(ini.ReadString(section, key, kFallback), value.trimmed());
}

// Many lines of every kind: lookups across sections and writes keep every other byte.
void IniFileTest::largeFile() {
  // The file has a byte order mark and CRLF first, three sections of 20000 keys with mixed LF and
  // CRLF breaks, and a comment naming [S0] plus a blank line after every 5000th key. Each value
  // holds i % 23 copies of the section's letter.
  QByteArray file = "\xEF\xBB\xBF; generated\r\n";
  for (int s = 0; s < 3; ++s) {
    file += "[S" + QByteArray::number(s) + "]\r\n";
    for (int i = 0; i < 20000; ++i) {
      file += "k" + QByteArray::number(i) + " = " + QByteArray(i % 23, char('a' + s));
      if (i % 997 == 0) file += "[S9] S\xE3o";  // a bracket and a single-byte letter
      file += i % 3 ? "\n" : "\r\n";
      if (i % 5000 == 0) file += "; [S0]\n\n";
    }
    file += "last=" + QByteArray::number(s) + "\n";
  }
  put(file);
  IniFile ini(iniPath());
  QCOMPARE(ini.ReadString("s2", "LAST", kFallback), "2");
  // 19999 % 23 is 12, so k19999 in S1 holds twelve b.
  QCOMPARE(ini.ReadString("S1", "k19999", kFallback), QString(19999 % 23, u'b'));
  // 997 % 23 is 8, so eight a and then the appended text, whose bracket did not start a section.
  QCOMPARE(ini.ReadString("S0", "k997", kFallback),
           QString(997 % 23, u'a') + QString::fromUtf8("[S9] São"));
  // Keys run from k0 to k19999, and S9 never appears as a header, only inside values.
  QCOMPARE(ini.ReadString("S1", "k20000", kFallback), kFallback);
  QCOMPARE(ini.ReadString("S9", "k1", kFallback), kFallback);

  ini.WriteString("S1", "k10001", "novo");
  // 9 is the length of "k10001 = ", so at points just past it. Since 10001 % 3 is 2, that line
  // ends in LF, and the old nineteen b up to that LF are what "novo" replaces.
  const qsizetype at = file.indexOf("k10001 = ", file.indexOf("[S1]")) + 9;
  file = file.left(at) + "novo" + file.mid(file.indexOf('\n', at));
  QCOMPARE(contents(), file);

  ini.WriteString("S1", "nova", "1");
  // 7 is the length of "last=1\n", so the insert point is just after S1's last key.
  const qsizetype end = file.indexOf("last=1\n") + 7;
  file.insert(end, "nova=1\r\n");  // after the section's last key, in the file's first style
  QCOMPARE(contents(), file);
}

void IniFileTest::writeFailure_data() {
  QTest::addColumn<QString>("kind");
  QTest::newRow("missing folder") << "missing folder";
  QTest::newRow("path is a folder") << "folder";
  QTest::newRow("read-only file") << "read-only file";
  QTest::newRow("read-only folder") << "read-only folder";
}

void IniFileTest::writeFailure() {
  QFETCH(QString, kind);
  // Permission bits do not stop root, so the two read-only cases are skipped when the effective
  // user is root.
  const bool root = ::geteuid() == 0;
  QString path = iniPath();
  QByteArray before;
  if (kind == "missing folder") {
    path = dir_->filePath("missing/system.ini");
  } else if (kind == "folder") {
    QVERIFY(QDir(dir_->path()).mkdir("system.ini"));
  } else if (kind == "read-only file") {
    if (root) QSKIP("root writes read-only files");
    before = "[A]\nk=1\n";
    put(before);
    QVERIFY(QFile::setPermissions(path, QFile::ReadOwner));
  } else if (kind == "read-only folder") {
    if (root) QSKIP("root writes into read-only folders");
    before = "[A]\nk=1\n";
    put(before);
    // With the folder read-only the file itself is still writable, but no temporary file can be
    // created beside it.
    QVERIFY(QFile::setPermissions(dir_->path(), QFile::ReadOwner | QFile::ExeOwner));
  }
  // Gives the owner full rights on the folder again so QTemporaryDir can delete it; this is needed
  // after the read-only folder case and does no harm otherwise.
  const auto restore = qScopeGuard([this] {
    QFile::setPermissions(dir_->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  });

  try {
    IniFile(path).WriteString("A", "k", "2");
    QFAIL("no error raised");
  } catch (const WriteError& e) {
    // The message names the path exactly as the caller passed it.
    QCOMPARE(e.message(), "Unable to write to " + path);
  }
  // A failed write leaves an existing file as it was.
  if (!before.isEmpty()) QCOMPARE(contents(), before);
}

QTEST_APPLESS_MAIN(IniFileTest)
#include "tst_inifile.moc"
