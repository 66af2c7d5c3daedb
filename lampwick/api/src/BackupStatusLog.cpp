#include "lampwick/BackupStatusLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>

#include "lampwick/BackupStatusTracker.h"

namespace LampwickLib::Status {

namespace {

constexpr const char* kEndOfLine = "Unexpected end of line";
constexpr const char* kBadSyntax = "Unexpected syntax in structured log line.";
// As long as a time stamp: the engine makes the first one of every new log
// differ from the old log's.
constexpr size_t kFirstBytesCompared = 19;
// 4096 bytes, the file buffer the status log's reader is given.
constexpr size_t kReadChunk = 4096;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

[[noreturn]] void badSyntax() { throw StructuredLogSyntaxError(kBadSyntax); }

std::optional<std::int64_t> parseDecimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

// --- the line's fields

std::string BackupStatusLineParser::ReadField() {
  if (AtEnd()) throw StructuredLogSyntaxError(kEndOfLine);
  const size_t comma = m_line.find(',', m_pos);
  const size_t end = comma == std::string_view::npos ? m_line.size() : comma;
  std::string field(m_line.substr(m_pos, end - m_pos));
  m_pos = comma == std::string_view::npos ? end : comma + 1;
  return field;
}

std::string BackupStatusLineParser::ReadUnescapedField() { return Unescape(ReadField()); }

std::optional<std::string> BackupStatusLineParser::TryReadQuoted() {
  if (AtEnd() || m_line[m_pos] != '"') return std::nullopt;
  for (size_t i = m_pos + 1; i < m_line.size(); ++i) {
    if (m_line[i] == '\\') {
      ++i;
    } else if (m_line[i] == '"') {
      std::string content = Unescape(m_line.substr(m_pos + 1, i - m_pos - 1));
      m_pos = i + 1;
      return content;
    }
  }
  return std::nullopt;
}

void BackupStatusLineParser::ExpectFieldEnd() {
  if (AtEnd()) return;
  if (m_line[m_pos] != ',') badSyntax();
  ++m_pos;
}

std::string BackupStatusLineParser::ReadQuotedField() {
  if (AtEnd()) throw StructuredLogSyntaxError(kEndOfLine);
  auto text = TryReadQuoted();
  if (!text) badSyntax();
  ExpectFieldEnd();
  return std::move(*text);
}

std::string BackupStatusLineParser::ReadOptionallyQuotedField() {
  if (AtEnd()) throw StructuredLogSyntaxError(kEndOfLine);
  auto text = TryReadQuoted();
  if (!text) return ReadField();
  ExpectFieldEnd();
  return std::move(*text);
}

std::map<std::string, std::string> BackupStatusLineParser::ReadMap() {
  if (AtEnd()) throw StructuredLogSyntaxError(kEndOfLine);
  if (m_line[m_pos] != '{') badSyntax();
  ++m_pos;
  std::map<std::string, std::string> map;
  for (;;) {
    auto key = TryReadQuoted();
    if (!key) badSyntax();
    if (AtEnd() || m_line[m_pos] != ':') badSyntax();
    ++m_pos;
    auto value = TryReadQuoted();
    if (!value) badSyntax();
    map.insert_or_assign(std::move(*key), std::move(*value));
    if (AtEnd()) badSyntax();
    const char next = m_line[m_pos++];
    if (next == '}') break;
    if (next != ',') badSyntax();
  }
  if (!AtEnd()) ++m_pos;  // the separating comma
  return map;
}

std::optional<BackupError> BackupStatusLineParser::ReadErrorPart() {
  BackupError error;
  error.Domain = ReadUnescapedField();
  const std::string code = ReadField();
  if (error.Domain == "_" && code == "_") {
    if (m_line.substr(m_pos, 2) != "{}") badSyntax();
    m_pos += 2;
    if (!AtEnd()) ++m_pos;
    return std::nullopt;
  }
  const auto value = parseDecimal(code);
  if (!value) badSyntax();
  error.Code = *value;
  error.Props = ReadMap();
  return error;
}

std::int64_t BackupStatusLineParser::ParseTimeStamp(std::string_view text) {
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':')
    return 0;
  const auto number = [&](size_t at, size_t count) -> int {
    int value = 0;
    for (size_t i = at; i < at + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return -1;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
  const int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  if (year < 1 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 59)
    return 0;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return 0;
  return daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
         minute * 60 + second;
}

std::string BackupStatusLineParser::Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    switch (text[++i]) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case ';': out += ','; break;
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      default:
        out += '\\';
        out += text[i];
        break;
    }
  }
  return out;
}

// --- one line

bool HandleStatusLogLine(std::string_view line, BackupStatusTracker& tracker) {
  if (line.empty()) return false;
  BackupStatusLineParser parser(line);
  bool counted = false;
  try {
    const std::int64_t time = BackupStatusLineParser::ParseTimeStamp(parser.ReadField());
    const std::string kind = parser.ReadField();
    counted = true;
    if (kind == "I") {
      tracker.HandleCoreBackupStatusChange(parser.ReadField());
    } else if (kind == "E") {
      if (auto error = parser.ReadErrorPart()) tracker.HandleErrorEntry(time, *error);
    } else if (kind == "V") {
      const std::string volumeId = parser.ReadOptionallyQuotedField();
      const std::string mountPoint = parser.ReadOptionallyQuotedField();
      const std::string label = parser.ReadOptionallyQuotedField();
      for (int skipped = 0; skipped < 5; ++skipped) parser.ReadField();
      std::optional<BackupError> error;
      if (!parser.AtEnd()) error = parser.ReadErrorPart();
      std::int64_t known = 0, unknown = 0, undetermined = 0;
      if (!parser.AtEnd()) {
        known = parseDecimal(parser.ReadField()).value_or(0);
        unknown = parseDecimal(parser.ReadField()).value_or(0);
        undetermined = parseDecimal(parser.ReadField()).value_or(0);
      }
      if (!error && static_cast<__int128>(unknown) + undetermined > 0) {
        error = BackupError{"basqbck", 10,
                            {{"volumeID", volumeId},
                             {"volumeMountPoint", mountPoint},
                             {"volumeLabel", label},
                             {"knownBadSectors", std::to_string(known)},
                             {"unknownBadSectors", std::to_string(unknown)},
                             {"undeterminedBadSectors", std::to_string(undetermined)}}};
      }
      if (error) tracker.HandleErrorEntry(time, *error);
    }
  } catch (const std::exception&) {
    // A malformed entry is dropped; the next line is read as usual.
  }
  return counted;
}

// --- the file

BackupStatusReader::BackupStatusReader(std::string hostPath, BackupStatusTracker& tracker)
    : m_hostPath(std::move(hostPath)), m_tracker(tracker) {}

void BackupStatusReader::InitStreamReader() {
  Close();
  if (m_hostPath.empty()) return;
  const int fd = ::open(m_hostPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;  // not there (yet): read once it is
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return;
  }
  m_fd = fd;
  m_device = st.st_dev;
  m_inode = st.st_ino;
}

void BackupStatusReader::Close() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  m_filePosition = 0;
  m_pending.clear();
  m_scanned = 0;
  m_firstBytes.clear();
  m_firstLine = true;
}

void BackupStatusReader::Dispose() { Close(); }

bool BackupStatusReader::TakeLine(std::string& line) {
  const size_t end = m_pending.find('\n', m_scanned);
  if (end == std::string::npos) {
    m_scanned = m_pending.size();
    return false;  // a line without its line end waits for it
  }
  size_t begin = 0;
  if (m_firstLine && std::string_view(m_pending).starts_with(kByteOrderMark)) begin = kByteOrderMark.size();
  m_firstLine = false;
  const size_t stop = end > begin && m_pending[end - 1] == '\r' ? end - 1 : end;
  line.assign(m_pending, begin, stop - begin);
  m_pending.erase(0, end + 1);
  m_scanned = 0;
  return true;
}

bool BackupStatusReader::ReadChunk() {
  char chunk[kReadChunk];
  ssize_t n;
  do {
    n = ::read(m_fd, chunk, sizeof chunk);
  } while (n < 0 && errno == EINTR);
  if (n < 0) throw std::system_error(errno, std::generic_category(), "Reading the structured log " + m_hostPath);
  if (n == 0) return false;
  if (m_firstBytes.size() < kFirstBytesCompared)
    m_firstBytes.append(chunk, std::min(static_cast<size_t>(n), kFirstBytesCompared - m_firstBytes.size()));
  m_filePosition += n;
  m_pending.append(chunk, static_cast<size_t>(n));
  return true;
}

bool BackupStatusReader::StillTheSameLog(const struct stat& now) {
  if (now.st_dev != m_device || now.st_ino != m_inode || now.st_size < m_filePosition) return false;
  std::string first(m_firstBytes.size(), '\0');
  size_t done = 0;
  while (done < first.size()) {
    const ssize_t n = ::pread(m_fd, first.data() + done, first.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return first == m_firstBytes;
}

bool BackupStatusReader::ReadNext(const Lampwick::CancellationToken& token) {
  token.ThrowIfCancellationRequested();
  bool reopened = false;
  for (;;) {
    struct stat st {};
    if (m_fd >= 0) {
      std::string line;
      if (TakeLine(line)) {
        if (HandleStatusLogLine(line, m_tracker)) ++m_entryCount;
        return true;
      }
      // Checked after the read: bytes read from a log that was rewritten
      // meanwhile are dropped, never taken for the old log's rest.
      const bool more = ReadChunk();
      if (m_hostPath.empty() || ::stat(m_hostPath.c_str(), &st) != 0) {
        Close();
        return false;
      }
      if (StillTheSameLog(st)) {
        if (more) continue;
        return false;
      }
    } else if (m_hostPath.empty() || ::stat(m_hostPath.c_str(), &st) != 0) {
      return false;
    }
    if (reopened) return false;  // changed again at once: the next call looks
    reopened = true;
    InitStreamReader();
    if (m_fd < 0) return false;
  }
}

}  // namespace LampwickLib::Status
