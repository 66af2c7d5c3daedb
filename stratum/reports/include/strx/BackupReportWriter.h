#pragma once
// The one object through which a backup run writes its report.

#include <exception>

#include "basq/Error.h"
#include "basq/Mutex.h"
#include "basq/Path.h"
#include "strx/BackupPath.h"
#include "strx/BackupReportEntries.h"
#include "strx/BackupStateLogEntry.h"
#include "strx/EngineEnums.h"
#include "strx/IOperation.h"
#include "strx/StructuredLogWriter.h"

namespace diskform {
class CVMDKSpaceInfo;
}
namespace netloom {
class IAsyncNetRequestManager;
}

namespace strx {

class ILogMailer : public virtual basq::IBase {
 public:
  // Starts mailing the report; the caller waits on the operation.
  virtual basq::P<IOperation> mailLog(netloom::IAsyncNetRequestManager* requestManager) = 0;
};

// Every operation holds one re-entrant lock for its whole run, so the
// entries one call writes stay together when several threads report.
class CBackupReportWriter : public basq::CBase, public virtual ILogMailer {
 public:
  // Finished from the start, with a null result.
  class CNoOp : public basq::CBase, public virtual IOperation {
   public:
    bool waitFinished(int) override { return true; }
    basq::P<basq::IBase> getResult() override { return nullptr; }
  };

  // mailer may be null.
  CBackupReportWriter(IStructuredLogWriter* writer, ILogMailer* mailer);
  // Every entry type into the one file.
  CBackupReportWriter(basq::TPathImpl<basq::CWindowsPathTraits> path, bool truncate, bool waitAfterTruncate,
                      ILogMailer* mailer);
  CBackupReportWriter(const CBackupReportWriter&) = delete;
  CBackupReportWriter& operator=(const CBackupReportWriter&) = delete;

  void logMetaInfo(const basq::String& planName, int timeZoneOffsetMinutes);
  void logState(CBackupStateLogEntry::BackupState state);
  // A folder entry when the folder changed, then with an error its error
  // entry (severity "error"), then the item.
  void logFolderItem(CBackupReportFolderItemEntry::BackupItemStatus status, const CBackupPath& folder,
                     const CFolderItem& item, const basq::CError* error);
  void logFolderError(const CBackupPath& folder, const std::exception& error);
  void logError(const basq::CError& error, const basq::String& severity);
  void logError(const std::exception& error, const basq::String& severity);
  void logWarning(const basq::CError& error) { logError(error, "warning"); }
  void logWarning(const std::exception& error) { logError(error, "warning"); }
  void logBackupStatistics(const CBackupStatistics& statistics);
  // Sizes from the space info, 0 without one.
  void logVolume(const basq::String& volumeID, const basq::String& bestMountPoint, const basq::String& volumeLabel,
                 int64_t volumeSize, VolumeBackupType type, diskform::CVMDKSpaceInfo* spaceInfo,
                 const CBadSectorInfo& badSectors, const std::exception* error);
  void logVerifierResult(CBackupVerifierResultLogEntry::VerifyResult result);
  void flush();
  // The entries' way out, for a writer that passes them on.
  basq::P<IStructuredLogWriter> getLogWriter() const { return m_writer; }

  // The mailer's operation, or a CNoOp without mailer; does not flush.
  basq::P<IOperation> mailLog(netloom::IAsyncNetRequestManager* requestManager) override;

  // The writer chain of a plan run's report files: the status log (types
  // 'E', 'I', 'V') always; summary ('M', 'N', 'W') from report type summary
  // on; the report, from short on ('M', 'N', 'W', 'E', 'I', 'V' for short,
  // everything for full). With newReport every file is emptied, without
  // waiting: the caller waits getTruncateWaitMillis() once.
  static basq::P<IStructuredLogWriter> createPlanReportLogWriter(
      const basq::TPathImpl<basq::CWindowsPathTraits>& statusLogPath,
      const basq::TPathImpl<basq::CWindowsPathTraits>& summaryPath,
      const basq::TPathImpl<basq::CWindowsPathTraits>& reportPath, ReportType reportType, bool newReport);

 protected:
  void logFolderInternal(const CBackupPath& folder);

 private:
  void logFolderIfChanged(const CBackupPath& folder);

  basq::P<IStructuredLogWriter> m_writer;
  basq::P<ILogMailer> m_mailer;
  basq::CMutex m_lock;
  CBackupPath m_currentFolder;
};

}  // namespace strx
