#include "core/inifile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QSaveFile>
#include <QStringDecoder>
#include <optional>
#include <utility>

#include "core/error.h"

namespace quorvi {

namespace {

constexpr qsizetype kMaxValueLength = 2047;
constexpr char kBom[] = "\xEF\xBB\xBF";

// One physical line; untouched lines are written back from these exact bytes.
struct Line {
  QByteArray text;  // without its line ending
  QByteArray eol;   // "\n", "\r\n", or empty for a last line without one
};

struct Document {
  QList<Line> lines;
  QByteArray eol = "\n";  // style of the file's first line break, used for new lines
};

struct Entry {
  enum Kind { Other, Section, Key } kind = Other;
  QString name;
  qsizetype equals = -1;  // byte offset of the "=" of a key line
};

// Where a section and one of its keys are, for both reading and writing.
struct Location {
  int section = -1;
  int key = -1;
  int last = -1;  // the section's header or last key line: where a new key goes after
};

Document split(const QByteArray& data) {
  Document doc;
  bool styleSeen = false;
  qsizetype start = 0;
  while (start < data.size()) {
    const qsizetype newline = data.indexOf('\n', start);
    if (newline < 0) {
      doc.lines.append({data.mid(start), {}});
      break;
    }
    qsizetype end = newline;
    QByteArray eol = "\n";
    if (end > start && data[end - 1] == '\r') {
      --end;
      eol = "\r\n";
    }
    if (!styleSeen) {
      doc.eol = eol;
      styleSeen = true;
    }
    doc.lines.append({data.mid(start, end - start), eol});
    start = newline + 1;
  }
  return doc;
}

QByteArray join(const Document& doc) {
  QByteArray out;
  for (const Line& line : doc.lines) out += line.text + line.eol;
  return out;
}

// UTF-8, but a line that is not valid UTF-8 (a file written elsewhere in a single-byte code page)
// is read as Latin-1 so its accented letters still come out.
QString decode(QByteArrayView bytes) {
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = decoder(bytes);
  return decoder.hasError() ? QString::fromLatin1(bytes) : text;
}

qsizetype bomLength(const Document& doc, int index) {
  return index == 0 && doc.lines[0].text.startsWith(kBom) ? qsizetype(sizeof kBom - 1) : 0;
}

Entry classify(const Document& doc, int index) {
  const QByteArray& bytes = doc.lines[index].text;
  const qsizetype skip = bomLength(doc, index);
  const QString text = decode(QByteArrayView(bytes).sliced(skip)).trimmed();
  Entry entry;
  if (text.isEmpty() || text.startsWith(u';') || text.startsWith(u'#')) return entry;
  if (text.startsWith(u'[')) {
    const qsizetype close = text.indexOf(u']', 1);
    entry.kind = Entry::Section;
    entry.name = text.mid(1, close < 0 ? -1 : close - 1).trimmed();
    return entry;
  }
  const qsizetype equals = bytes.indexOf('=', skip);
  if (equals < 0) return entry;
  entry.kind = Entry::Key;
  entry.name = decode(QByteArrayView(bytes).sliced(skip, equals - skip)).trimmed();
  entry.equals = equals;
  return entry;
}

bool sameName(const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

// Only the first section of a name counts, and within it the first key of a name.
Location locate(const Document& doc, const QString& section, const QString& key) {
  Location at;
  for (int i = 0; i < doc.lines.size(); ++i) {
    const Entry entry = classify(doc, i);
    if (entry.kind == Entry::Section) {
      if (at.section >= 0) break;
      if (sameName(entry.name, section)) at.section = at.last = i;
    } else if (entry.kind == Entry::Key && at.section >= 0) {
      at.last = i;
      if (at.key < 0 && sameName(entry.name, key)) at.key = i;
    }
  }
  return at;
}

QString valueOf(const Line& line) {
  const qsizetype equals = line.text.indexOf('=');
  return decode(QByteArrayView(line.text).sliced(equals + 1)).trimmed();
}

std::optional<QByteArray> readAll(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  return file.readAll();
}

// Decimal with an optional sign, or "0x" and up to 32 bits of hex digits (taken as a 32-bit
// pattern, so 0xFFFFFFFF is -1). Nothing else is a number.
std::optional<int> parseNumber(const QString& text) {
  const bool hex = text.size() > 2 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X');
  qsizetype i = hex ? 2 : 0;
  bool negative = false;
  if (!hex && i < text.size() && (text[i] == u'-' || text[i] == u'+')) {
    negative = text[i] == u'-';
    ++i;
  }
  if (i == text.size()) return std::nullopt;
  const qint64 limit = hex ? qint64(0xFFFFFFFF) : qint64(0x80000000);
  qint64 value = 0;
  for (; i < text.size(); ++i) {
    const char16_t c = text[i].toLower().unicode();
    int digit = -1;
    if (c >= u'0' && c <= u'9')
      digit = c - u'0';
    else if (hex && c >= u'a' && c <= u'f')
      digit = c - u'a' + 10;
    if (digit < 0) return std::nullopt;
    value = value * (hex ? 16 : 10) + digit;
    if (value > limit) return std::nullopt;
  }
  if (hex) return int(quint32(value));
  if (negative) return int(-value);
  if (value > 0x7FFFFFFF) return std::nullopt;
  return int(value);
}

// After the rename, so the new directory entry itself survives a crash.
void syncFolder(const QString& filePath) {
  const QByteArray folder = QFile::encodeName(QFileInfo(filePath).absolutePath());
  const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

IniFile::IniFile(QString path) : path_(std::move(path)) {}

QString IniFile::ReadString(const QString& section, const QString& key,
                            const QString& fallback) const {
  const auto data = readAll(path_);
  if (!data) return fallback;
  const Document doc = split(*data);
  const Location at = locate(doc, section.trimmed(), key.trimmed());
  if (at.key < 0) return fallback;
  QString value = valueOf(doc.lines[at.key]);
  if (value.size() > kMaxValueLength) {
    value.truncate(kMaxValueLength);
    if (value.back().isHighSurrogate()) value.chop(1);
  }
  return value;
}

int IniFile::ReadInteger(const QString& section, const QString& key, int fallback) const {
  return parseNumber(ReadString(section, key, QString())).value_or(fallback);
}

bool IniFile::ReadBool(const QString& section, const QString& key, bool fallback) const {
  return ReadInteger(section, key, fallback ? 1 : 0) != 0;
}

void IniFile::WriteString(const QString& section, const QString& key, const QString& value) {
  const QString fullPath = QFileInfo(path_).absoluteFilePath();
  const QFileInfo info(path_);
  const bool existed = info.exists();
  QByteArray data;
  if (existed) {
    // A rename would replace a read-only file, so its permission is checked here.
    if (info.isDir() || !info.isWritable()) throw WriteError(fullPath);
    const auto current = readAll(path_);
    if (!current) throw WriteError(fullPath);
    data = *current;
  }

  Document doc = split(data);
  const QString sectionName = section.trimmed();
  const QString keyName = key.trimmed();
  // A line break inside a value would split it into lines of its own.
  QString flat = value;
  flat.replace(u'\r', u' ').replace(u'\n', u' ');
  const QByteArray encoded = flat.toUtf8();

  auto insertAfter = [&doc](int index, QByteArray text) {
    if (index >= 0 && doc.lines[index].eol.isEmpty()) doc.lines[index].eol = doc.eol;
    doc.lines.insert(index + 1, {std::move(text), doc.eol});
  };

  const Location at = locate(doc, sectionName, keyName);
  if (at.key >= 0) {
    // Keep the key's spelling and the blanks around "=", replace only the value.
    Line& line = doc.lines[at.key];
    qsizetype start = line.text.indexOf('=') + 1;
    while (!encoded.isEmpty() && start < line.text.size() &&
           (line.text[start] == ' ' || line.text[start] == '\t'))
      ++start;
    line.text = line.text.left(start) + encoded;
  } else if (at.section >= 0) {
    insertAfter(at.last, keyName.toUtf8() + '=' + encoded);
  } else {
    const int end = int(doc.lines.size()) - 1;
    insertAfter(end, '[' + sectionName.toUtf8() + ']');
    insertAfter(end + 1, keyName.toUtf8() + '=' + encoded);
  }

  QSaveFile out(path_);
  if (!out.open(QIODevice::WriteOnly)) throw WriteError(fullPath);
  // A replaced file keeps its permissions (the temporary copy is created with them); a new
  // file may hold a password.
  if (!existed && ::fchmod(out.handle(), S_IRUSR | S_IWUSR) != 0) {
    out.cancelWriting();
    throw WriteError(fullPath);
  }
  const QByteArray bytes = join(doc);
  if (out.write(bytes) != bytes.size() || !out.commit()) throw WriteError(fullPath);
  syncFolder(path_);
}

void IniFile::WriteInteger(const QString& section, const QString& key, int value) {
  WriteString(section, key, QString::number(value));
}

void IniFile::WriteBool(const QString& section, const QString& key, bool value) {
  WriteString(section, key, value ? QStringLiteral("1") : QStringLiteral("0"));
}

}  // namespace quorvi
