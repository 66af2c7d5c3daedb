#pragma once

#include "strx/BackupReportEntries.h"
#include "strx/StructuredLogReader.h"

namespace strx {

// Reads a report log (status log, summary or report) and remembers the last
// folder entry it delivered.
class CBackupReportReader : public CStructuredLogReaderBase {
 public:
  // Knows every report entry type. A volume line that does not read as one
  // is logged and read as a verifier result instead.
  class CParser : public basq::CBase, public virtual IStructuredLogEntryParser {
   public:
    basq::P<CStructuredLogEntry> parseEntry(const basq::String& line) const override;
  };

  explicit CBackupReportReader(const basq::TPathImpl<basq::CWindowsPathTraits>& path);
  CBackupReportReader(basq::IInStream* stream, basq::IInStream* checkStream);

  static basq::P<IStructuredLogEntryParser> createEntryParser();

  bool nextAvailable() override;
  basq::PC<CBackupReportFolderEntry> getLastFolderEntry() const { return m_lastFolderEntry; }

 private:
  basq::PC<CBackupReportFolderEntry> m_lastFolderEntry;
};

}  // namespace strx
