#pragma once
// Reading a structured log entry by entry while it may still grow.

#include <vector>

#include "basq/Error.h"
#include "basq/LineReader.h"
#include "basq/Path.h"
#include "basq/Stream.h"
#include "basq/URI.h"
#include "strx/StructuredLogEntry.h"

namespace strx {

class IStructuredLogEntryParser : public virtual basq::IBase {
 public:
  // Null for a line of a type the parser does not handle; throws for a
  // malformed line of a handled type.
  virtual basq::P<CStructuredLogEntry> parseEntry(const basq::String& line) const = 0;
};

// "Error parsing structured log line.", domain "slparse", code 0, with the
// line as property "line" and the parser's error as cause.
class CStructuredLogParseError : public basq::CError {
 public:
  CStructuredLogParseError(const basq::String& line, const basq::CError* cause);
  CStructuredLogParseError(const CStructuredLogParseError&) = default;
  BASQ_ERROR_CLONE(CStructuredLogParseError)
};

class CStructuredLogReaderBase : public basq::CBase {
 public:
  // Opens the log twice: one stream re-reads its first bytes, the other
  // delivers its lines.
  CStructuredLogReaderBase(IStructuredLogEntryParser* parser, const basq::TPathImpl<basq::CWindowsPathTraits>& path);
  // checkStream may be null: the log is then never found truncated.
  CStructuredLogReaderBase(IStructuredLogEntryParser* parser, basq::IInStream* stream, basq::IInStream* checkStream);
  CStructuredLogReaderBase(const CStructuredLogReaderBase&) = delete;
  CStructuredLogReaderBase& operator=(const CStructuredLogReaderBase&) = delete;

  // The next complete entry; false when none is there now (a later call
  // may find more) or, for good, once the log was found truncated.
  virtual bool nextAvailable();
  basq::PC<CStructuredLogEntry> get() const { return m_current; }
  bool wasLogTruncated() const { return m_truncated; }
  int64_t getCurrLineEndPosition() const { return m_lineReader->getLineEndPosition(); }
  int64_t getLogLength() const { return m_stream->getLength(); }
  const basq::CURI& getLocation() const { return m_location; }

 protected:
  void construct(IStructuredLogEntryParser* parser, const basq::CURI& location, basq::IInStream* stream,
                 basq::IInStream* checkStream);
  bool ensureHaveStreamStartData();
  // The first bytes as seen now equal those first seen, and the log is not
  // shorter than what was read of it.
  bool checkStreamStartTheSame();

 private:
  basq::P<IStructuredLogEntryParser> m_parser;
  basq::CURI m_location;
  basq::P<basq::IInStream> m_stream;
  basq::P<basq::IInStream> m_checkStream;
  basq::P<basq::CLineReader> m_lineReader;
  // The first bytes of the log, as long as a plain time stamp.
  std::vector<unsigned char> m_startData;
  std::vector<unsigned char> m_checkData;
  bool m_haveStartData = false;
  bool m_truncated = false;
  basq::P<CStructuredLogEntry> m_current;
};

// The reader of logs that hold error and info entries only.
class CStructuredLogReader : public CStructuredLogReaderBase {
 public:
  class CParser : public basq::CBase, public virtual IStructuredLogEntryParser {
   public:
    basq::P<CStructuredLogEntry> parseEntry(const basq::String& line) const override;
  };

  explicit CStructuredLogReader(const basq::TPathImpl<basq::CWindowsPathTraits>& path);
  CStructuredLogReader(basq::IInStream* stream, basq::IInStream* checkStream);
};

}  // namespace strx
