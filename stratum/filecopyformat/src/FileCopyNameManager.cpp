/*
 * Turns source file names into the names of their stored copies and reads such names back. A
 * current copy keeps its source name, with the configured characters escaped and the length
 * limited; an older copy also carries a suffix before the extension, holding its modified time and
 * the minute it was superseded. The parsing side relies on the exact layout written here, so the
 * two must change together. A title that is cut ends in a hash, which cannot be undone. The digest
 * object is shared by the calls on one manager and guarded by m_hashLock.
 */
#include "strx/FileCopyNameManager.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "basq/Error.h"
#include "basq/Log.h"
#include "basq/MTRand.h"
#include "reliq/Digests.h"

namespace strx {

using basq::CTime;
using basq::CTimeFields;
using basq::CTimeSpan;
using basq::String;

namespace {

// Ends an escaped title, just before the extension, and tells the reverse step that escapes are
// present. Stored names contain it, so with another value they would no longer be unescaped.
const String kEscapeMarker = u"!$!";
// The fixed widths of the old-revision suffix and of its legacy form (six hexadecimal digits
// of hours rather than eight of minutes): stored names are parsed by them, so they never change.
constexpr size_t kNewSuffixLength = 31;
// Both layouts agree up to offset 20: year at 2, month at 7, day at 10, hour at 14, minute at 17,
// inner bracket at 20. The hexadecimal field starts at 21 and two brackets close it, so 21 + 8 + 2
// = 31 and 21 + 6 + 2 = 29.
constexpr size_t kOldSuffixLength = 29;

bool isHexDigit(char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'); }

// Hex digits only, at most 16 of them.
std::optional<uint64_t> readHex(const String& s) {
  // Sixteen digits of four bits fill the result exactly; a longer text would lose its top digits.
  if (s.isEmpty() || s.length() > 16) return std::nullopt;
  uint64_t v = 0;
  for (char16_t c : s) {
    if (!isHexDigit(c)) return std::nullopt;
    const int d = c <= u'9' ? c - u'0' : (c | 0x20) - u'a' + 10;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  return v;
}

// Decimal digits only; -1 when the text does not read.
int readDecimal(const String& s) {
  if (s.isEmpty()) return -1;
  int v = 0;
  for (char16_t c : s) {
    if (c < u'0' || c > u'9') return -1;
    // The sum is not checked for overflow: callers pass fields of two or four characters.
    v = v * 10 + (c - u'0');
  }
  return v;
}

// Date and time fields of a name as local time: read as UTC first, then
// moved by the machine's offset at that instant.
CTime localNameFieldsToTime(int year, int month, int day, int hour, int minute) {
  CTimeFields f;
  f.setDate(year, month, day);
  f.setTime(hour, minute, 0);
  const CTime asUTC = f.toTimeUTC();
  if (!asUTC.isValid()) return CTime();
  // With a delta of 60 minutes, 14:30 in the name becomes 13:30 UTC.
  return asUTC - CTimeSpan::fromMinutes(CTimeFields::getLocalDeltaMinutesToUTC(asUTC));
}

size_t utf8Bytes(const String& s) { return s.toUTF8().size(); }

}  // namespace

// A maxNameLength of -1 means no limit. An empty charsToEscape switches escaping off altogether,
// the exclamation mark included.
CFileCopyNameManager::CFileCopyNameManager(int32_t maxNameLength, const String& charsToEscape)
    : m_maxNameLength(maxNameLength),
      m_charsToEscape(charsToEscape),
      m_charsToEscapeWithEscapeChar(charsToEscape.empty() ? String() : charsToEscape + "!") {
  // The longest extension and a hash must leave one character of title.
  // Compared, not subtracted: the length comes from a stored params file.
  if (maxNameLength != -1 && maxNameLength < kHashHexLength + (kMaxExtensionLength + 1) + 1)
    throw basq::CInvalidArgError("CFileCopyManager constructor",
                                 "maximum name length is too small (" + basq::toString(maxNameLength) + ").");
  m_digest = reliq::CDigestType_MD5().createDigest();
}

// The extension keeps its dot, so title plus extension is the whole name again. A name like
// '.profile', or one whose extension with its dot exceeds kMaxExtensionLength, is all title.
void CFileCopyNameManager::splitName(const String& name, String& title, String& extension) {
  const size_t dot = name.rfind(u'.');
  if (dot == String::npos || dot == 0 || name.length() - dot > static_cast<size_t>(kMaxExtensionLength)) {
    title = name;
    extension.clear();
    return;
  }
  title = name.left(dot);
  extension = name.substr(dot);
}

// The two halves of the 16 digest bytes are combined by XOR into 8, printed as 16 hexadecimal
// digits. They become part of stored names, so another digest, encoding or folding would give the
// same long source name a different stored name.
String CFileCopyNameManager::calcStringHash(const String& text) const {
  const std::string bytes = text.toUTF8();
  unsigned char folded[8];
  {
    // The result is read through a pointer from the shared digest, so the folding has to happen
    // before the lock is released.
    basq::CMutexLock lock(m_hashLock);
    m_digest->reset();
    m_digest->update(bytes.data(), bytes.size());
    m_digest->finish();
    const unsigned char* d = m_digest->getResult();
    for (int i = 0; i < 8; ++i) folded[i] = static_cast<unsigned char>(d[i] ^ d[i + 8]);
  }
  static const char kDigits[] = "0123456789abcdef";
  String out;
  out.reserve(kHashHexLength);
  for (unsigned char b : folded) {
    out += static_cast<char16_t>(kDigits[b >> 4]);
    out += static_cast<char16_t>(kDigits[b & 15]);
  }
  return out;
}

// Replaces the tail of a long title by a dash and the hash of that tail, which tells apart titles
// with the same beginning. With 16 hash digits and a length of 30, 30 - 16 - 1 = 13 characters
// stay. Throws if not even one could stay.
String CFileCopyNameManager::truncateTitle(const String& title, int32_t length) const {
  if (length == -1 || (length >= 0 && title.length() <= static_cast<size_t>(length))) return title;
  const int32_t keep = length - kHashHexLength - 1;
  if (keep < 1)
    throw basq::CInvalidArgError("CFileCopyNameManager::truncateTitle",
                                 "maxTitleLength is too low (" + basq::toString(length) + ").");
  return title.left(static_cast<size_t>(keep)) + "-" + calcStringHash(title.substr(static_cast<size_t>(keep)));
}

String CFileCopyNameManager::truncateName(const String& name, int32_t length) const {
  if (length == -1 || (length >= 0 && name.length() <= static_cast<size_t>(length))) return name;
  String title, extension;
  splitName(name, title, extension);
  return truncateTitle(title, length - static_cast<int32_t>(extension.length())) + extension;
}

// Cuts from fullTitle in each round, not from the previous result, so the hash covers the real
// tail and is never a hash of a hash. The rest is only measured, never shortened.
String CFileCopyNameManager::fitTitleToBytes(const String& fullTitle, String title, const String& rest) const {
  const size_t restBytes = utf8Bytes(rest);
  int32_t length = static_cast<int32_t>(title.length());
  // One code unit at a time: the longest title that fits.
  while (utf8Bytes(title) + restBytes > kMaxNameUTF8Bytes) title = truncateTitle(fullTitle, --length);
  return title;
}

// Escaping and the bracket guard come before the two length limits because both can lengthen the
// name.
String CFileCopyNameManager::getNewestRevisionDestName(const String& sourceName) const {
  String title, extension;
  splitName(sourceName, title, extension);
  // A title that happens to end in the marker is escaped too, or the reverse step would take it
  // for an escaped one.
  if (!m_charsToEscape.empty() &&
      (sourceName.findFirstOf(m_charsToEscape) != String::npos || title.endsWith(kEscapeMarker))) {
    String escaped;
    escaped.reserve(sourceName.length() + 8);
    for (char16_t c : sourceName) {
      if (c == u'!') {
        escaped += u"!!";
      } else if (m_charsToEscapeWithEscapeChar.contains(c)) {
        escaped += u'!';
        escaped += basq::toHexString(static_cast<uint32_t>(c));
        escaped += u'!';
      } else {
        escaped += c;
      }
    }
    // Split again, since escapes can make the extension too long or replace its dot. The marker
    // must sit where the reverse step will split.
    splitName(escaped, title, extension);
    title += kEscapeMarker;
  }
  // Suffixes are recognized by fixed positions counted from the end of the title. One more bracket
  // shifts them all, so a source file whose own name looks like an old revision is not parsed as
  // one.
  if (title.endsWith(u"]]")) title += u']';
  String name = title + extension;
  if (m_maxNameLength != -1 && name.length() > static_cast<size_t>(m_maxNameLength))
    name = truncateName(name, m_maxNameLength);
  if (utf8Bytes(name) > kMaxNameUTF8Bytes) {
    String shortTitle, shortExtension;
    splitName(name, shortTitle, shortExtension);
    name = fitTitleToBytes(title, shortTitle, shortExtension) + shortExtension;
  }
  return name;
}

// Undoes the extra bracket, then the marker, then the escapes. A title that was cut ends in its
// hash instead of the marker and comes back as stored.
String CFileCopyNameManager::unescapeNewestRevisionDestName(const String& destName) const {
  String title, extension;
  splitName(destName, title, extension);
  if (title.endsWith(u"]]]")) title = title.left(title.length() - 1);
  if (m_charsToEscape.empty() || !title.endsWith(kEscapeMarker)) return title + extension;
  String s = title.left(title.length() - kEscapeMarker.length()) + extension;
  size_t pos = 0;
  while (true) {
    const size_t first = s.find(u'!', pos);
    if (first == String::npos || first + 1 >= s.length()) break;
    if (s[first + 1] == u'!') {
      s = s.left(first) + "!" + s.substr(first + 2);
      pos = first + 1;
      continue;
    }
    const size_t second = s.find(u'!', first + 1);
    if (second == String::npos) break;
    // In 'a!3a!b' the code is 3 * 16 + 10 = 58, a colon, so the text becomes 'a:b'.
    const std::optional<uint64_t> code = readHex(s.substr(first + 1, second - first - 1));
    if (code && *code != ~uint64_t(0)) {
      s = s.left(first) + String(1, static_cast<char16_t>(*code & 0xffff)) + s.substr(second + 1);
      pos = first + 1;
    } else {
      // No code here, but the closing mark may open the next one: in '!zz!3a!' the 'zz' stays and
      // '3a' is still decoded.
      pos = second;
    }
  }
  return s;
}

// Recurses up to the empty path, which is the root, and names each folder by the same rules as a
// file. An empty component adds no level.
CStoragePath CFileCopyNameManager::getNewestRevisionDestPath(const CBackupPath& path) const {
  if (path.getPathType().getTypeID() == IBackupPathType::emptyPath) return CStoragePath::fromNormalizedText(u"/");
  const CBackupPath parent = path.getParent();
  const CStoragePath parentPath = getNewestRevisionDestPath(parent);
  const String component =
      parent.isEmpty() ? basq::CPathTraitsBase::makeSafeComponent(path.toRelativeNativePath().toString(), u'_')
                       : path.getName();
  if (component.isEmpty()) return parentPath;
  const String& p = parentPath.toString();
  return CStoragePath::fromNormalizedText((p == u"/" ? p : p + "/") + getNewestRevisionDestName(component));
}

void CFileCopyNameManager::getOldRevisionDestNameInParts(const String& name, const CTime& modifiedTime,
                                                         const CTime& supersededTime, String& title, String& suffix,
                                                         String& extension) const {
  if (!modifiedTime.isValid())
    throw basq::CError("CFileCopyNameManager::getOldRevisionDestNameInParts with invalid modifiedTime", String(), -1,
                       basq::CProps{{"currRevisionDestName", name}});
  splitName(name, title, extension);
  const CTimeFields f = CTimeFields::fromTimeLocal(modifiedTime);
  // The count is printed as the 32 bits of a signed number: 1000000 gives 000f4240 and -1 gives
  // ffffffff, which the parser casts back.
  const auto minutes = static_cast<int32_t>(supersededTime.toMicros() / 60000000);
  char buf[64];
  std::snprintf(buf, sizeof buf, "-[%04d-%02d-%02d--%02d-%02d [%08x]]", f.year, f.month, f.day, f.hour, f.minute,
                static_cast<unsigned>(minutes));
  suffix = String(buf);
  // Kept uncut, because the byte limit below has to cut from the original title.
  const String fullTitle = title;
  if (m_maxNameLength != -1) {
    // A limit of 100 with the 31-character suffix and '.txt' leaves 100 - 31 - 4 = 65 for the
    // title.
    const int32_t budget =
        m_maxNameLength - static_cast<int32_t>(suffix.length()) - static_cast<int32_t>(extension.length());
    if (budget < 0 || title.length() > static_cast<size_t>(budget)) title = truncateTitle(title, budget);
  }
  title = fitTitleToBytes(fullTitle, title, suffix + extension);
}

namespace {
// More revisions of one name than this within one minute of the clock are
// no run's doing.
constexpr int kMaxSupersededMinutesLater = 1000;
}  // namespace

// Offers names to take until one is accepted; each refusal moves the superseded time on by a
// minute and so changes the suffix. The returned time is the one in the accepted name and may be
// later than the one passed in, so callers should go on with it.
basq::CTime CFileCopyNameManager::takeOldRevisionName(const String& name, const basq::CTime& modifiedTime,
                                                      basq::CTime superseded, const String& folderText,
                                                      const std::function<bool(const String& oldName)>& take) const {
  for (int minutesLater = 0;; ++minutesLater) {
    const String oldName = getOldRevisionDestName(name, modifiedTime, superseded);
    if (take(oldName)) return superseded;
    basq::logWarning("File copy old revision name already holds another revision, taking the next minute: '" +
                     oldName + "' in '" + folderText + "'.");
    // Tested after the attempt, so 1001 names are offered before giving up.
    if (minutesLater == kMaxSupersededMinutesLater)
      throw basq::CError("No free old-revision name for '" + name + "' in '" + folderText + "'", String(), -1);
    superseded = superseded + basq::CTimeSpan::fromMinutes(1);
  }
}

String CFileCopyNameManager::getOldRevisionDestName(const String& name, const CTime& modifiedTime,
                                                    const CTime& supersededTime) const {
  String title, suffix, extension;
  getOldRevisionDestNameInParts(name, modifiedTime, supersededTime, title, suffix, extension);
  return title + suffix + extension;
}

// Tests the fixed punctuation only and returns the start of the suffix or -1; the digits are left
// to tryParseOldRevisionName.
int CFileCopyNameManager::findOldFormatSuffix(const String& title) {
  if (title.length() < kOldSuffixLength) return -1;
  const size_t p = title.length() - kOldSuffixLength;
  for (size_t at : {0, 6, 9, 12, 13, 16})
    if (title[p + at] != u'-') return -1;
  if (title[p + 1] != u'[' || title[p + 19] != u' ' || title[p + 20] != u'[' || !title.endsWith(u"]]")) return -1;
  return static_cast<int>(p);
}

// A regular suffix of this form fails the legacy test, which starts two places later and meets a
// year digit instead of a dash.
int CFileCopyNameManager::findNewFormatSuffix(const String& title) {
  if (title.length() < kNewSuffixLength) return -1;
  const size_t p = title.length() - kNewSuffixLength;
  for (size_t at : {0, 6, 9, 12, 13, 16})
    if (title[p + at] != u'-') return -1;
  if (title[p + 1] != u'[' || title[p + 19] != u' ' || title[p + 20] != u'[' || !title.endsWith(u"]]")) return -1;
  return static_cast<int>(p);
}

// Without a suffix, title is the uncut title and both times are invalid. If the date gives no
// valid time the result is false as well, but title and supersededTime are already set by then.
bool CFileCopyNameManager::tryParseOldRevisionName(const String& name, String& title, String& extension,
                                                   CTime& modifiedTime, CTime& supersededTime) const {
  String wholeTitle;
  splitName(name, wholeTitle, extension);
  modifiedTime = CTime();
  supersededTime = CTime();
  title = wholeTitle;
  int at = findOldFormatSuffix(wholeTitle);
  const bool legacy = at >= 0;
  if (!legacy) at = findNewFormatSuffix(wholeTitle);
  if (at < 0) return false;
  const auto p = static_cast<size_t>(at);
  const int year = readDecimal(wholeTitle.substr(p + 2, 4));
  const int month = readDecimal(wholeTitle.substr(p + 7, 2));
  const int day = readDecimal(wholeTitle.substr(p + 10, 2));
  const int hour = readDecimal(wholeTitle.substr(p + 14, 2));
  const int minute = readDecimal(wholeTitle.substr(p + 17, 2));
  if (year <= 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59)
    return false;
  const std::optional<uint64_t> field = readHex(wholeTitle.substr(p + 21, legacy ? 6 : 8));
  if (legacy) {
    int64_t hours = -1;
    // Legacy hours are a signed 24-bit number, so the sign is extended by hand: ffffff gives
    // 0xffffff - 0x1000000 = -1. An unreadable field also counts as -1 and does not fail the
    // parse.
    if (field) hours = (*field & 0x800000) ? static_cast<int64_t>(*field) - 0x1000000 : static_cast<int64_t>(*field);
    supersededTime = CTime::fromMicros(0) + CTimeSpan::fromHours(hours);
  } else {
    const int64_t minutes = field ? static_cast<int32_t>(static_cast<uint32_t>(*field)) : -1;
    supersededTime = CTime::fromMicros(0) + CTimeSpan::fromMinutes(minutes);
  }
  modifiedTime = localNameFieldsToTime(year, month, day, hour, minute);
  title = wholeTitle.left(p);
  return modifiedTime.isValid();
}

// Yields the key shared by a current name and its old revisions: the title as an old revision
// carries it, plus the extension.
void CFileCopyNameManager::parseDestName(const String& name, String& oldRevAssocID, CTime& modifiedTime,
                                         CTime& supersededTime) const {
  String title, extension;
  if (tryParseOldRevisionName(name, title, extension, modifiedTime, supersededTime)) {
    oldRevAssocID = title + extension;
    return;
  }
  modifiedTime = CTime();
  supersededTime = CTime();
  // The title an old revision of this name would carry.
  const CTime now = CTime::now();
  String suffix;
  // The suffix leaves less room for the title, so a long current title must be cut as it would be
  // in an old name. The times passed do not matter, since the suffix is dropped.
  getOldRevisionDestNameInParts(name, now, now, title, suffix, extension);
  oldRevAssocID = title + extension;
}

CTime CFileCopyNameManager::roundModifiedTimeForName(const CTime& t) {
  if (!t.isValid()) return t;
  // Every offset of local time is whole seconds, so dropping the fraction
  // in UTC drops it in local time, also in an hour that repeats.
  int64_t us = t.toMicros();
  // Rounds down before zero too: for -1 the adjusted remainder is 999999 and the result -1000000.
  us -= ((us % 1000000) + 1000000) % 1000000;
  return CTime::fromMicros(us);
}

// Goes through the same local fields as writing and parsing a name, so the result can be compared
// with a time read from a name, which holds no seconds.
CTime CFileCopyNameManager::roundModifiedTimeToNameMinute(const CTime& t) {
  if (!t.isValid()) return t;
  const CTimeFields f = CTimeFields::fromTimeLocal(t);
  return localNameFieldsToTime(f.year, f.month, f.day, f.hour, f.minute);
}

// The fixed ends are what isTempFileName tests, so the two must change together. The generator is
// global and is used under its own mutex.
String CFileCopyNameManager::makeTempFileName() {
  int64_t n;
  {
    basq::CMutexLock lock(basq::CMTRand::getGlobalInstanceMutex());
    n = basq::CMTRand::getGlobal().rand63();
  }
  return "[[" + basq::toHexString(n) + "-unfinished]]";
}

bool CFileCopyNameManager::isTempFileName(const String& name) {
  return name.startsWith(u"[[") && name.endsWith(u"-unfinished]]");
}

}  // namespace strx
