#pragma once

#include <utility>
#include <vector>

#include "basq/Error.h"
#include "strx/StructuredLogEntry.h"

namespace strx {

// Judges the entries of a report log: fatal, pausing and other errors,
// warnings and information.
class CBackupReportEntryInterpreter : public basq::CBase {
 public:
  enum EntryType : int { Other = 0, FatalError = 1, PausingError = 2, Error = 3, Warning = 4, Info = 5 };

  CBackupReportEntryInterpreter();
  CBackupReportEntryInterpreter(const CBackupReportEntryInterpreter&) = default;
  CBackupReportEntryInterpreter& operator=(const CBackupReportEntryInterpreter&) = default;

  // error, when given, receives a copy of the carried error (null for none).
  EntryType getEntryType(const CStructuredLogEntry& entry, basq::PC<basq::CError>* error) const;
  // An error entry's error; a volume entry's error, or a bad-sectors error
  // for unknown or undetermined bad sectors; else null.
  basq::PC<basq::CError> getErrorFromEntry(const CStructuredLogEntry& entry) const;
  bool isWarning(const basq::CError& error) const;
  // Whether errors of this domain and code pause a run (and are retried).
  bool isPausingErrorKind(const basq::String& domain, int64_t code) const;

 private:
  std::vector<std::pair<basq::String, int64_t>> m_pausingErrors;
};

}  // namespace strx
