/*
 * Turns backup report entries into the text that follows a log line's type character, and back.
 * Each toStringSubclass writes its fields in a fixed order, and the matching constructor lets the
 * base class read the time and type before it reads the rest of the line. Item, meta info,
 * statistics and volume lines are taken apart left to right through one tokenizer; folder and
 * verifier lines hold a single text. Fields are found by position, so writer and reader must
 * change together. The M, N and V readers also accept lines that stop before the later fields.
 */
#include "strx/BackupReportEntries.h"

#include <iterator>

#include "strx/StructuredErrorLogEntry.h"

namespace strx {

namespace {

// The entry holds its own copy, so it does not depend on how long the caller's error lives. Null
// stays null.
basq::PC<basq::CError> cloneOf(const basq::CError* error) { return error ? basq::PC<basq::CError>(error->clone()) : nullptr; }

// The comma after the number is consumed too, so the tokenizer then stands at the next field or at
// the end. An empty field throws, because the number parser refuses empty text.
int64_t parseIntField(CStructuredLogEntryTokenizer& tokenizer) {
  return basq::parseInt64(CStructuredLogEntry::parseCommaSeparatedString(tokenizer, false), false);
}

}  // namespace

// --- F ---

CBackupReportFolderEntry::CBackupReportFolderEntry(const basq::String& line) : CStructuredLogEntry(line, false) {
  basq::String text = getSubclassPart(line);
  // The plain quote must come last. A path with a quote followed by { is stored as "*{, and
  // turning "* into " first would leave "{, which would then be read as a carriage return.
  text.replace(u"\"{", u"\r");
  text.replace(u"\"}", u"\n");
  text.replace(u"\"*", u"\"");
  m_folderPath = CBackupPath(text);
}

basq::String CBackupReportFolderEntry::toStringSubclass() const {
  basq::String text = m_folderPath.getPath();
  // Quotes go first, because the next two replacements bring in quotes of their own that must not
  // be escaped again. Line breaks need the escape since toString would drop them; commas can stay,
  // as the path is the only field.
  text.replace(u"\"", u"\"*");
  text.replace(u"\r", u"\"{");
  text.replace(u"\n", u"\"}");
  return text;
}

// --- T ---

CBackupReportFolderItemEntry::CBackupReportFolderItemEntry(BackupItemStatus status, const CFolderItem& item,
                                                           const basq::CError* error, basq::CTime time)
    : CStructuredLogEntry(getTypeChar(), time, false), m_status(status), m_item(item), m_error(cloneOf(error)) {}

// The fields are status, E or K for the faulty flag, type, quoted name, size and modification
// time, then an error for status E only. For example C,K,FI,"a.txt",120, and a time stamp give a
// changed item of type FI and size 120.
CBackupReportFolderItemEntry::CBackupReportFolderItemEntry(const basq::String& line)
    : CStructuredLogEntry(line, false) {
  CStructuredLogEntryTokenizer tokenizer(getSubclassPart(line));
  m_status = getBackupItemStatusFromString(parseCommaSeparatedString(tokenizer, false));
  bool faulty = parseCommaSeparatedString(tokenizer, false) == "E";
  basq::IFileInfoBase::Type type = getFileTypeFromString(parseCommaSeparatedString(tokenizer, false));
  basq::String name = parseQuotedString(tokenizer);
  // parseQuotedString leaves the comma behind the closing quote, while parseCommaSeparatedString
  // eats its own. So each quoted field that has a successor needs this extra step.
  tokenizer.expectOneOf(u",");
  int64_t size = parseIntField(tokenizer);
  basq::CTime modified = getTimeStampFromString(parseCommaSeparatedString(tokenizer, false));
  // The comma after the time is already consumed, so the error starts right here. With another
  // status m_error stays null.
  if (m_status == Error) m_error = CStructuredErrorLogEntry::parseError(tokenizer);
  m_item = CFolderItem(type, name, size, modified);
  m_item.setFaulty(faulty);
}

basq::String CBackupReportFolderItemEntry::toStringSubclass() const {
  basq::String s = getBackupItemStatusString(m_status);
  s += u',';
  s += m_item.isFaulty() ? u"E" : u"K";
  s += u',';
  s += getFileTypeString(m_item.getType());
  s += u',';
  // Quoted, because a name may contain the comma that separates the fields.
  s += quoteString(m_item.getName());
  s += u',';
  s += basq::toString(m_item.getSize());
  s += u',';
  // Written to the second, so a finer part of the modification time is lost when the line is read
  // back.
  s += getTimeStampString(m_item.getDataModifiedTime());
  // The reader looks for an error under this same condition; an error held with another status is
  // not written.
  if (m_status == Error) {
    s += u',';
    s += CStructuredErrorLogEntry::getErrorString(m_error.get());
  }
  return s;
}

// Values other than Changed and Error are written as U. The reader mirrors this and takes text
// other than C and E as Unchanged instead of throwing.
basq::String CBackupReportFolderItemEntry::getBackupItemStatusString(BackupItemStatus status) {
  switch (status) {
    case Changed: return u"C";
    case Error: return u"E";
    default: return u"U";
  }
}

CBackupReportFolderItemEntry::BackupItemStatus CBackupReportFolderItemEntry::getBackupItemStatusFromString(
    const basq::String& text) {
  if (text == "C") return Changed;
  if (text == "E") return Error;
  return Unchanged;
}

namespace {

struct FileTypeName {
  basq::IFileInfoBase::Type type;
  const char16_t* name;
};

// Serves both directions, so a type added here can be written and read at once. The codes are
// stored in logs: changing one makes lines already written read as type 0.
const FileTypeName kFileTypes[] = {{basq::IFileInfoBase::Type(1), u"FI"},
                                   {basq::IFileInfoBase::Type(2), u"FO"},
                                   {basq::IFileInfoBase::Type(3), u"SY"},
                                   {basq::IFileInfoBase::Type(4), u"SP"}};

}  // namespace

basq::String CBackupReportFolderItemEntry::getFileTypeString(basq::IFileInfoBase::Type type) {
  for (const auto& t : kFileTypes)
    if (t.type == type) return t.name;
  // UK is not in the table, so it reads back as type 0, as does any unknown code. A type of 7,
  // say, would therefore come back as 0.
  return u"UK";
}

basq::IFileInfoBase::Type CBackupReportFolderItemEntry::getFileTypeFromString(const basq::String& text) {
  for (const auto& t : kFileTypes)
    if (text == t.name) return t.type;
  return basq::IFileInfoBase::Type(0);
}

// --- M ---

CBackupReportMetaInfoEntry::CBackupReportMetaInfoEntry(const basq::String& line) : CStructuredLogEntry(line, true) {
  CStructuredLogEntryTokenizer tokenizer(getSubclassPart(line));
  m_planName = parseQuotedString(tokenizer);
  // A line may hold the plan name alone. The offset is then the local one of the reading machine
  // at the entry's time, which the base constructor has already set.
  if (tokenizer.isEOS()) {
    m_timeZoneOffsetMinutes = basq::CTimeFields::getLocalDeltaMinutesToUTC(getTime());
    return;
  }
  tokenizer.expectOneOf(u",");
  m_timeZoneOffsetMinutes = static_cast<int32_t>(basq::parseInt64(parseCommaSeparatedString(tokenizer, true), false));
}

basq::String CBackupReportMetaInfoEntry::toStringSubclass() const {
  // The offset is written even if it was derived on reading, so a line that had only a name gains
  // the second field when written again.
  return quoteString(m_planName) + "," + basq::toString(static_cast<int64_t>(m_timeZoneOffsetMinutes));
}

// --- N ---

namespace {

// These keys are part of the log format: the reader looks the values up by them and throws when
// one is missing.
const char16_t kFileKey[] = u"file";
const char16_t kFolderKey[] = u"folder";
const char16_t kSymLinkKey[] = u"symlink";
const char16_t kSpecialKey[] = u"special";
const char16_t kUnknownKey[] = u"unknown";

}  // namespace

// The map sorts by key, so the order in the text is file, folder, special, symlink, unknown,
// whatever the order here. Numbers are written as quoted strings, as in
// {"file":"3","folder":"1",...}.
basq::String CBackupReportStatisticsEntry::getFileTypeValuesString(const CFileTypeValues& values) {
  std::map<basq::String, basq::String> map{{kFileKey, basq::toString(values.getFileValue())},
                                           {kFolderKey, basq::toString(values.getFolderValue())},
                                           {kSymLinkKey, basq::toString(values.getSymLinkValue())},
                                           {kSpecialKey, basq::toString(values.getSpecialValue())},
                                           {kUnknownKey, basq::toString(values.getUnknownValue())}};
  return mapToString(map);
}

// Values are found by key, so their order in the text does not matter and additional keys are
// ignored. The tokenizer is left behind the map, and the caller takes the comma.
CFileTypeValues CBackupReportStatisticsEntry::parseFileTypeValues(CStructuredLogEntryTokenizer& tokenizer) {
  std::map<basq::String, basq::String> map = parseMap(tokenizer);
  // A missing key reads as empty text, which the number parser refuses.
  auto value = [&](const char16_t* key) { return basq::parseInt64(map[key], false); };
  CFileTypeValues values;
  values.setFileValue(value(kFileKey));
  values.setFolderValue(value(kFolderKey));
  values.setSymLinkValue(value(kSymLinkKey));
  values.setSpecialValue(value(kSpecialKey));
  values.setUnknownValue(value(kUnknownKey));
  return values;
}

// Eleven fields are required, up to the deleted counts. The hard link count may follow, and after
// it the backup type with the four image backup sizes. A line may end before either part; the
// values not read keep the defaults of m_statistics.
CBackupReportStatisticsEntry::CBackupReportStatisticsEntry(const basq::String& line)
    : CStructuredLogEntry(line, true) {
  CStructuredLogEntryTokenizer tokenizer(getSubclassPart(line));
  CBackupStatistics& st = m_statistics;
  st.setStartTime(getPreciseTimeStampFromString(parseCommaSeparatedString(tokenizer, false)));
  st.setEndTime(getPreciseTimeStampFromString(parseCommaSeparatedString(tokenizer, false)));
  st.setPrepareTime(basq::CTimeSpan::fromMicros(parseIntField(tokenizer)));
  st.setRunTime(basq::CTimeSpan::fromMicros(parseIntField(tokenizer)));
  st.setErrorCount(parseIntField(tokenizer));
  st.setProcessedFileMainDataSize(parseIntField(tokenizer));
  st.getProcessedCountValues() = parseFileTypeValues(tokenizer);
  tokenizer.expectOneOf(u",");
  st.getChangedCountValues() = parseFileTypeValues(tokenizer);
  tokenizer.expectOneOf(u",");
  st.getChangedFullSizeValues() = parseFileTypeValues(tokenizer);
  tokenizer.expectOneOf(u",");
  st.getChangedDiffSizeValues() = parseFileTypeValues(tokenizer);
  tokenizer.expectOneOf(u",");
  st.getDeletedCountValues() = parseFileTypeValues(tokenizer);
  if (tokenizer.isEOS()) return;
  tokenizer.tryOneOfOrEOS(u",");
  st.setHardLinkCount(parseIntField(tokenizer));
  // From here on the five fields belong together: there is no further check for the end, so a line
  // that stops among the sizes throws.
  if (tokenizer.isEOS()) return;
  st.setBackupType(backupTypeToInt(parseCommaSeparatedString(tokenizer, false)));
  st.setImageBackupVolumeSizeSum(parseIntField(tokenizer));
  st.setImageBackupPayloadSourceSize(parseIntField(tokenizer));
  st.setImageBackupPayloadDestSize(parseIntField(tokenizer));
  st.setImageBackupOverheadSize(parseIntField(tokenizer));
}

basq::String CBackupReportStatisticsEntry::toStringSubclass() const {
  const CBackupStatistics& st = m_statistics;
  basq::String type = backupTypeToString(st.getBackupType());
  // The order must match the line constructor. Start and end keep their microseconds, and both
  // time spans are written as whole microseconds.
  const basq::String fields[] = {getPreciseTimeStampString(st.getStartTime()),
                                 getPreciseTimeStampString(st.getEndTime()),
                                 basq::toString(st.getPrepareTime().toMicros()),
                                 basq::toString(st.getRunTime().toMicros()),
                                 basq::toString(st.getErrorCount()),
                                 basq::toString(st.getProcessedFileMainDataSize()),
                                 getFileTypeValuesString(st.getProcessedCountValues()),
                                 getFileTypeValuesString(st.getChangedCountValues()),
                                 getFileTypeValuesString(st.getChangedFullSizeValues()),
                                 getFileTypeValuesString(st.getChangedDiffSizeValues()),
                                 getFileTypeValuesString(st.getDeletedCountValues()),
                                 basq::toString(st.getHardLinkCount()),
                                 type,
                                 basq::toString(st.getImageBackupVolumeSizeSum()),
                                 basq::toString(st.getImageBackupPayloadSourceSize()),
                                 basq::toString(st.getImageBackupPayloadDestSize()),
                                 basq::toString(st.getImageBackupOverheadSize())};
  basq::String s;
  for (const auto& f : fields) {
    // An empty s marks the first field. This works because that field is a time stamp and so has
    // text even for the unset time; an empty first field would lose its comma and shift the rest.
    if (!s.empty()) s += u',';
    s += f;
  }
  return s;
}

// --- V ---

CBackupReportVolumeEntry::CBackupReportVolumeEntry(const basq::String& volumeID, const basq::String& bestMountPoint,
                                                   const basq::String& volumeLabel, int64_t volumeSize,
                                                   VolumeBackupType backupType, int64_t payloadSourceSize,
                                                   int64_t payloadDestSize, int64_t overheadSize,
                                                   const CBadSectorInfo& badSectors, const basq::CError* error,
                                                   const basq::CTime& time)
    : CStructuredLogEntry(getTypeChar(), time, false),
      m_volumeID(volumeID),
      m_bestMountPoint(bestMountPoint),
      m_volumeLabel(volumeLabel),
      m_volumeSize(volumeSize),
      m_backupType(backupType),
      m_payloadSourceSize(payloadSourceSize),
      m_payloadDestSize(payloadDestSize),
      m_overheadSize(overheadSize),
      m_error(cloneOf(error)),
      m_badSectors(badSectors) {}

// The eight fields up to the overhead size are required. The error and then the three bad sector
// counts may be absent, but counts cannot appear without an error field before them.
CBackupReportVolumeEntry::CBackupReportVolumeEntry(const basq::String& line) : CStructuredLogEntry(line, false) {
  CStructuredLogEntryTokenizer tokenizer(getSubclassPart(line));
  m_volumeID = parseQuotedString(tokenizer);
  tokenizer.expectOneOf(u",");
  m_bestMountPoint = parseQuotedString(tokenizer);
  tokenizer.expectOneOf(u",");
  m_volumeLabel = parseQuotedString(tokenizer);
  tokenizer.expectOneOf(u",");
  m_volumeSize = parseIntField(tokenizer);
  m_backupType = volumeBackupTypeToInt(parseCommaSeparatedString(tokenizer, false));
  m_payloadSourceSize = parseIntField(tokenizer);
  m_payloadDestSize = parseIntField(tokenizer);
  m_overheadSize = parseIntField(tokenizer);
  if (tokenizer.isEOS()) return;
  m_error = CStructuredErrorLogEntry::parseError(tokenizer);
  // The error parser leaves the comma, so the end here means that no counts follow and
  // m_badSectors keeps its defaults.
  if (tokenizer.isEOS()) return;
  tokenizer.expectOneOf(u",");
  m_badSectors.setKnownCount(parseIntField(tokenizer));
  m_badSectors.setUnknownCount(parseIntField(tokenizer));
  m_badSectors.setUndeterminedCount(parseIntField(tokenizer));
}

basq::String CBackupReportVolumeEntry::toStringSubclass() const {
  basq::String type = volumeBackupTypeToString(m_backupType);
  // The error field is written without regard to whether m_error is null, because the counts
  // behind it are found by position.
  return quoteString(m_volumeID) + "," + quoteString(m_bestMountPoint) + "," + quoteString(m_volumeLabel) + "," +
         basq::toString(m_volumeSize) + "," + type + "," + basq::toString(m_payloadSourceSize) + "," +
         basq::toString(m_payloadDestSize) + "," + basq::toString(m_overheadSize) + "," +
         CStructuredErrorLogEntry::getErrorString(m_error.get()) + "," + basq::toString(m_badSectors.getKnownCount()) +
         "," + basq::toString(m_badSectors.getUnknownCount()) + "," +
         basq::toString(m_badSectors.getUndeterminedCount());
}

// --- W ---

namespace {

// The index is the numeric value of VerifyResult, so the order must follow that enum. Reading
// compares the whole text, so rewording one makes lines already written read as Aborted.
const char16_t* const kVerifyResults[] = {u"VERIFICATION ABORTED", u"VERIFICATION FAILED",
                                          u"VERIFICATION SUCCESSFULL", u"VERIFICATION DETECTED ERRORS",
                                          u"VERIFIED AND REPAIRED"};

}  // namespace

CBackupVerifierResultLogEntry::CBackupVerifierResultLogEntry(const basq::String& line)
    : CStructuredLogEntry(line, true), m_result(getBackupVerifierResultFromString(getSubclassPart(line))) {}

basq::String CBackupVerifierResultLogEntry::getBackupVerifierResultString(VerifyResult result) {
  // The range is checked before the value is used as an index. The text returned for a value
  // outside it matches no table entry and reads back as Aborted.
  if (result < 0 || result >= static_cast<int32_t>(std::size(kVerifyResults))) return u"UNKNOWN VERIFICATION RESULT";
  return kVerifyResults[result];
}

CBackupVerifierResultLogEntry::VerifyResult CBackupVerifierResultLogEntry::getBackupVerifierResultFromString(
    const basq::String& text) {
  // Index 0 needs no comparison: the value for text that matches nothing is Aborted.
  for (size_t i = 1; i < std::size(kVerifyResults); ++i)
    if (text == kVerifyResults[i]) return static_cast<VerifyResult>(i);
  return Aborted;
}

}  // namespace strx
