/*
 * Tells whether a plan's backup is running, was left unfinished or neither, and remembers when and
 * by what trigger it last started. A running backup is found by connecting to its status address,
 * an unfinished one by state in the control folder. The last start lives in a small versioned file
 * there; the getters serve cached values and reread the file when it is newer than the last look.
 */
#include "strx/BackupPlanStatusChecker.h"

#include "basq/Error.h"
#include "basq/FileStream.h"
#include "basq/FileSystem.h"
#include "basq/Files.h"
#include "basq/Log.h"
#include "basq/StagedFileUpdate.h"
#include "strx/BackupStateDB.h"
#include "strx/DefaultFolders.h"
#include "strx/EngineErrors.h"
#include "strx/PlanEndpoints.h"
#include "tabula/SQLiteDB.h"

namespace strx {

using basq::String;
using Trigger = IBackupPlanController::BackupStartTrigger;

// The common part.

CBackupPlanStatusCheckerBase::CBackupPlanStatusCheckerBase(const String& planID, const Path& controlFolder)
    : m_planID(planID), m_controlFolder(controlFolder), m_lastStartFile(controlFolder << "lastStartTime") {}

// The live connection is tried first, because a running backup may also have state on disk and
// would otherwise be reported as InProgressNotWorking.
IBackupPlanStatusChecker::Status CBackupPlanStatusCheckerBase::getStatus() const {
  if (isBackupWorking()) return Working;
  if (isBackupInProgress()) return InProgressNotWorking;
  return NotInProgress;
}

basq::CIPCAddress CBackupPlanStatusCheckerBase::getStatusIPCAddress() const {
  return getBackupStatusIPCAddress(m_planID);
}

String CBackupPlanStatusCheckerBase::getStructuredLogFilePath() const {
  return getDefaultStructuredLogPath(m_controlFolder).toString();
}

bool CBackupPlanStatusCheckerBase::isBackupWorking() const {
  try {
    return basq::CIPCClientConnection::connectIfServerAvailable(getStatusIPCAddress()) != nullptr;
  } catch (const basq::CError&) {
    return false;
  }
}

basq::CTime CBackupPlanStatusCheckerBase::getLastStartTime() const {
  updateLastStartDataFromFileIfNeeded();
  return m_lastStartTime;
}

Trigger CBackupPlanStatusCheckerBase::getLastBackupStartType() const {
  updateLastStartDataFromFileIfNeeded();
  return m_lastStartTrigger;
}

void CBackupPlanStatusCheckerBase::setLastStartTime(const basq::CTime& time, Trigger trigger) {
  m_lastStartTime = time;
  m_lastStartTrigger = trigger;
  basq::CStagedFileUpdate update(m_lastStartFile, false);
  basq::CDataOutStream out(update.getOutStream());
  // The record is 11 bytes: version 2 in one, the microseconds in eight, the trigger's low 16 bits
  // in two. The reader below must keep the same order and widths.
  out.writeUInt8(2).writeInt64(time.toMicros()).writeUInt16(static_cast<uint16_t>(trigger & 0xffff));
  update.finish(true);
  // Taken after the file is finished, so that this object's own write does not look newer than its
  // last check and cause a reread.
  m_lastFileCheck = basq::CTime::now();
}

void CBackupPlanStatusCheckerBase::updateLastStartDataFromFileIfNeeded() const {
  if (!basq::fileExists(m_lastStartFile)) return;
  try {
    basq::CWindowsFileInStream file(m_lastStartFile);
    if (m_lastFileCheck.isValid() && !(basq::COnDemandFileInfo(m_lastStartFile).getDataModifiedTime() > m_lastFileCheck))
      return;
    // Set before reading, so that a write arriving during the read counts as newer next time. A
    // file that fails to parse is likewise not tried again until it changes.
    m_lastFileCheck = basq::CTime::now();
    basq::CDataInStream in(file);
    const uint8_t version = in.readUInt8();
    if (version != 1 && version != 2)
      throw CStreamFormatError("Invalid version for last start time file.", CStreamFormatError::unsupportedVersion);
    m_lastStartTime = basq::CTime::fromMicros(in.readInt64());
    if (version == 2) m_lastStartTrigger = static_cast<Trigger>(in.readUInt16());
  } catch (const std::exception& e) {
    basq::logError(e, "Error loading 'last start time' file for backup plan.");
  }
}

// The standard format.

CBackupPlanStatusChecker::CBackupPlanStatusChecker(const String& planID, const Path& controlFolder,
                                                   BackupFormat format)
    : CBackupPlanStatusCheckerBase(planID, controlFolder),
      m_stateDBPath(controlFolder << "stateDB"),
      m_stateBlobName(u"backuperState"),
      m_legacyStateFilePath(controlFolder << "backupState") {
  if (format != backupFormatStandard)
    throw basq::CError("Internal error: invalid backup format encountered in CBackupPlanStatusChecker: " +
                       basq::toString(int64_t(format)));
}

bool CBackupPlanStatusChecker::isBackupInProgress() const {
  if (basq::fileExists(m_stateDBPath)) {
    try {
      return CBackupStateDB::blobExistsInDB(m_stateDBPath.toString(), m_stateBlobName, 0);
    } catch (const basq::CError& e) {
      // Error codes mean something only within their domain. In SQLite's, 11 is a corrupt file, 26
      // a file that is no database and 5 a busy one; 1 is the generic error, so its message is
      // checked too.
      const bool sqlite = e.getDomain() == tbla::CSQLiteError::errorCodeDomain();
      // A damaged database, or one without the blob table, holds no run;
      // any other failure (busy, locked, I/O) may hide one.
      if (sqlite && (e.getCode() == 11 || e.getCode() == 26)) return false;
      if (sqlite && e.getCode() == 1 && e.getMessage().contains(u"no such table")) return false;
      if (!(sqlite && e.getCode() == 5))
        basq::logError(e, "Cannot tell from the state database whether a backup is in progress. Assuming it is.");
      return true;
    }
  }
  return !m_legacyStateFilePath.isEmpty() && basq::fileExists(m_legacyStateFilePath);
}

}  // namespace strx
