// The report folders, report writers and logged errors of a plan controller.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <limits>

#include "basq/FileStream.h"
#include "basq/Files.h"
#include "basq/Log.h"
#include "basq/Thread.h"
#include "strx/BackupPlanControllerBase.h"
#include "strx/BackupReportLogFixer.h"
#include "strx/BackupReportMailers.h"
#include "strx/BackupReportReader.h"
#include "strx/BackupPlanBase.h"
#include "strx/DefaultFolders.h"
#include "strx/FileSystemBackupLocation.h"
#include "strx/ImageBackupErrors.h"
#include "strx/PlanControlErrors.h"
#include "strx/RemoteChestOwner.h"
#include "strx/Schedule.h"
#include "strx/SecretFiles.h"
#include "strx/StructuredErrorLogEntry.h"

namespace strx {

namespace {

// The last ready error is looked for in the log's last 16 KiB, as the plan controller's reports
// give it: the log is never read whole.
constexpr int64_t kReadyErrorTailBytes = 16384;

// What the number file holds, -1 when it holds no full number. Its
// writer writes four bytes: no more is read.
int32_t readReportNumber(const basq::TPathImpl<basq::CWindowsPathTraits>& path) {
  basq::CWindowsFileInStream in(path);
  unsigned char bytes[4];
  for (int64_t got = 0; got < 4;) {
    const int64_t n = in.readLax(bytes + got, 4 - got);
    if (n <= 0) return -1;
    got += n;
  }
  uint32_t n = 0;
  for (int i = 3; i >= 0; --i) n = (n << 8) | bytes[i];
  return static_cast<int32_t>(n);
}

// The file's last `count` bytes, or all of a shorter one; tells whether
// bytes before them were left.
bool readTail(const basq::TPathImpl<basq::CWindowsPathTraits>& path, int64_t count,
              basq::TBuffer<unsigned char>& bytes) {
  basq::CWindowsFileInStream in(path);
  const int64_t length = in.getLength();
  const int64_t start = length > count ? length - count : 0;
  in.seek(start);
  bytes.setUsed(static_cast<size_t>(length - start));
  if (!bytes.isEmpty()) in.read(bytes.getData(), static_cast<int64_t>(bytes.getUsed()));
  return start > 0;
}

// The mailer reads the account's password file; a service not running as
// root can only open up files of its own.
void grantServiceAccessToFile(const basq::TPathImpl<basq::CWindowsPathTraits>& path) {
  if (::geteuid() == 0) return;
  const int fd = ::open(basq::toHostPath(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & (S_IRUSR | S_IWUSR)) != (S_IRUSR | S_IWUSR))
    (void)::fchmod(fd, (st.st_mode & 07777) | S_IRUSR | S_IWUSR);
  ::close(fd);
}

}  // namespace

CBackupPlanControllerBase::WindowsPath CBackupPlanControllerBase::getStructuredLogPath() {
  return getDefaultStructuredLogPath(getPlanBase().get());
}

CBackupPlanControllerBase::WindowsPath CBackupPlanControllerBase::getReportsDir() {
  return getDefaultReportsPath(getPlanBase().get());
}

CBackupPlanControllerBase::WindowsPath CBackupPlanControllerBase::getCurrentReportNumberFilePath() {
  return getReportsDir() << "current";
}

int CBackupPlanControllerBase::getValidReportIndex(int number) {
  const int max = getOptionsBase()->getMaxReports();
  // A damaged number file could hold a negative number; it names report 0.
  if (number < 0) return 0;
  if (max == 0) return 0;
  if (max < 0) return number;
  return number % max;
}

CBackupPlanControllerBase::WindowsPath CBackupPlanControllerBase::getCurrentReportFolderPath() {
  basq::String name = "0";
  const WindowsPath numberFile = getCurrentReportNumberFilePath();
  if (basq::fileExists(numberFile)) name = basq::toString(static_cast<int64_t>(getValidReportIndex(readReportNumber(numberFile))));
  const WindowsPath reports = getReportsDir();
  basq::ensureFolderExists(reports);
  const WindowsPath folder = reports << name;
  basq::ensureFolderExists(folder);
  return folder;
}

CBackupPlanControllerBase::WindowsPath CBackupPlanControllerBase::getCurrentReportPath() {
  return getCurrentReportFolderPath() << getDefaultReportFileName();
}

CBackupPlanControllerBase::WindowsPath CBackupPlanControllerBase::getCurrentReportSummaryPath() {
  return getCurrentReportFolderPath() << getDefaultReportSummaryFileName();
}

void CBackupPlanControllerBase::nextReport() {
  const WindowsPath numberFile = getCurrentReportNumberFilePath();
  basq::ensureFolderExists(numberFile.getParent());
  basq::P<basq::CFileStream> file(new basq::CFileStream(numberFile, basq::IIOStream::accessReadWrite,
                                                        basq::IIOStream::flagCreate));
  int32_t n = -1;
  if (file->getLength() >= 4) {
    basq::CDataInStream in(file.get());
    n = in.readInt32();
  }
  // A negative number, or the last one there is, starts again at 0.
  if (n < 0 || n == std::numeric_limits<int32_t>::max()) n = -1;
  n = n + 1;
  const int max = getOptionsBase()->getMaxReports();
  if (max == 0)
    n = 0;
  else if (max > 0)
    n = n % max;
  file->seek(0);
  basq::CDataOutStream out(file.get());
  out.writeInt32(n);
  file->flush();
  file->close();
}

basq::P<IStructuredLogWriter> CBackupPlanControllerBase::createBasicReportLogWriter(bool truncate,
                                                                                    bool waitAfterTruncate) {
  basq::P<CStructuredLogWriterFilter> filter(
      new CStructuredLogWriterFilter(new CStructuredLogWriter(getStructuredLogPath(), truncate, waitAfterTruncate)));
  filter->include(u'E');
  filter->include(u'I');
  filter->include(u'V');
  return filter;
}

basq::P<CBackupReportWriter> CBackupPlanControllerBase::createStandardBackupReportWriter(
    bool startNew, ReportType reportType, const CRemoteClientSettings* remoteSettings) {
  basq::P<IStructuredLogWriter> writer;
  std::vector<std::string> oldStamps;
  if (reportType == reportTypeNone) {
    if (startNew) oldStamps.push_back(CStructuredLogWriterBase::readStartStamp(getStructuredLogPath()));
    writer = createBasicReportLogWriter(startNew, false);
  } else {
    if (startNew) {
      nextReport();
      for (const WindowsPath& log : {getStructuredLogPath(), getCurrentReportSummaryPath(), getCurrentReportPath()})
        oldStamps.push_back(CStructuredLogWriterBase::readStartStamp(log));
    }
    writer = CBackupReportWriter::createPlanReportLogWriter(getStructuredLogPath(), getCurrentReportSummaryPath(),
                                                             getCurrentReportPath(), reportType, startNew);
  }
  if (startNew) CStructuredLogWriterBase::waitUntilNewStamp(oldStamps);

  basq::P<ILogMailer> mailer;
  basq::PC<CBackupOptionsBase> options = getOptionsBase();
  if (options->getReportMailOnRealTimeBackups() || m_pendingStartTrigger != triggerFolderChange) {
    const BackupReportMailType type = options->getReportMailType();
    if (type == backupReportMailSMTP) {
      // Nothing here can mail through SMTP; say so once per activation
      // instead of dropping every report silently.
      if (!m_smtpWarningLogged)
        basq::logWarning("Backup plan '" + getPlanBase()->getName() +
                         "' asks for report mails over SMTP, which this program does not send. No report is mailed.");
      m_smtpWarningLogged = true;
    } else if (type == backupReportMailWebAccount) {
      try {
        const CBackupOptionsBase::CReportMailWebAccountParams& params = options->getReportMailWebAccountParams();
        const SecretsFolder passwordFile = getRemoteAccountPasswordFilePath(SecretsFolder(params.getUserProfilePath()));
        grantServiceAccessToFile(passwordFile);
        basq::TCryptBuffer<char> password;
        loadPasswordFromFile(password, passwordFile);
        basq::P<CRemoteChestOwner> owner(new CRemoteChestOwner(remoteSettings, nullptr, params.getUserName(), password));
        basq::String language = getPlanBase()->tryGetAppLangID();
        if (language.isEmpty())
          basq::logWarning("No language ID specified in backup plan '" + getPlanBase()->getName() +
                           "'. Not specifying explicit language for backup reports.");
        mailer = new CBackupReportMailer_BackupAPI(getCurrentReportSummaryPath(), getCurrentReportPath(), owner.get(),
                                                   language);
      } catch (const basq::CError& e) {
        basq::logError(e, "Error while creating backup report mailer.");
        throw;
      }
    } else if (type != backupReportMailDisabled) {
      throw basq::CError("Unexpected value for backup report mail type in options: " +
                         basq::toString(static_cast<int64_t>(type)));
    }
  }
  return new CBackupReportWriter(writer.get(), mailer.get());
}

basq::P<CBackupReportWriter> CBackupPlanControllerBase::createTemporaryReportWriterForErrorLogging() {
  return new CBackupReportWriter(
      createBasicReportLogWriter(CStructuredLogWriter::kAppend, CStructuredLogWriter::kNoWaitAfterTruncate).get(),
      nullptr);
}

void CBackupPlanControllerBase::initBackupReportWriter() {
  m_reportWriter = createBackupReportWriter(!isBackupInProgress());
}

void CBackupPlanControllerBase::logTopLevelErrorInStructuredLog(const std::exception& error) {
  try {
    basq::P<CBackupReportWriter> writer = m_reportWriter;
    bool temporary = false;
    if (!writer) {
      writer = createTemporaryReportWriterForErrorLogging();
      temporary = true;
      writer->logState(isBackupInProgress() ? CBackupStateLogEntry::ACTIVATING_RESUME
                                            : CBackupStateLogEntry::ACTIVATING_START);
    }
    if (const auto* interrupting = dynamic_cast<const CInterruptingError*>(&error)) {
      writer->logError(*interrupting, "error");
    } else {
      basq::P<basq::CError> copy;
      if (const auto* e = dynamic_cast<const basq::CError*>(&error))
        copy = e->clone();
      else
        copy = new basq::CStdExceptionError(basq::String::fromUTF8(error.what()));
      copy->setProp("fatalBackupError", "true");
      writer->logError(*copy, "error");
    }
    if (temporary) writer->logState(CBackupStateLogEntry::PAUSED);
    writer->flush();
  } catch (const std::exception& e) {
    basq::logError(e, "Error logging top level error in structured log.");
  }
}

void CBackupPlanControllerBase::logFailedActivationReadyCheck(ReadyState state, bool force, const basq::CError* error) {
  if (!m_lastLoggedReadyErrorKnown) {
    try {
      m_lastLoggedReadyErrorState =
          getLastLoggedReadyErrorStateFromLogFile(getStructuredLogPath(), &m_lastLoggedReadyErrorTime);
    } catch (const basq::CError& e) {
      basq::logError(e, "Error loading last logged ready error state. Assuming no last logged ready error state.");
      m_lastLoggedReadyErrorState = -1;
      m_lastLoggedReadyErrorTime = basq::CTime::invalid();
    }
    m_lastLoggedReadyErrorKnown = true;
  }
  const basq::CTime now = basq::CTime::now();
  if (!force && static_cast<int>(state) == m_lastLoggedReadyErrorState) {
    basq::P<IBackupPlanBase> plan = getPlanBase();
    basq::PC<CSchedule> schedule = static_cast<const IBackupPlanBase&>(*plan).getSchedule();
    basq::CTime mostRecent;
    if (!schedule || !schedule->getMostRecentStartTime(mostRecent, now)) mostRecent = basq::CTime::invalid();
    if (!mostRecent.isValid() || m_lastLoggedReadyErrorTime >= mostRecent) return;
  }
  basq::P<basq::CError> toLog;
  switch (state) {
    case readyStorageUnavailable:
    case readyStorageSpeedLimitExceeded: {
      basq::P<IBackupPlanBase> plan = getPlanBase();
      basq::PC<IBackupLocation> location = static_cast<const IBackupPlanBase&>(*plan).getLocation();
      const auto* fsLocation = dynamic_cast<const CFileSystemBackupLocation*>(location.get());
      toLog = new CStorageLostError(fsLocation ? fsLocation->getBackupFolderURI() : basq::CURI(),
                                    state == readyStorageSpeedLimitExceeded ? CStorageLostError::storageSpeedLimitExceeded
                                                                            : CStorageLostError::storageUnavailable,
                                    basq::CProps(), error);
      break;
    }
    case readyNotEnoughFreeSpace: toLog = new CSpaceExceededError(); break;
    case readyUnexpectedError: toLog = new CUnexpectedReadyCheckError(error); break;
    case readyAllSourceVolumesInaccessible: toLog = new CImageBackupAllSourceVolumesInaccessibleError(); break;
    case readyBlocked: toLog = new CBackupPlanBlockedError(); break;
    default: return;
  }
  const int previous = m_lastLoggedReadyErrorState;
  m_lastLoggedReadyErrorState = state;
  m_lastLoggedReadyErrorTime = now;
  const bool inProgress = isBackupInProgress();
  basq::P<CBackupReportWriter> writer(new CBackupReportWriter(getStructuredLogPath(), !inProgress && previous == -1,
                                                              CStructuredLogWriter::kWaitAfterTruncate, nullptr));
  writer->logState(inProgress ? CBackupStateLogEntry::ACTIVATING_RESUME : CBackupStateLogEntry::ACTIVATING_START);
  writer->logError(*toLog, "error");
  writer->flush();
}

int CBackupPlanControllerBase::getLastLoggedReadyErrorStateFromLogFile(const WindowsPath& path, basq::CTime* time) {
  int result = -1;
  basq::CTime resultTime;
  if (basq::fileExists(path)) {
    basq::TBuffer<unsigned char> bytes;
    size_t start = 0;
    bool parse = true;
    if (readTail(path, kReadyErrorTailBytes, bytes)) {
      // The first line may have begun before the tail.
      const void* lf = std::memchr(bytes.getData(), '\n', bytes.getUsed());
      if (!lf)
        parse = false;
      else
        start = static_cast<const unsigned char*>(lf) - bytes.getData() + 1;
    }
    if (parse) {
      basq::P<basq::CBufferStream> tail(new basq::CBufferStream());
      tail->write(bytes.getData() + start, static_cast<int64_t>(bytes.getUsed() - start));
      tail->seek(0);
      CBackupReportReader reader(tail.get(), nullptr);
      while (reader.nextAvailable()) {
        basq::PC<CStructuredLogEntry> entry = reader.get();
        if (const auto* errorEntry = dynamic_cast<const CStructuredErrorLogEntry*>(entry.get())) {
          const basq::CError& e = errorEntry->getError();
          result = -1;
          if (e.getDomain() == CStorageLostError::errorCodeDomain()) {
            if (e.getCode() == 1) result = readyStorageUnavailable;
            if (e.getCode() == 2) result = readyStorageSpeedLimitExceeded;
          } else if (e.getDomain() == backupErrorDomain()) {
            switch (e.getCode()) {
              case 1: result = readyNotEnoughFreeSpace; break;
              case 2: result = readyUnexpectedError; break;
              case 5: result = readyAllSourceVolumesInaccessible; break;
              case 6: result = readyBlocked; break;
              default: break;
            }
          }
        } else if (const auto* stateEntry = dynamic_cast<const CBackupStateLogEntry*>(entry.get())) {
          if (stateEntry->getBackupState() == CBackupStateLogEntry::ACTIVATING_START ||
              stateEntry->getBackupState() == CBackupStateLogEntry::ACTIVATING_RESUME)
            result = -1;
        }
        if (result != -1) resultTime = entry->getTime();
      }
    }
  }
  if (time) *time = result == -1 ? basq::CTime::invalid() : resultTime;
  return result;
}

void CBackupPlanControllerBase::fixLogContainingState(WindowsPath path) {
  CBackupReportLogFixer fixer(path);
  fixer.fixLog();
}

}  // namespace strx
