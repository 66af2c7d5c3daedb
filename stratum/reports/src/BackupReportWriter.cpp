#include "strx/BackupReportWriter.h"

#include "diskform/VMDKSpaceInfo.h"
#include "strx/StructuredErrorLogEntry.h"

namespace strx {

namespace {

basq::P<basq::CError> toError(const std::exception& e) { return basq::CStdExceptionError::exceptionToError(e); }

}  // namespace

CBackupReportWriter::CBackupReportWriter(IStructuredLogWriter* writer, ILogMailer* mailer)
    : m_writer(writer), m_mailer(mailer) {}

CBackupReportWriter::CBackupReportWriter(basq::TPathImpl<basq::CWindowsPathTraits> path, bool truncate,
                                         bool waitAfterTruncate, ILogMailer* mailer)
    : m_writer(new CStructuredLogWriterBase(CStructuredLogWriterBase::openStream(path, truncate, waitAfterTruncate))),
      m_mailer(mailer) {}

void CBackupReportWriter::logMetaInfo(const basq::String& planName, int timeZoneOffsetMinutes) {
  basq::CMutexLock lock(m_lock);
  m_writer->logEntry(CBackupReportMetaInfoEntry(planName, timeZoneOffsetMinutes, basq::CTime::now()));
}

void CBackupReportWriter::logState(CBackupStateLogEntry::BackupState state) {
  basq::CMutexLock lock(m_lock);
  m_writer->logEntry(CBackupStateLogEntry(state, basq::CTime::now()));
}

void CBackupReportWriter::logFolderItem(CBackupReportFolderItemEntry::BackupItemStatus status,
                                        const CBackupPath& folder, const CFolderItem& item,
                                        const basq::CError* error) {
  basq::CMutexLock lock(m_lock);
  logFolderIfChanged(folder);
  if (error) logError(*error, "error");
  m_writer->logEntry(CBackupReportFolderItemEntry(status, item, error, basq::CTime::now()));
}

void CBackupReportWriter::logFolderError(const CBackupPath& folder, const std::exception& error) {
  basq::CMutexLock lock(m_lock);
  logFolderIfChanged(folder);
  logError(error, "error");
}

void CBackupReportWriter::logError(const basq::CError& error, const basq::String& severity) {
  basq::CMutexLock lock(m_lock);
  CStructuredErrorLogEntry entry(error, basq::CTime::now(), false);
  entry.setSeverity(severity);
  m_writer->logEntry(entry);
}

void CBackupReportWriter::logError(const std::exception& error, const basq::String& severity) {
  logError(*toError(error), severity);
}

void CBackupReportWriter::logBackupStatistics(const CBackupStatistics& statistics) {
  basq::CMutexLock lock(m_lock);
  m_writer->logEntry(CBackupReportStatisticsEntry(statistics, basq::CTime::now()));
}

void CBackupReportWriter::logVolume(const basq::String& volumeID, const basq::String& bestMountPoint,
                                    const basq::String& volumeLabel, int64_t volumeSize, VolumeBackupType type,
                                    diskform::CVMDKSpaceInfo* spaceInfo, const CBadSectorInfo& badSectors,
                                    const std::exception* error) {
  basq::CMutexLock lock(m_lock);
  int64_t source = 0, dest = 0, overhead = 0;
  if (spaceInfo) {
    source = spaceInfo->getPayloadSize();
    dest = spaceInfo->getPayloadSizeInFile();
    overhead = spaceInfo->getHeaderSize() + spaceInfo->getDeadSpaceSize();
  }
  basq::P<basq::CError> converted = error ? toError(*error) : nullptr;
  m_writer->logEntry(CBackupReportVolumeEntry(volumeID, bestMountPoint, volumeLabel, volumeSize, type, source, dest,
                                              overhead, badSectors, converted.get(), basq::CTime::now()));
}

void CBackupReportWriter::logVerifierResult(CBackupVerifierResultLogEntry::VerifyResult result) {
  basq::CMutexLock lock(m_lock);
  m_writer->logEntry(CBackupVerifierResultLogEntry(result, basq::CTime::now()));
}

void CBackupReportWriter::flush() {
  basq::CMutexLock lock(m_lock);
  m_writer->flush();
}

basq::P<IOperation> CBackupReportWriter::mailLog(netloom::IAsyncNetRequestManager* requestManager) {
  basq::CMutexLock lock(m_lock);
  if (m_mailer) return m_mailer->mailLog(requestManager);
  return new CNoOp();
}

void CBackupReportWriter::logFolderInternal(const CBackupPath& folder) {
  basq::CMutexLock lock(m_lock);
  m_writer->logEntry(CBackupReportFolderEntry(folder, basq::CTime::now()));
  m_currentFolder = folder;
}

void CBackupReportWriter::logFolderIfChanged(const CBackupPath& folder) {
  if (folder.getPath() != m_currentFolder.getPath()) logFolderInternal(folder);
}

basq::P<IStructuredLogWriter> CBackupReportWriter::createPlanReportLogWriter(
    const basq::TPathImpl<basq::CWindowsPathTraits>& statusLogPath,
    const basq::TPathImpl<basq::CWindowsPathTraits>& summaryPath,
    const basq::TPathImpl<basq::CWindowsPathTraits>& reportPath, ReportType reportType, bool newReport) {
  auto filtered = [](IStructuredLogWriter* target, const char16_t* types) {
    basq::P<CStructuredLogWriterFilter> filter(new CStructuredLogWriterFilter(target));
    for (const char16_t* t = types; *t; ++t) filter->include(*t);
    return filter;
  };
  basq::P<CStructuredLogMulticaster> all(new CStructuredLogMulticaster());
  all->addWriter(filtered(new CStructuredLogWriter(statusLogPath, newReport, false), u"EIV"));
  if (reportType >= reportTypeSummary)
    all->addWriter(filtered(new CStructuredLogWriter(summaryPath, newReport, false), u"MNW"));
  if (reportType >= reportTypeShort) {
    basq::P<CStructuredLogWriter> file(new CStructuredLogWriter(reportPath, newReport, false));
    file->holdLinesOfTypes(u"FT");
    basq::P<IStructuredLogWriter> report(file);
    all->addWriter(reportType == reportTypeShort ? basq::P<IStructuredLogWriter>(filtered(report, u"MNWEIV")) : report);
  }
  return all;
}

}  // namespace strx
