/*
 * Sorts log entries into fatal error, pausing error, warning, error, info and other. getEntryType
 * first asks getErrorFromEntry for the error an entry carries, then judges it by its domain, code
 * and properties, with the gravest class tested first. Entries without an error are told apart by
 * their class alone.
 */
#include "strx/BackupReportEntryInterpreter.h"

#include "basq/Log.h"
#include "strx/BackupReportEntries.h"
#include "strx/EngineErrors.h"
#include "strx/StructuredErrorLogEntry.h"
#include "strx/StructuredInfoLogEntry.h"

namespace strx {

// Domain and code must both match: STORLOST with code 3 is not a pausing error by this list.
CBackupReportEntryInterpreter::CBackupReportEntryInterpreter()
    : m_pausingErrors{{u"STORLOST", 1}, {u"STORLOST", 2}, {u"basqbck", 1}, {u"retry", 1},
                      {u"basqbck", 2},  {u"basqbck", 5},  {u"basqbck", 6}} {}

// A volume's own error wins over its bad sectors. Without one, an error is made only if unknown
// and undetermined sectors add up to more than 0; 5 known ones alone give null.
basq::PC<basq::CError> CBackupReportEntryInterpreter::getErrorFromEntry(const CStructuredLogEntry& entry) const {
  if (auto e = dynamic_cast<const CStructuredErrorLogEntry*>(&entry)) return basq::PC<basq::CError>(e->getError().clone());
  if (auto v = dynamic_cast<const CBackupReportVolumeEntry*>(&entry)) {
    if (v->getError()) return v->getError();
    const CBadSectorInfo& bad = v->getBadSectorInfo();
    if (bad.getUnknownCount() + bad.getUndeterminedCount() > 0)
      return basq::PC<basq::CError>(
          new CVolumeBadSectorsError(v->getVolumeID(), v->getVolumeLabel(), v->getBestVolumeMountPoint(), bad));
  }
  return nullptr;
}

CBackupReportEntryInterpreter::EntryType CBackupReportEntryInterpreter::getEntryType(
    const CStructuredLogEntry& entry, basq::PC<basq::CError>* error) const {
  basq::PC<basq::CError> carried = getErrorFromEntry(entry);
  // Set to null when the entry carries no error, so the caller's earlier value does not linger.
  if (error) *error = carried ? basq::PC<basq::CError>(carried->clone()) : nullptr;
  if (!carried) return dynamic_cast<const CStructuredInfoLogEntry*>(&entry) ? Info : Other;

  const bool listed = isPausingErrorKind(carried->getDomain(), carried->getCode());
  bool fatal = false;
  basq::String fatalText = carried->getProp("fatalBackupError");
  if (!fatalText.empty()) {
    // A value that cannot be parsed is logged and counts as not fatal, so one odd property does
    // not stop the classification.
    try {
      fatal = basq::parseBool(fatalText);
    } catch (const basq::CError& e) {
      basq::logError(e, "Error parsing fatalBackupError property of error in CBackupReportEntryInterpreter: " +
                            fatalText + ". Ignoring.");
    }
  }
  // Tested before the pausing kinds: STORLOST with code 1 and a true fatalBackupError is fatal.
  if (carried->getDomain() == "FATBAK" || fatal) return FatalError;
  if ((carried->getDomain() == "basqbck" && carried->getCode() == 1) || listed) return PausingError;
  return isWarning(*carried) ? Warning : Error;
}

bool CBackupReportEntryInterpreter::isPausingErrorKind(const basq::String& domain, int64_t code) const {
  for (const auto& [d, c] : m_pausingErrors)
    if (domain == d && code == c) return true;
  return false;
}

// A severity property overrides the domain: a sysshot error is a warning without one, but not with
// severity "error".
bool CBackupReportEntryInterpreter::isWarning(const basq::CError& error) const {
  basq::String severity = error.getProp("severity");
  if (severity.empty()) return error.getDomain() == "sysshot";
  return severity == "warning";
}

}  // namespace strx
