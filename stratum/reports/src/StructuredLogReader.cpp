/*
 * Reads a log entry by entry while another party may cut it and start it anew. One stream delivers
 * the lines; an optional second stream on the same log rereads the opening bytes, as long as one
 * time stamp, to notice a new beginning. Once a cut is seen the reader stays at its end. The
 * parser decides which lines count: where it returns null, the reader moves on to the next line.
 */
#include "strx/StructuredLogReader.h"

#include <cstring>

#include "basq/FileStream.h"
#include "strx/StructuredErrorLogEntry.h"
#include "strx/StructuredInfoLogEntry.h"

namespace strx {

CStructuredLogParseError::CStructuredLogParseError(const basq::String& line, const basq::CError* cause)
    : basq::CError("Error parsing structured log line.", "slparse", 0, basq::CProps{{"line", line}}, cause) {}

CStructuredLogReaderBase::CStructuredLogReaderBase(IStructuredLogEntryParser* parser,
                                                   const basq::TPathImpl<basq::CWindowsPathTraits>& path) {
  basq::P<IStructuredLogEntryParser> keep(parser);  // freed when opening fails
  basq::P<basq::IInStream> checkStream(new basq::CWindowsFileInStream(path));
  // A second stream has a position of its own, so rereading the start does not move the place
  // where lines are read.
  basq::P<basq::IInStream> stream(new basq::CWindowsFileInStream(path));
  construct(parser, basq::CURI(path.toString()), stream, checkStream);
}

CStructuredLogReaderBase::CStructuredLogReaderBase(IStructuredLogEntryParser* parser, basq::IInStream* stream,
                                                   basq::IInStream* checkStream) {
  // Holds the parser until construct stores it, in case a seek throws first.
  basq::P<IStructuredLogEntryParser> keep(parser);
  if (checkStream) {
    // With a check stream both must stand at the start, so a failed seek is passed on to the
    // caller here.
    stream->seek(0);
    checkStream->seek(0);
  } else {
    try {
      stream->seek(0);
    } catch (const std::exception&) {
      // A stream that cannot seek is read from where it stands.
    }
  }
  construct(parser, stream->getURI(), stream, checkStream);
}

void CStructuredLogReaderBase::construct(IStructuredLogEntryParser* parser, const basq::CURI& location,
                                         basq::IInStream* stream, basq::IInStream* checkStream) {
  m_parser = parser;
  m_location = location;
  m_stream = stream;
  m_checkStream = checkStream;
  m_lineReader = new basq::CLineReader(stream);
  m_truncated = false;
  // A stamp is plain ASCII, so its length in characters is also the number of bytes it takes in
  // the log.
  size_t stampLength = CStructuredLogEntry::getTimeStampString(basq::CTime::now()).length();
  m_startData.assign(stampLength, 0);
  m_checkData.assign(stampLength, 0);
  m_haveStartData = false;
}

bool CStructuredLogReaderBase::nextAvailable() {
  // Cleared first, so no entry from an earlier call remains current after a return of false or an
  // exception.
  m_current = nullptr;
  if (m_truncated) return false;
  // A log still shorter than one stamp counts as having no entry yet; a later call tries again.
  if (m_checkStream && !ensureHaveStreamStartData()) return false;
  while (!m_current) {
    bool more = m_lineReader->nextLine();
    // Lines from the buffer need no new check. After a real read the check comes before the line
    // is parsed, so text from a rewritten log is not taken for a continuation.
    if (m_checkStream && m_lineReader->wasStreamAccessedInLastNextLineCall() && !checkStreamStartTheSame()) {
      m_truncated = true;
      return false;
    }
    if (!more) return false;
    const basq::String& line = m_lineReader->getLine();
    try {
      m_current = m_parser->parseEntry(line);
    } catch (const CStructuredLogParseError&) {
      throw;
    } catch (const basq::CError& e) {
      throw CStructuredLogParseError(line, &e);
    }
  }
  return true;
}

bool CStructuredLogReaderBase::ensureHaveStreamStartData() {
  if (!m_checkStream || m_haveStartData) return true;
  int64_t got = 0;
  try {
    got = m_checkStream->readLax(m_startData.data(), static_cast<int64_t>(m_startData.size()));
  } catch (...) {
    m_checkStream->seek(0);
    throw;
  }
  if (got < static_cast<int64_t>(m_startData.size())) {
    // Rewound so that the next attempt again reads from the first byte; the partial data is simply
    // overwritten.
    m_checkStream->seek(0);
    return false;
  }
  m_haveStartData = true;
  return true;
}

bool CStructuredLogReaderBase::checkStreamStartTheSame() {
  if (!m_checkStream) return true;
  // A rewrite within the same second keeps the first bytes; a log shorter
  // than what was read of it was still cut.
  if (m_stream->getLength() < m_stream->getPosition()) return false;
  m_checkStream->seek(0);
  int64_t got = m_checkStream->readLax(m_checkData.data(), static_cast<int64_t>(m_checkData.size()));
  return got == static_cast<int64_t>(m_checkData.size()) &&
         std::memcmp(m_checkData.data(), m_startData.data(), m_checkData.size()) == 0;
}

basq::P<CStructuredLogEntry> CStructuredLogReader::CParser::parseEntry(const basq::String& line) const {
  switch (CStructuredLogEntry::parseTypeChar(line)) {
    case u'I': return new CStructuredInfoLogEntry(line, false);
    case u'E': return new CStructuredErrorLogEntry(line, false);
    // Null makes nextAvailable skip the line, so entry types unknown here do not stop the reading.
    default: return nullptr;
  }
}

CStructuredLogReader::CStructuredLogReader(const basq::TPathImpl<basq::CWindowsPathTraits>& path)
    : CStructuredLogReaderBase(new CParser(), path) {}

CStructuredLogReader::CStructuredLogReader(basq::IInStream* stream, basq::IInStream* checkStream)
    : CStructuredLogReaderBase(new CParser(), stream, checkStream) {}

}  // namespace strx
