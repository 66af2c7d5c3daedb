#include "hgwy/VerifyTask.h"

#include "basq/Log.h"
#include "basq/SystemPaths.h"
#include "basq/TempFile.h"
#include "hgwy/ApiCoreHelpers.h"
#include "hgwy/InterfaceRecords.h"
#include "hgwy/JsonText.h"
#include "strx/BackupStatus.h"
#include "strx/EngineEnums.h"
#include "strx/ImageBackupVerifier.h"
#include "strx/LocalStorageVerifier.h"

namespace hgwy {

using basq::CURI;
using basq::P;
using basq::String;

namespace {

bool isImageFormat(int32_t format) {
  return format == strx::backupFormatImage || format == strx::backupFormatImageGrist ||
         format == strx::backupFormatImageVDKE;
}

String imageErrorText(const strx::CImageBackupVerifier::CVerifyError& error) {
  using E = strx::CImageBackupVerifier::CVerifyError;
  const char* text = nullptr;
  switch (error.getType()) {
    case E::BadRevisionFolderName: text = "Invalid backup folder:"; break;
    case E::BadVolumeFolderName: text = "Invalid disk folder:"; break;
    case E::GrainHashMismatch:
    case E::BadVolumeData: text = "Disk data is corrupted:"; break;
    case E::LatestVolumeRevisionNotFull: text = "Latest backup is missing"; break;
    case E::ParentDiskNotFound: text = "Backup is invalid because base backup was not found:"; break;
    case E::BrokenDependency: text = "Backup is invalid because base backup is invalid:"; break;
    default:
      basq::logError("INTERNAL ERROR: Verification error: unknown image verification error type: " +
                     basq::toString(int(error.getType())));
      text = "Unknown verification error:";
  }
  return translate(String(text)) + u" " + describeStorageLocation(error.getURI());
}

String localStorageErrorText(const strx::CLocalStorageVerifier::CVerifyError& error, const CURI& storageUri) {
  using E = strx::CLocalStorageVerifier::CVerifyError;
  // A row the index lacks has no file ID: the verifier names the file.
  const CURI file = error.getFileID() >= 0 ? storageUri << strx::CLocalStorageVerifier::fileIDToRelURI(error.getFileID())
                                           : storageUri << error.getFileName();
  const char* text = nullptr;
  switch (error.getType()) {
    case E::dbCorrupted: text = "Index database is corrupted"; break;
    case E::missingFile: text = "Missing file: $PATH$"; break;
    case E::missingDBEntry: text = "Corrupted backup index (missing entry for '$PATH$')"; break;
    case E::badDBData: text = "Corrupted backup index (entry for '$PATH$' is corrupted)"; break;
    case E::badFileData: text = "Corrupted data file '$PATH$'"; break;
    case E::resumeFileNotFound:
      text = "Missing resume file. Maybe the backup folder is inaccessable or was changed manually.";
      break;
    case E::nextItemNotObtainable: text = "Cannot get next verification item. Maybe the backup folder is inaccessable."; break;
    default:
      basq::logError("Verification error: unknown local storage verification error type: " +
                     basq::toString(int(error.getType())));
      text = "Unknown verification error for '$PATH$'";
  }
  return translate(String(text)).replaced(u"$PATH$", describeStorageLocation(file));
}

template <class Verifier>
void runSteps(Verifier& verifier, VerifyTask::State& state, basq::CSignal& abortSignal) {
  basq::CTime nextStatus = basq::CTime::now();
  // Progress after the first step, then every tenth, at most once a second: as often as a screen shows it.
  int countdown = 1;
  while (!abortSignal.isSet()) {
    verifier.work();
    if (verifier.isFinished()) break;
    if (--countdown > 0) continue;
    const basq::CTime now = basq::CTime::now();
    if (now >= nextStatus) {
      const double progress = verifier.getStatus().getProgress();
      basq::CMutexLock lock(state.mutex);
      state.progress = progress;
      nextStatus = now + basq::CTimeSpan::fromSeconds(1);
    }
    countdown = 10;
  }
}

std::string verify(VerifyTask::State& state, basq::CSignal& abortSignal) {
  P<basq::IFileSystem> fileSystem = makeStorageFileSystem(state.loginManager.get());
  Ziza::StringList problems;
  if (isImageFormat(state.backupFormat)) {
    P<strx::CImageBackupVerifier> verifier(new strx::CImageBackupVerifier(
        fileSystem.get(), state.storageUri, strx::BackupFormat(state.backupFormat), state.password));
    runSteps(*verifier, state, abortSignal);
    for (const auto& error : verifier->getErrorList()) problems.AddLast(imageErrorText(error).toUTF8());
  } else {
    P<basq::CTempFolder> work(new basq::CTempFolder(basq::CSystemPaths::getTempFolder(true), String()));
    P<strx::CLocalStorageVerifier> verifier(
        new strx::CLocalStorageVerifier(fileSystem.get(), state.storageUri, CURI(work->getPath(), false)));
    runSteps(*verifier, state, abortSignal);
    for (const auto& error : verifier->getErrorList())
      problems.AddLast(localStorageErrorText(error, state.storageUri).toUTF8());
  }
  Ziza::VerifyResult result;
  result.setErrorList(problems);
  result.knownToBeNotNull = true;
  return Ziza::toJsonText(result.toJson());
}

}  // namespace

bool isVerifiableBackupFormat(int32_t backupFormat) {
  return backupFormat == strx::backupFormatStandard || isImageFormat(backupFormat);
}

VerifyTask::VerifyTask(const CURI& storageUri, basq::CFileSystemLoginManager* loginManager, const String& password,
                       int32_t backupFormat)
    : ThreadTask(u"Verify"), m_state(new State(storageUri, loginManager, password, backupFormat)) {
  startThread([state = m_state](basq::CSignal* abortSignal) { return verify(*state, *abortSignal); });
}

double VerifyTask::getProgress() {
  basq::CMutexLock lock(m_state->mutex);
  return m_state->progress;
}

}  // namespace hgwy
