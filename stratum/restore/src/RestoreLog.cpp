/*
 * Turns the events of a restore into structured log lines, and such lines back into entry objects.
 * An entry class has one constructor for live values, stamped with the current time, and one that
 * parses a line; its toStringSubclass() writes the text which the parsing constructor reads, so
 * the two have to change together. The writer's callbacks build a temporary entry and pass it to
 * logEntry(). On the way back, the reader's parser looks at the type character of a line and picks
 * the class to rebuild.
 */
#include "strx/RestoreLog.h"

#include "strx/BackupReportEntries.h"
#include "strx/StructuredErrorLogEntry.h"
#include "strx/StructuredLogEntryTokenizer.h"

namespace strx {

namespace {

// The subclass part has been read to its end; text after it is refused, so
// that a damaged line is not taken for a good one.
void expectEnd(CStructuredLogEntryTokenizer& tokenizer, const basq::String& line) {
  if (!tokenizer.isEOS()) {
    basq::CError error("Unexpected text after the end of a restore log entry.");
    // The whole line goes with the error, not just the part that was parsed, so that the damaged
    // entry can be found again in the log.
    error.setProp("entry", line);
    throw error;
  }
}

// Never gives null: where parseError() yields no error object, a default CError takes its place,
// so a parsed entry has m_error set just like one built from a live error.
basq::PC<basq::CError> readError(CStructuredLogEntryTokenizer& tokenizer) {
  basq::PC<basq::CError> error = CStructuredErrorLogEntry::parseError(tokenizer);
  return error ? error : basq::PC<basq::CError>(new basq::CError());
}

}  // namespace

// The error is cloned because the entry keeps it beyond this call, while the caller only lends its
// object.
CRestorePathErrorLogEntry::CRestorePathErrorLogEntry(char16_t typeChar, const basq::String& path,
                                                     const basq::CError& error)
    : CStructuredLogEntry(typeChar, basq::CTime::now(), true), m_path(path), m_error(error.clone()) {}

// Takes the fields in the order in which toStringSubclass() writes them: quoted path, comma,
// error. The calls share one tokenizer that moves forward through the text, so their order is the
// format.
CRestorePathErrorLogEntry::CRestorePathErrorLogEntry(const basq::String& line) : CStructuredLogEntry(line, false) {
  basq::String part = getSubclassPart(line);
  CStructuredLogEntryTokenizer tokenizer(part);
  m_path = parseQuotedString(tokenizer);
  tokenizer.expectOneOf(u",");
  m_error = readError(tokenizer);
  expectEnd(tokenizer, line);
}

// Logs already on disk hold this form; another order or separator here would make the parsing
// constructor refuse them or misread them.
basq::String CRestorePathErrorLogEntry::toStringSubclass() const {
  return quoteString(m_path) + u"," + CStructuredErrorLogEntry::getErrorString(m_error.get());
}

CRestoreURIErrorLogEntry::CRestoreURIErrorLogEntry(char16_t typeChar, const basq::CURI& uri, const basq::CError& error)
    : CStructuredLogEntry(typeChar, basq::CTime::now(), true), m_uri(uri), m_error(error.clone()) {}

// Same layout as the path entry, with the quoted text turned back into a URI before the error is
// read.
CRestoreURIErrorLogEntry::CRestoreURIErrorLogEntry(const basq::String& line) : CStructuredLogEntry(line, false) {
  basq::String part = getSubclassPart(line);
  CStructuredLogEntryTokenizer tokenizer(part);
  m_uri = basq::CURI(parseQuotedString(tokenizer));
  tokenizer.expectOneOf(u",");
  m_error = readError(tokenizer);
  expectEnd(tokenizer, line);
}

basq::String CRestoreURIErrorLogEntry::toStringSubclass() const {
  return quoteString(m_uri.toString(true)) + u"," + CStructuredErrorLogEntry::getErrorString(m_error.get());
}

// Carries no error, just the source and the target of a volume restore. Begin and end share this
// class and differ in the type character alone.
CVolumeRestoreItemLogEntry::CVolumeRestoreItemLogEntry(char16_t typeChar, const basq::CURI& backupURI,
                                                       const basq::String& destDevicePath)
    : CStructuredLogEntry(typeChar, basq::CTime::now(), true), m_backupURI(backupURI), m_destDevicePath(destDevicePath) {}

CVolumeRestoreItemLogEntry::CVolumeRestoreItemLogEntry(const basq::String& line) : CStructuredLogEntry(line, false) {
  basq::String part = getSubclassPart(line);
  CStructuredLogEntryTokenizer tokenizer(part);
  m_backupURI = basq::CURI(parseQuotedString(tokenizer));
  tokenizer.expectOneOf(u",");
  m_destDevicePath = parseQuotedString(tokenizer);
  expectEnd(tokenizer, line);
}

basq::String CVolumeRestoreItemLogEntry::toStringSubclass() const {
  return quoteString(m_backupURI.toString(true)) + u"," + quoteString(m_destDevicePath);
}

// The three path errors differ only in their type character. It has to be one that parseEntry()
// maps to CRestorePathErrorLogEntry, or the line cannot be read back as what it was.
void CRestoreLogWriter::onNextFolderError(const CBackupPath& path, const basq::CError& error) {
  logEntry(CRestorePathErrorLogEntry(CRestorePathErrorLogEntry::getTypeChar_NextFolder(), path.getPath(), error));
}

void CRestoreLogWriter::onNextItemError(const CBackupPath& path, const basq::CError& error) {
  logEntry(CRestorePathErrorLogEntry(CRestorePathErrorLogEntry::getTypeChar_NextItem(), path.getPath(), error));
}

void CRestoreLogWriter::onRestoreItemError(const CBackupPath& path, const basq::CError& error) {
  logEntry(CRestorePathErrorLogEntry(CRestorePathErrorLogEntry::getTypeChar_RestoreItem(), path.getPath(), error));
}

void CRestoreLogWriter::onPreserveDestFolderModifiedTimeError(const basq::CURI& uri, const basq::CError& error) {
  logEntry(CRestoreURIErrorLogEntry(CRestoreURIErrorLogEntry::getTypeChar_PreserveDestFolderModifiedTime(), uri,
                                    error));
}

void CRestoreLogWriter::onCreateDestFolderError(const basq::CURI& uri, const basq::CError& error) {
  logEntry(CRestoreURIErrorLogEntry(CRestoreURIErrorLogEntry::getTypeChar_CreateDestFolder(), uri, error));
}

void CRestoreLogWriter::onVolumeRestoreBegin(const basq::CURI& backupURI, const basq::String& destDevicePath) {
  logEntry(CVolumeRestoreItemLogEntry(CVolumeRestoreItemLogEntry::getTypeChar_VolumeRestoreItemBegin(), backupURI,
                                      destDevicePath));
}

// The position does not reach the log; the entry holds the error and the time of the call.
void CRestoreLogWriter::onVolumeRestoreError(int64_t position, const basq::CError& error) {
  (void)position;
  logEntry(CStructuredErrorLogEntry(error, basq::CTime::now(), false));
}

void CRestoreLogWriter::onVolumeRestoreFatalError(const basq::CError& error) {
  logEntry(CStructuredErrorLogEntry(error, basq::CTime::now(), false));
}

void CRestoreLogWriter::onVolumeRestoreEnd(const basq::CURI& backupURI, const basq::String& destDevicePath) {
  logEntry(CVolumeRestoreItemLogEntry(CVolumeRestoreItemLogEntry::getTypeChar_VolumeRestoreItemEnd(), backupURI,
                                      destDevicePath));
}

// Chooses by the type character alone and leaves the rest of the line to the chosen constructor: a
// line of type 'm' becomes a CRestoreURIErrorLogEntry, one of type 'L' a
// CVolumeRestoreItemLogEntry. An unknown type gives null, whereas a known type with text left over
// at its end throws.
basq::P<CStructuredLogEntry> CRestoreLogReader::CParser::parseEntry(const basq::String& line) const {
  char16_t type = CStructuredLogEntry::parseTypeChar(line);
  switch (type) {
    case u'N': case u'n': case u'R': return new CRestorePathErrorLogEntry(line);
    case u'm': case u'c': return new CRestoreURIErrorLogEntry(line);
    case u'L': case u'l': return new CVolumeRestoreItemLogEntry(line);
    default: break;
  }
  // General errors and verifier results are told by the character their own class names, so they
  // need no letter in the switch above.
  if (type == CStructuredErrorLogEntry::getTypeChar()) return new CStructuredErrorLogEntry(line, false);
  if (type == CBackupVerifierResultLogEntry::getTypeChar()) return new CBackupVerifierResultLogEntry(line);
  return nullptr;
}

CRestoreLogReader::CRestoreLogReader(const basq::TPathImpl<basq::CWindowsPathTraits>& path)
    : CStructuredLogReaderBase(new CParser(), path) {}

CRestoreLogReader::CRestoreLogReader(basq::IInStream* stream, basq::IInStream* checkStream)
    : CStructuredLogReaderBase(new CParser(), stream, checkStream) {}

}  // namespace strx
