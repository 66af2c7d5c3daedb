#pragma once
// CWindowsEventLogReader: the entries of one of the machine's event logs,
// oldest first. "System" is the system journal, "Application" the current
// user's; a machine root may describe a log instead in
// eventlog/<name>.tsv, one entry a line: generation time (seconds since
// 1970), level (syslog priority 0-7), source and message, tab-separated.

#include <memory>

#include "basq/Base.h"
#include "basq/String.h"
#include "basq/Time.h"
#include "basq/XMLWriter.h"

namespace basq {

class CWindowsEventLogReader : public CBase {
 public:
  // A CError when the log cannot be opened or has another name.
  explicit CWindowsEventLogReader(const String& logName);
  ~CWindowsEventLogReader() override;
  CWindowsEventLogReader(const CWindowsEventLogReader&) = delete;
  CWindowsEventLogReader& operator=(const CWindowsEventLogReader&) = delete;

  // The next next() gives the first entry generated at or after the time.
  void seekToTime(CTime time);
  // To the next entry; false after the last.
  bool next();
  CTime getGenerationTime() const;
  // <event generated="ISO time" level="error|warning|information" source="...">message</event>
  void writeCurrEntryAsXML(CXMLWriter& xml) const;

  class CSource;

 private:
  std::unique_ptr<CSource> m_source;
};

}  // namespace basq
