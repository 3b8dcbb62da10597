#include "core/inifile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>

#include "core/error.h"
#include "core/filemodes.h"
#include "core/uniquefd.h"

namespace quorvi {

namespace {

constexpr qsizetype kMaxValueLength = 2047;
constexpr QByteArrayView kBom("\xEF\xBB\xBF");

// A settings file may have millions of lines: it is read forward through a small buffer, and
// a line is decoded only when its bytes are not plain ASCII or its value is wanted.
constexpr qsizetype kBufferBytes = 256 * 1024;

// A physical line. Offsets are in the file; the text is [begin, end), without "\r\n" or "\n",
// and stays valid until the reader moves on. `next` starts the following line.
struct Line {
  qint64 begin = 0;
  qint64 end = 0;
  qint64 next = 0;
  QByteArrayView text;
  bool hasBreak() const { return next > end; }
};

struct Entry {
  enum Kind { Other, Section, Key } kind = Other;
  QByteArrayView ascii;  // the name as written, blanks included, when it is plain ASCII
  QString decoded;       // otherwise the name decoded and trimmed
  bool isAscii = true;
  qsizetype equals = -1;  // where a key line's "=" is in its text
};

bool isBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool isHigh(char c) { return uchar(c) >= 0x80; }
bool isAscii(QByteArrayView bytes) { return std::none_of(bytes.begin(), bytes.end(), isHigh); }

QByteArrayView trimmedAscii(QByteArrayView bytes) {
  while (!bytes.isEmpty() && isBlank(bytes.front())) bytes = bytes.sliced(1);
  while (!bytes.isEmpty() && isBlank(bytes.back())) bytes.chop(1);
  return bytes;
}

// UTF-8, but a piece that is not valid UTF-8 (a file written elsewhere in a single-byte code
// page) is read as Latin-1 so its accented letters still come out.
QString decode(QByteArrayView bytes) {
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = decoder(bytes);
  return decoder.hasError() ? QString::fromLatin1(bytes) : text;
}

bool sameName(const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

qsizetype bomLength(const Line& line) {
  return line.begin == 0 && line.text.startsWith(kBom) ? kBom.size() : 0;
}

// Where the first character after blanks is; the text's size for a blank line.
qsizetype firstNonBlank(const Line& line) {
  qsizetype first = bomLength(line);
  while (first < line.text.size() && isBlank(line.text[first])) ++first;
  return first;
}

// A line whose leading characters are not plain ASCII is classified on its decoded text, as a
// blank or a bracket may hide among them.
Entry classifyDecoded(const Line& line) {
  const qsizetype skip = bomLength(line);
  const QByteArrayView bytes = line.text.sliced(skip);
  const QString text = decode(bytes).trimmed();
  Entry entry;
  entry.isAscii = false;
  if (text.isEmpty() || text.startsWith(u';') || text.startsWith(u'#')) return entry;
  if (text.startsWith(u'[')) {
    const qsizetype close = text.indexOf(u']', 1);
    entry.kind = Entry::Section;
    entry.decoded = text.mid(1, close < 0 ? -1 : close - 1).trimmed();
    return entry;
  }
  const qsizetype equals = bytes.indexOf('=');
  if (equals < 0) return entry;
  entry.kind = Entry::Key;
  entry.decoded = decode(bytes.first(equals)).trimmed();
  entry.equals = skip + equals;
  return entry;
}

Entry classify(const Line& line) {
  const QByteArrayView text = line.text;
  const qsizetype first = firstNonBlank(line);
  if (first == text.size()) return {};
  const char lead = text[first];
  if (isHigh(lead)) return classifyDecoded(line);
  if (lead == ';' || lead == '#') return {};
  Entry entry;
  if (lead == '[') {
    qsizetype close = first + 1;
    while (close < text.size() && text[close] != ']' && !isHigh(text[close])) ++close;
    if (close < text.size() && text[close] != ']') return classifyDecoded(line);
    entry.kind = Entry::Section;
    entry.ascii = text.sliced(first + 1, close - first - 1);
    return entry;
  }
  const qsizetype equals = text.indexOf('=', first);
  if (equals < 0) return {};
  entry.kind = Entry::Key;
  entry.equals = equals;
  const qsizetype skip = bomLength(line);
  const QByteArrayView name = text.sliced(skip, equals - skip);
  if (isAscii(name)) {
    entry.ascii = name;
  } else {
    entry.isAscii = false;
    entry.decoded = decode(name).trimmed();
  }
  return entry;
}

// A line that may open a section: its first character after blanks is "[" or not plain ASCII.
bool maybeSection(const Line& line) {
  const qsizetype first = firstNonBlank(line);
  return first < line.text.size() && (line.text[first] == '[' || isHigh(line.text[first]));
}

QString valueOf(const Line& line, const Entry& key) {
  return decode(line.text.sliced(key.equals + 1)).trimmed();
}

// A section or key name asked for. Names compare without regard to case; when both sides are
// plain ASCII the bytes are compared as they stand.
class Name {
 public:
  explicit Name(const QString& name) : text_(name.trimmed()) {
    isAscii_ =
        std::all_of(text_.cbegin(), text_.cend(), [](QChar c) { return c.unicode() < 0x80; });
    if (isAscii_) latin_ = text_.toLatin1();
  }

  const QString& text() const { return text_; }

  bool matches(const Entry& entry) const {
    if (!entry.isAscii) return sameName(entry.decoded, text_);
    const QByteArrayView name = trimmedAscii(entry.ascii);
    if (!isAscii_) return sameName(QString::fromLatin1(name), text_);
    return name.size() == latin_.size() &&
           qstrnicmp(name.data(), name.size(), latin_.constData(), latin_.size()) == 0;
  }

 private:
  QString text_;
  QByteArray latin_;
  bool isAscii_ = true;
};

// Keys whose value makes the file a secret, in any section.
const std::array<Name, 4>& passwordNames() {
  static const std::array<Name, 4> names{Name(QStringLiteral("streaming_password")),
                                         Name(QStringLiteral("streaming_senha_espectador")),
                                         Name(QStringLiteral("password")),
                                         Name(QStringLiteral("senha"))};
  return names;
}

bool isPasswordKey(const Entry& entry) {
  const auto& names = passwordNames();
  return std::any_of(names.begin(), names.end(),
                     [&](const Name& name) { return name.matches(entry); });
}

bool isPasswordKey(const QString& key) {
  const auto& names = passwordNames();
  return std::any_of(names.begin(), names.end(),
                     [&](const Name& name) { return sameName(name.text(), key); });
}

// The first "[" or byte above 0x7F in [pos, size), looking at eight bytes at a time.
qsizetype findBracketOrHigh(const char* data, qsizetype pos, qsizetype size) {
  constexpr quint64 kOnes = 0x0101010101010101ULL;
  constexpr quint64 kHighs = 0x8080808080808080ULL;
  constexpr quint64 kBrackets = kOnes * quint64('[');
  for (; pos + 8 <= size; pos += 8) {
    quint64 word;
    std::memcpy(&word, data + pos, 8);
    const quint64 x = word ^ kBrackets;
    if ((((x - kOnes) & ~x) | word) & kHighs) break;
  }
  while (pos < size && data[pos] != '[' && !isHigh(data[pos])) ++pos;
  return pos;
}

// Reads a file forward, line by line, through a buffer that only grows for a line (or, for a
// writer, a stretch not yet copied out) longer than itself.
class LineReader {
 public:
  // A writer keeps the bytes it has not copied out yet in the buffer; see release().
  explicit LineReader(QFile& file, bool keepUnreleased = false)
      : file_(file), keepUnreleased_(keepUnreleased), buffer_(kBufferBytes, Qt::Uninitialized) {}

  bool failed() const { return failed_; }

  bool next(Line& line) {
    for (;;) {
      const char* data = buffer_.constData();
      const auto* newline =
          static_cast<const char*>(std::memchr(data + pos_, '\n', size_t(filled_ - pos_)));
      if (newline) {
        const qsizetype at = newline - data;
        const qsizetype end = at > pos_ && data[at - 1] == '\r' ? at - 1 : at;
        line = {base_ + pos_, base_ + end, base_ + at + 1, QByteArrayView(data + pos_, end - pos_)};
        pos_ = at + 1;
        return true;
      }
      if (!fill()) break;
    }
    if (pos_ == filled_) return false;
    line = {base_ + pos_, base_ + filled_, base_ + filled_,
            QByteArrayView(buffer_.constData() + pos_, filled_ - pos_)};
    pos_ = filled_;
    return true;
  }

  // The next line that may open a section (see maybeSection); the lines before it go unread.
  bool nextMaybeSection(Line& line) {
    for (;;) {
      const char* data = buffer_.constData();
      const qsizetype hit = findBracketOrHigh(data, pos_, filled_);
      if (hit < filled_) {
        qsizetype begin = hit;
        while (begin > pos_ && data[begin - 1] != '\n') --begin;
        pos_ = begin;
        if (!next(line)) return false;
        if (maybeSection(line)) return true;
        continue;
      }
      // Nothing in the rest of the buffer: its whole lines are done with.
      if (const void* last = ::memrchr(data + pos_, '\n', size_t(filled_ - pos_)))
        pos_ = static_cast<const char*>(last) - data + 1;
      if (!fill()) return false;
    }
  }

  // Bytes [from, to) of the file, from lines read and not released.
  QByteArrayView bytes(qint64 from, qint64 to) const {
    return QByteArrayView(buffer_.constData() + (from - base_), to - from);
  }

  // A writer has copied out everything before `offset`.
  void release(qint64 offset) { released_ = offset; }

 private:
  // Drops what is no longer needed and reads more; false at the end of the file or on an error.
  bool fill() {
    if (atEnd_) return false;
    const qsizetype drop = keepUnreleased_ ? std::min(qsizetype(released_ - base_), pos_) : pos_;
    if (drop > 0) {
      std::memmove(buffer_.data(), buffer_.constData() + drop, size_t(filled_ - drop));
      filled_ -= drop;
      pos_ -= drop;
      base_ += drop;
    }
    if (filled_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
    const qint64 got = file_.read(buffer_.data() + filled_, buffer_.size() - filled_);
    if (got <= 0) {
      atEnd_ = true;
      failed_ = got < 0;
      return false;
    }
    filled_ += qsizetype(got);
    return true;
  }

  QFile& file_;
  const bool keepUnreleased_;
  QByteArray buffer_;
  qint64 base_ = 0;  // the file offset of the buffer's first byte
  qsizetype pos_ = 0;
  qsizetype filled_ = 0;
  qint64 released_ = 0;
  bool atEnd_ = false;
  bool failed_ = false;
};

// Only the first section of a name counts, and within it the first key of a name.
std::optional<QString> find(QFile& file, const Name& section, const Name& key) {
  LineReader reader(file);
  Line line;
  bool inside = false;
  while (!inside && reader.nextMaybeSection(line)) {
    const Entry entry = classify(line);
    inside = entry.kind == Entry::Section && section.matches(entry);
  }
  while (inside && reader.next(line)) {
    const Entry entry = classify(line);
    if (entry.kind == Entry::Section) break;
    if (entry.kind == Entry::Key && key.matches(entry)) return valueOf(line, entry);
  }
  return std::nullopt;
}

struct Copied {
  bool ok = true;
  bool passwordLeft = false;  // a password other than the key written
};

// Copies `in` (none for a new file) to `out` with the key's value replaced in place, or the key
// appended after the last key of its section, or the section appended at the end of the file.
// One pass; every other byte is copied as it was.
Copied copyWithValue(QFile* in, QIODevice& out, const Name& section, const Name& key,
                     const QByteArray& value) {
  Copied result;
  QByteArray eol = "\n";  // the style of the file's first line break, for new lines
  bool eolSeen = false;
  bool endsWithBreak = true;
  enum { Before, Inside, After } where = Before;
  bool written = false;
  qint64 lastNext = 0;  // after the section's header or last key line: where a new key goes
  bool lastHasBreak = true;
  qint64 copied = 0;  // `out` holds the input up to here
  qint64 size = 0;

  std::optional<LineReader> reader;
  if (in) reader.emplace(*in, true);
  auto put = [&](QByteArrayView bytes) {
    if (out.write(bytes.data(), bytes.size()) != bytes.size()) result.ok = false;
  };
  auto copyTo = [&](qint64 offset) {
    put(reader->bytes(copied, offset));
    copied = offset;
    reader->release(copied);
  };
  auto keyLine = [&] { return key.text().toUtf8() + '=' + value + eol; };

  Line line;
  while (reader && result.ok && reader->next(line)) {
    size = line.next;
    endsWithBreak = line.hasBreak();
    if (!eolSeen && line.hasBreak()) {
      eolSeen = true;
      eol = line.next - line.end == 2 ? "\r\n" : "\n";
    }
    const Entry entry = classify(line);
    bool isTarget = false;
    if (entry.kind == Entry::Section) {
      if (where == Inside) {
        where = After;
        if (!written) {
          copyTo(lastNext);
          put(keyLine());
          written = true;
        }
      } else if (where == Before && section.matches(entry)) {
        where = Inside;
        lastNext = line.next;
        lastHasBreak = line.hasBreak();
      }
    } else if (entry.kind == Entry::Key) {
      if (where == Inside && !written && key.matches(entry)) {
        // Keep the key's spelling and the blanks around "=", replace only the value.
        qsizetype cut = entry.equals + 1;
        while (!value.isEmpty() && cut < line.text.size() &&
               (line.text[cut] == ' ' || line.text[cut] == '\t'))
          ++cut;
        copyTo(line.begin + cut);
        put(value);
        copied = line.end;
        reader->release(copied);
        written = isTarget = true;
      } else if (where == Inside && !written) {
        lastNext = line.next;
        lastHasBreak = line.hasBreak();
      }
      if (!isTarget && !result.passwordLeft && isPasswordKey(entry))
        result.passwordLeft = !valueOf(line, entry).isEmpty();
    }
    // Copy out as the reading goes, short of where a new key may still go.
    const qint64 safe = where == Inside && !written ? lastNext : line.next;
    if (safe - copied >= kBufferBytes / 4) copyTo(safe);
  }
  if (reader && reader->failed()) result.ok = false;
  if (!result.ok) return result;

  if (where == Inside && !written) {
    copyTo(lastNext);
    put((lastHasBreak ? QByteArray() : eol) + keyLine());
  }
  if (reader) copyTo(size);
  if (where == Before)
    put((endsWithBreak ? QByteArray() : eol) + '[' + section.text().toUtf8() + ']' + eol +
        keyLine());
  return result;
}

// After the rename, so the new directory entry itself survives a crash.
void syncFolder(const QString& filePath) {
  const QByteArray folder = QFile::encodeName(QFileInfo(filePath).absolutePath());
  const UniqueFd fd(::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) ::fsync(fd.get());
}

}  // namespace

// Decimal with an optional sign, or "0x" and up to 32 bits of hex digits (taken as a 32-bit
// pattern, so 0xFFFFFFFF is -1). Nothing else is a number.
std::optional<int> iniInteger(const QString& text) {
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

IniFile::IniFile(QString path) : path_(std::move(path)) {}

QString IniFile::ReadString(const QString& section, const QString& key,
                            const QString& fallback) const {
  QFile file(path_);
  if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) return fallback;
  auto value = find(file, Name(section), Name(key));
  if (!value) return fallback;
  if (value->size() > kMaxValueLength) {
    value->truncate(kMaxValueLength);
    if (value->back().isHighSurrogate()) value->chop(1);
  }
  return *value;
}

int IniFile::ReadInteger(const QString& section, const QString& key, int fallback) const {
  return iniInteger(ReadString(section, key, QString())).value_or(fallback);
}

bool IniFile::ReadBool(const QString& section, const QString& key, bool fallback) const {
  return ReadInteger(section, key, fallback ? 1 : 0) != 0;
}

void IniFile::WriteString(const QString& section, const QString& key, const QString& value) {
  const QString fullPath = QFileInfo(path_).absoluteFilePath();
  const QFileInfo info(path_);
  const bool existed = info.exists();
  // A rename would replace a read-only file, so its permission is checked here.
  if (existed && (info.isDir() || !info.isWritable())) throw WriteError(fullPath);
  QFile in(path_);
  if (existed && !in.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) throw WriteError(fullPath);

  const Name keyName(key);
  // A line break inside a value would split it into lines of its own.
  QString flat = value;
  flat.replace(u'\r', u' ').replace(u'\n', u' ');
  const QByteArray encoded = flat.toUtf8();

  QSaveFile out(path_);
  if (!out.open(QIODevice::WriteOnly)) throw WriteError(fullPath);
  auto fail = [&] {
    out.cancelWriting();
    throw WriteError(fullPath);
  };
  // The temporary copy starts with the old file's permissions and is owner-only while written.
  // A replaced file gets its permissions back unless a password ends up in it; a new file stays
  // owner-only.
  struct stat st {};
  if (::fstat(out.handle(), &st) != 0 || !setFileMode(out, kSecretFileMode)) fail();
  const Copied copied =
      copyWithValue(existed ? &in : nullptr, out, Name(section), keyName, encoded);
  if (!copied.ok) fail();
  const bool password = copied.passwordLeft ||
                        (isPasswordKey(keyName.text()) && !decode(encoded).trimmed().isEmpty());
  if (existed && !password && ::fchmod(out.handle(), st.st_mode & 07777) != 0) fail();
  if (!out.commit()) throw WriteError(fullPath);
  syncFolder(path_);
}

void IniFile::WriteInteger(const QString& section, const QString& key, int value) {
  WriteString(section, key, QString::number(value));
}

void IniFile::WriteBool(const QString& section, const QString& key, bool value) {
  WriteString(section, key, value ? QStringLiteral("1") : QStringLiteral("0"));
}

}  // namespace quorvi
