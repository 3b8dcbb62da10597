#pragma once

#include <QString>
#include <optional>

namespace quorvi {

// The sectioned settings file (system.ini). Opened afresh for every read and every write;
// nothing is cached. Section and key names compare without regard to case; values are trimmed
// and cut to 2047 characters on read. Writes replace a value in place, append a missing key at
// the end of its section and a missing section at the end of the file, leave every other line
// alone, and go through a temporary file + rename so a crash never leaves half a file.
// The file is UTF-8. It is created owner-only (0600), and a write that leaves a password in it
// (a non-empty streaming_password, password or senha in any section) makes it owner-only; other
// writes keep the file's permissions. Each read or write is one pass over the file's bytes.
class IniFile {
 public:
  explicit IniFile(QString path);

  const QString& path() const { return path_; }

  QString ReadString(const QString& section, const QString& key, const QString& fallback) const;
  // Decimal, or hex when the text starts with "0x" and is longer than two characters;
  // fallback for a missing key or text that is no number.
  int ReadInteger(const QString& section, const QString& key, int fallback) const;
  bool ReadBool(const QString& section, const QString& key, bool fallback) const;

  // Raise WriteError ("Unable to write to <path>") when the file cannot be written.
  void WriteString(const QString& section, const QString& key, const QString& value);
  void WriteInteger(const QString& section, const QString& key, int value);
  void WriteBool(const QString& section, const QString& key, bool value);

 private:
  QString path_;
};

// A value as ReadInteger reads it: decimal with an optional sign, or "0x" and hex digits taken
// as a 32-bit pattern; nullopt for anything else.
std::optional<int> iniInteger(const QString& text);

}  // namespace quorvi
