#pragma once
// A plan's structured run log as the plan's status reads it: the parser of
// one line and the reader that follows the file while the engine appends to
// it from another process. Only whole lines are read: text behind the last
// line end waits for its line end. A file that was replaced or rewritten
// (shorter than what was read, another file at the path, or other first
// bytes, which the engine makes differ for every new log) is read again
// from its beginning.
//
// Not thread-safe: one monitor's task uses it.

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "lampwick/Cancellation.h"

namespace LampwickLib::Status {

class BackupStatusTracker;

struct BackupError {
  std::string Domain;
  std::int64_t Code = 0;
  // With the engine's own keys ("-msg-", "-cause-") as they were written.
  std::map<std::string, std::string> Props;
  bool operator==(const BackupError&) const = default;
};

struct ErrorLogEntry {
  std::int64_t UnixTime = 0;  // seconds since 1970 UTC; 0 for none
  BackupError Error;
};

// A line that breaks the grammar; what() is "Unexpected end of line" or
// "Unexpected syntax in structured log line.".
class StructuredLogSyntaxError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Fields of one line, left to right; each read consumes its separating
// comma. Texts are UTF-8 as the file holds them.
class BackupStatusLineParser {
 public:
  explicit BackupStatusLineParser(std::string_view line) : m_line(line) {}

  bool AtEnd() const { return m_pos >= m_line.size(); }
  // To the next comma or the end of the line.
  std::string ReadField();
  // A plain field with the writer's escapes undone (an error's domain).
  std::string ReadUnescapedField();
  // A quoted string; a comma or the end of the line must follow it.
  std::string ReadQuotedField();
  // A quoted field, or a plain one where there is no opening quote or no
  // closing one.
  std::string ReadOptionallyQuotedField();
  // {"key":"value",...} with at least one pair (a later key replaces an
  // earlier one), then the one character behind it.
  std::map<std::string, std::string> ReadMap();
  // domain,code,map; none for the writer's no-error form "_,_,{}".
  std::optional<BackupError> ReadErrorPart();

  // "YYYY-MM-DDThh:mm:ss" in UTC as Unix seconds; 0 for a text that is no
  // such time (the writer's "xxxx-xx-xxTxx:xx:xx" for an unset one).
  static std::int64_t ParseTimeStamp(std::string_view text);
  // The content of a quoted string, unescaped in one pass: \n, \r, \; (a
  // comma), \" and \\; any other backslash stays as it is.
  static std::string Unescape(std::string_view text);

 private:
  // From an opening quote through its closing one, unescaped; none (and
  // nothing consumed) without a closing quote.
  std::optional<std::string> TryReadQuoted();
  void ExpectFieldEnd();

  std::string_view m_line;
  size_t m_pos = 0;
};

// Hands one line to the tracker. Returns whether it counts as an entry (a
// time stamp and a kind were there); a line that fails in any way is
// dropped and changes nothing.
bool HandleStatusLogLine(std::string_view line, BackupStatusTracker& tracker);

class BackupStatusReader {
 public:
  // hostPath may name no file yet; an empty one names none ever.
  BackupStatusReader(std::string hostPath, BackupStatusTracker& tracker);
  ~BackupStatusReader() { Dispose(); }
  BackupStatusReader(const BackupStatusReader&) = delete;
  BackupStatusReader& operator=(const BackupStatusReader&) = delete;

  // Opens the file if it exists, from its beginning.
  void InitStreamReader();
  // True when one whole line was consumed (and handed to the tracker);
  // false when nothing new has arrived or the file is not there. A read
  // error and the cancellation are thrown.
  bool ReadNext(const Lampwick::CancellationToken& token);
  void Dispose();
  std::int64_t EntryCount() const { return m_entryCount; }

 private:
  // A whole line of what was read; false when none is complete.
  bool TakeLine(std::string& line);
  // Appends the next bytes of the file; false at its end.
  bool ReadChunk();
  bool StillTheSameLog(const struct stat& now);
  void Close();

  const std::string m_hostPath;
  BackupStatusTracker& m_tracker;
  int m_fd = -1;
  dev_t m_device = 0;
  ino_t m_inode = 0;
  std::int64_t m_filePosition = 0;  // bytes read from the file
  std::string m_pending;            // read, not yet handed out as a line
  size_t m_scanned = 0;             // m_pending holds no line end before this
  std::string m_firstBytes;         // the file's first bytes, as first read
  bool m_firstLine = true;
  std::int64_t m_entryCount = 0;
};

}  // namespace LampwickLib::Status
