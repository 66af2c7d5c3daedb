#include "strx/BackupVerifierOp.h"

#include <mutex>

#include "basq/Buffer.h"
#include "basq/Log.h"
#include "basq/StagedFileUpdate.h"
#include "basq/SystemPaths.h"
#include "basq/TranslationService.h"
#include "strx/AppConfig.h"
#include "strx/BackupOptionsBase.h"
#include "strx/EngineErrors.h"
#include "strx/FileSystemBackupLocation.h"
#include "strx/LocalStorageFile.h"
#include "strx/LocalStorageVerifierParts.h"
#include "strx/SecretFiles.h"

namespace strx {

namespace {

constexpr int kVerifyWarningCode = 20;
const char kBackupErrorDomain[] = "basqbck";

std::mutex g_defaultPartsMutex;
basq::P<IBackupVerifierPartsFactory> g_defaultParts;

basq::String translate(const basq::String& english) { return basq::ITranslationService::get()->translate(english); }

basq::CError verifyWarning(const basq::String& message, const basq::CError* cause = nullptr) {
  return basq::CError(message, kBackupErrorDomain, kVerifyWarningCode, basq::CProps(), cause);
}

}  // namespace

void CBackupVerifierOp::setDefaultPartsFactory(IBackupVerifierPartsFactory* parts) {
  std::lock_guard lock(g_defaultPartsMutex);
  g_defaultParts = parts;
}

basq::P<IBackupVerifierPartsFactory> CBackupVerifierOp::getDefaultPartsFactory() {
  std::lock_guard lock(g_defaultPartsMutex);
  // Until another is installed: the local storage's parts.
  if (!g_defaultParts) g_defaultParts = new CLocalStorageVerifierParts();
  return g_defaultParts;
}

CBackupVerifierOp::CBackupVerifierOp(IBackupPlanBase* plan, IBackupChest* chest, CBackupReportWriter* reportWriter,
                                     basq::IFileSystem* fileSystem, IBackupVerifierPartsFactory* parts)
    : m_fileSystem(fileSystem),
      m_chest(chest),
      m_reportWriter(reportWriter),
      m_parts(parts ? basq::P<IBackupVerifierPartsFactory>(parts) : getDefaultPartsFactory()),
      m_result(new basq::TSimpleType<int>(CBackupVerifierResultLogEntry::Successful)) {
  if (chest) {
    m_format = chest->getBackupFormat();
    if (!m_fileSystem) m_fileSystem = chest->getFileSystem();
    m_storageFolder = getStorageFolderURIFromChest();
  }
  bool enabled = false;
  if (plan) {
    m_controlFolder = basq::TPathImpl<basq::CWindowsPathTraits>(plan->getControlFolder());
    basq::PC<CBackupOptionsBase> options = plan->getOptionsBase();
    enabled = options && options->getAutoVerifyAfterBackup() && chest;
  }
  if (!enabled) {
    m_storageFolder = basq::CURI();
    m_fileSystem = nullptr;
  } else {
    setThreadName("strx.verifyBackupOp." + plan->getID());
  }
}

CBackupVerifierOp::~CBackupVerifierOp() {
  if (hasStarted() && basq::CThread::getCurrentThread() != this) stop(true);
}

basq::CURI CBackupVerifierOp::getStorageFolderURIFromChest() const {
  basq::P<IBackupLocation> copy = m_chest->getLocation()->cloneLocation();
  CFileSystemBackupLocation* location = basq::castTo<CFileSystemBackupLocation>(copy.get());
  location->updateParentFolder(m_fileSystem);
  return location->getBackupFolderURI();
}

bool CBackupVerifierOp::canVerify() const {
  {
    basq::CMutexLock lock(m_stateMutex);
    if (m_verifier) return true;
  }
  return isBackupVerificationSupported(m_format) && !m_controlFolder.isEmpty() && m_fileSystem &&
         !m_storageFolder.isEmpty();
}

bool CBackupVerifierOp::waitFinished(int timeoutMillis) { return m_finished.wait(timeoutMillis); }

void CBackupVerifierOp::getProgress(CBackupStatus& status) const {
  basq::CMutexLock lock(m_progressMutex);
  status = m_progress;
}

void CBackupVerifierOp::setAction(CBackupStatus::Action action) {
  basq::CMutexLock lock(m_progressMutex);
  m_progress.setAction(action);
}

void CBackupVerifierOp::setAction(CBackupStatus::Action action, double fraction) {
  basq::CMutexLock lock(m_progressMutex);
  m_progress.setAction(action);
  m_progress.setProgress(fraction);
}

void CBackupVerifierOp::reportWarning(const basq::CError& error) {
  if (m_reportWriter) m_reportWriter->logWarning(error);
}

basq::CURI CBackupVerifierOp::getTempFolderURI() const {
  basq::CSystemPaths paths(CAppConfig::get()->getIDForPaths());
  return basq::CURI(paths.getTempFolder(true), false);
}

void CBackupVerifierOp::initVerifier() {
  basq::CProps formatProp{{"backupFormat", basq::toString(static_cast<int64_t>(m_format))}};
  if (m_controlFolder.isEmpty() || !m_fileSystem || m_storageFolder.isEmpty()) {
    reportWarning(basq::CError("Cannot create verifier: Missing.", kBackupErrorDomain, kVerifyWarningCode, formatProp));
    return;
  }
  if (!m_parts) throw basq::CBadStateError("No parts are installed to verify backups.");
  switch (m_format) {
    case backupFormatStandard:
      m_verifier = m_parts->createLocalStorageVerifier(m_fileSystem, m_storageFolder, getTempFolderURI());
      return;
    case backupFormatImage:
    case backupFormatImageVDKE: {
      basq::String password;
      if (m_format == backupFormatImageVDKE) {
        basq::TCryptBuffer<char> secret;
        loadEncryptPasswordFromFileSystemLocation(secret, m_controlFolder);
        password = basq::String::fromUTF8(std::string_view(secret.getData(), secret.getUsed()));
      }
      m_verifier = m_parts->createImageBackupVerifier(m_fileSystem, m_storageFolder, m_format, password);
      return;
    }
    default:
      reportWarning(basq::CError("Cannot create verifier: Backup format not supported.", kBackupErrorDomain,
                                 kVerifyWarningCode, formatProp));
  }
}

void CBackupVerifierOp::initStorageRebuilder() {
  if (m_rebuilder || !m_repairIfPossible || m_format != backupFormatStandard || !m_fileSystem ||
      (m_storageFolder.isEmpty() && !m_chest))
    return;
  if (!m_parts) throw basq::CBadStateError("No parts are installed to repair backups.");
  basq::CURI storage = m_chest ? getStorageFolderURIFromChest() : m_storageFolder;
  m_rebuilder = m_parts->createStorageDBRebuilder(m_fileSystem, storage, getTempFolderURI());
}

void CBackupVerifierOp::runImpl() {
  {
    basq::CMutexLock lock(m_stateMutex);
    if (m_phase == 0) {
      setAction(CBackupStatus::preparing);
      try {
        if (!m_verifier) initVerifier();
        if (!m_verifier) {
          setAction(CBackupStatus::idle, 1.0);
          m_result->setValue(CBackupVerifierResultLogEntry::Successful);
          m_phase = 3;
          m_finished.set();
          return;
        }
        if (!m_rebuilder) initStorageRebuilder();
        setAction(CBackupStatus::working);
        m_result->setValue(CBackupVerifierResultLogEntry::Aborted);
        m_phase = 1;
      } catch (const std::exception& e) {
        // Ends like an error in the verification loop, never as a thread
        // that dies before its callers learn that it finished.
        onVerifyError(e);
      }
    }
    if (m_phase == 3) {
      m_finished.set();
      return;
    }
  }
  verify();
  if (checkContinue()) {
    bool needsRepair;
    {
      basq::CMutexLock lock(m_stateMutex);
      if (m_phase == 1) m_phase = 2;
      const int result = m_result->getValue();
      needsRepair = m_rebuilder && (result == CBackupVerifierResultLogEntry::Failed ||
                                    result == CBackupVerifierResultLogEntry::DetectedErrors);
    }
    if (needsRepair) repair();
    if (checkContinue()) {
      basq::CMutexLock lock(m_stateMutex);
      m_phase = 3;
    }
  }
  m_reservation = nullptr;
  m_finished.set();
}

void CBackupVerifierOp::onRunFinished() {
  // Whatever ended the body, callers waiting for the end are released.
  m_finished.set();
}

void CBackupVerifierOp::onVerifyError(const std::exception& e) {
  basq::logWarning(e, "Exception during automatic backup verification");
  basq::P<basq::CError> cause = basq::CStdExceptionError::exceptionToError(e);
  reportWarning(verifyWarning("Could not verify the created backup. But the backup is still existing.", cause.get()));
  basq::CMutexLock lock(m_stateMutex);
  m_result->setValue(CBackupVerifierResultLogEntry::Failed);
  m_phase = 2;
}

void CBackupVerifierOp::verify() {
  try {
    basq::CTime nextProgressTime = basq::CTime::now();
    if (m_chest) m_reservation = m_chest->syncReserveResources();
    int64_t steps = 0;
    while (checkContinue()) {
      // Paused: looks again every second, so a stop is seen.
      if (m_unpauseSignal && !m_unpauseSignal->wait(1000)) continue;
      {
        basq::CMutexLock lock(m_stateMutex);
        if (m_phase != 1) break;
        if (!checkCallVerifierWork()) {
          basq::CMutexUnlock unlock(lock);
          // A derived op may hold the verifier back: it looks again in 500 ms.
          basq::CThread::sleep(500);
          continue;
        }
        m_verifier->work();
        if (m_verifier->isFinished()) {
          handleVerifyResult();
          m_phase = 2;
          break;
        }
        if (steps++ % 10 == 0 && basq::CTime::now() >= nextProgressTime) {
          CBackupStatus status = m_verifier->getStatus();
          basq::CMutexLock progressLock(m_progressMutex);
          m_progress = status;
          // Progress is copied at most once a second, on every tenth step.
          nextProgressTime = basq::CTime::now() + basq::CTimeSpan::fromSeconds(1);
        }
      }
    }
  } catch (const std::exception& e) {
    onVerifyError(e);
  }
}

void CBackupVerifierOp::repair() {
  basq::logInfo("Beginning automatic repair");
  setAction(CBackupStatus::verifying, -1);
  try {
    while (checkContinue()) {
      if (m_unpauseSignal && !m_unpauseSignal->wait(1000)) continue;
      basq::CMutexLock lock(m_stateMutex);
      m_rebuilder->work();
      if (m_rebuilder->isFinished()) {
        if (m_result->getValue() != CBackupVerifierResultLogEntry::Failed)
          m_result->setValue(CBackupVerifierResultLogEntry::VerifiedAndRepaired);
        break;
      }
    }
  } catch (const std::exception& e) {
    if (dynamic_cast<const basq::CError*>(&e))
      basq::logError(e, "Error while trying to repair after automatic backup verification");
    else
      basq::logError(e, "Exception while trying to repair after automatic backup verification");
    basq::P<basq::CError> cause = basq::CStdExceptionError::exceptionToError(e);
    reportWarning(verifyWarning(
        "Could not repair the created backup after verification problem. But the backup is still existing.",
        cause.get()));
    basq::CMutexLock lock(m_stateMutex);
    m_result->setValue(CBackupVerifierResultLogEntry::Failed);
  }
  basq::logInfo("Finished automatic repair");
}

void CBackupVerifierOp::handleVerifyResult() {
  if (auto image = basq::dynamicCast<IImageBackupVerifierPart>(m_verifier)) {
    std::vector<IImageBackupVerifierPart::CVerifyError> errors = image->getErrorList();
    if (errors.empty()) {
      basq::logInfo("Image backup verification OK");
      m_result->setValue(CBackupVerifierResultLogEntry::Successful);
      return;
    }
    basq::logError("Image backup verification found " + basq::toString(static_cast<int64_t>(errors.size())) + " errors");
    for (const auto& e : errors) logImageVerifyError(e);
    m_result->setValue(CBackupVerifierResultLogEntry::DetectedErrors);
    return;
  }
  basq::P<ILocalStorageVerifierPart> local = basq::castTo<ILocalStorageVerifierPart>(m_verifier);
  std::vector<ILocalStorageVerifierPart::CVerifyError> errors = local->getErrorList();
  if (errors.empty()) {
    basq::logInfo("Backup verification OK");
    m_result->setValue(CBackupVerifierResultLogEntry::Successful);
    return;
  }
  basq::logError("Backup verification found " + basq::toString(static_cast<int64_t>(errors.size())) + " errors");
  for (const auto& e : errors) logLocalStorageVerifyError(*local, e);
  m_result->setValue(CBackupVerifierResultLogEntry::DetectedErrors);
}

void CBackupVerifierOp::logLocalStorageVerifyError(ILocalStorageVerifierPart& verifier,
                                                   const ILocalStorageVerifierPart::CVerifyError& e) {
  basq::CURI uri = verifier.getStorageURI();
  try {
    uri = uri << localStorageFileIDToRelURI(e.fileID);
  } catch (const basq::CError&) {
    // An ID without a place in the storage names the storage alone.
  }
  // A linked file without a row has no place: the report names it.
  auto details = [&] {
    return "id: " + basq::toString(e.fileID) + ", uri: '" + uri.toString() + "', object name: '" +
           (e.fileName.isEmpty() ? verifier.findFileEntryByID(e.fileID) : e.fileName) + "'";
  };
  basq::String message;
  switch (e.type) {
    case 0:
      basq::logError("Verification error: index database is corrupted");
      message = "Index database is corrupted";
      break;
    case 1:
      basq::logError("Verification error: missing file (" + details() + ")");
      message = "Missing file: $PATH$";
      break;
    case 2:
      basq::logError("Verification error: missing DB entry (" + details() + ")");
      message = "Corrupted backup index (missing entry for '$PATH$')";
      break;
    case 3:
      basq::logError("Verification error: bad data in DB (" + details() + ")");
      message = "Corrupted backup index (entry for '$PATH$' is corrupted)";
      break;
    case 4:
      basq::logError("Verification error: bad data in file (" + details() + ")");
      message = "Corrupted data file '$PATH$'";
      break;
    case 5:
      basq::logError("Verification error: Cannot find resume file in backup folder.");
      message = "Missing resume file. Maybe the backup folder is inaccessable or was changed manually.";
      break;
    case 6:
      basq::logError("Verification error: Cannot get next item from backup folder.");
      message = "Cannot get next verification item. Maybe the backup folder is inaccessable.";
      break;
    default:
      basq::logError("Verification error: unknown verification error (" + details() + ")");
      message = "Unknown verification error for '$PATH$'";
  }
  message = translate(message);
  message.replace(u"$PATH$", e.fileName.isEmpty() ? uri.getPath() : e.fileName);
  reportWarning(verifyWarning(message));
}

void CBackupVerifierOp::logImageVerifyError(const IImageBackupVerifierPart::CVerifyError& e) {
  static const char* const kMessages[] = {"Invalid backup folder:",
                                          "Invalid disk folder:",
                                          "Disk data is corrupted:",
                                          "Disk data is corrupted:",
                                          "Latest backup is missing",
                                          "Backup is invalid because base backup was not found:",
                                          "Backup is invalid because base backup is invalid:"};
  basq::String message;
  if (e.type >= 0 && e.type < static_cast<int32_t>(std::size(kMessages))) {
    message = kMessages[e.type];
  } else {
    basq::logError("INTERNAL ERROR: Verification error: unknown verification error (uri: '" + e.uri.toString() + "')");
    message = "Unknown verification error:";
  }
  reportWarning(verifyWarning(translate(message) + " " + e.uri.getPath()));
}

void CBackupVerifierOp::storeState(basq::CDataOutStream& out) const {
  basq::CMutexLock lock(m_stateMutex);
  out.writeUInt8(2);
  out.writeInt8(static_cast<int8_t>(m_phase));
  out.writeInt32(m_result->getValue());
  CBackupStatus progress;
  getProgress(progress);
  progress.store(out);
  out.writeBool(bool(m_verifier));
  if (m_verifier) m_verifier->storeState(out);
  out.writeBool(bool(m_rebuilder));
  if (m_rebuilder) m_rebuilder->storeState(out);
}

void CBackupVerifierOp::loadState(basq::CDataInStream& in) {
  basq::CMutexLock lock(m_stateMutex);
  uint8_t version = in.readUInt8();
  if (version != 1 && version != 2)
    throw CStreamFormatError("Invalid verifierOp state version " + basq::toString(static_cast<int64_t>(version)),
                             CStreamFormatError::unsupportedVersion);
  int32_t phase = version == 1 ? 1 : in.readInt8();
  int32_t result = in.readInt32();
  CBackupStatus progress;
  progress.load(in);
  if (in.readBool()) {
    if (!m_verifier) initVerifier();
    if (!m_verifier)
      throw CStreamFormatError("Cannot load verifier state, because of missing verifier.",
                               CStreamFormatError::invalidContent,
                               basq::CProps{{"controlFolder", m_controlFolder.toString()},
                                            {"hasFileSystem", m_fileSystem ? "true" : "false"},
                                            {"storageFolderURI", m_storageFolder.toString()}});
    m_verifier->loadState(in);
  } else {
    m_verifier = nullptr;
  }
  if (in.readBool()) {
    if (!m_rebuilder) {
      m_repairIfPossible = true;
      initStorageRebuilder();
    }
    if (!m_rebuilder)
      throw CStreamFormatError("Cannot load storage rebuilder state, because of missing storage rebuilder.",
                               CStreamFormatError::invalidContent,
                               basq::CProps{{"backupFormat", basq::toString(static_cast<int64_t>(m_format))},
                                            {"hasFileSystem", m_fileSystem ? "true" : "false"},
                                            {"storageFolderURI", m_storageFolder.toString()},
                                            {"hasChest", m_chest ? "true" : "false"}});
    m_rebuilder->loadState(in);
  } else {
    m_rebuilder = nullptr;
  }
  m_phase = phase;
  m_result->setValue(result);
  basq::CMutexLock progressLock(m_progressMutex);
  m_progress = progress;
}

void CBackupVerifierOp::storeState(const basq::CURI& uri) const {
  if (uri.isEmpty()) return;
  if (!m_fileSystem) throw basq::CBadStateError("The verification has no file system to keep its state in.");
  basq::P<basq::CStagedFileUpdate> update(new basq::CStagedFileUpdate(m_fileSystem, uri, false));
  basq::CDataOutStream out(update->getOutStream());
  storeState(out);
  update->finish(true);
}

void CBackupVerifierOp::loadState(const basq::CURI& uri) {
  if (uri.isEmpty()) return;
  if (!m_fileSystem) throw basq::CBadStateError("The verification has no file system to keep its state in.");
  if (!m_fileSystem->fileExists(uri)) return;
  basq::P<basq::IIOStream> stream = m_fileSystem->createStream(uri, basq::IIOStream::accessRead,
                                                              basq::TFlags<basq::IIOStream::Flags>());
  basq::CDataInStream in(stream.get());
  loadState(in);
}

}  // namespace strx
