// Rebuilding travelled errors with their class, so that a receiver can catch
// them by class. Every class a backup error code names is listed here.

#include "BestErrorType.h"
#include "basq/Log.h"
#include "strx/BackupPlanUnsupportedError.h"
#include "strx/EngineErrors.h"
#include "strx/FileCopyErrors.h"
#include "strx/FolderNotEmptyError.h"
#include "strx/ImageBackupErrors.h"
#include "strx/PlanControlErrors.h"
#include "strx/RunDriverErrors.h"
#include "strx/UserCommandFailedError.h"
#include "strx/VolumeLostError.h"

namespace strx {

using basq::CError;
using basq::CProps;
using basq::P;
using basq::String;

P<CError> backupErrorOfCode(int64_t code, const CProps& props, const CError* cause) {
  switch (code) {
    case 1: return new CSpaceExceededError(props);
    case 2: return new CUnexpectedReadyCheckError(cause);
    case 3: return new CMailBackupReportError(cause);
    case 4: return new CImageBackupInaccessibleVolumeIgnoredError(props);
    case 5: return new CImageBackupAllSourceVolumesInaccessibleError(props);
    case 6: return new CBackupPlanBlockedError(props);
    case 7: return new CImageBackupVolumeTypeUnsupportedError(props);
    case 8: return new CImageRestoreCannotOpenDestDiskError(props);
    case 10: return new CVolumeBadSectorsError(props);
    case 11: return new CVolumeLostError(props);
    case 12: return new CImageBackupInIntermediateStateError(props);
    case 13: return new CBackupPlanUnsupportedError(props);
    case 14: return new CSourceObjectTooBigError(props);
    case 15: return new CUserCommandFailedError(props);
    case 16: return new CEncryptedFileUnsupportedError(props);
    case 17: return new CSourceFileChangedDuringBackupError(props);
    case 18: return new CBackupAbortedError(props);
    case 19: return new CFolderNotEmptyError(props);
    default: return nullptr;
  }
}

P<CError> errorOfFileSystemProblem(const CProps& props) {
  switch (basq::CFileSystemError::getProblem(props)) {
    case basq::CFileSystemError::insufficientSpace: return new CSpaceExceededError(props);
    case basq::CFileSystemError::badSectors: return new CVolumeBadSectorsError(props);
    case basq::CFileSystemError::deviceLost: return new CVolumeLostError(props);
    default: return nullptr;
  }
}

namespace {

P<CError> retryLaterError(const String& message, const CProps& props, const CError* cause) {
  String waitTime = props.get(CRetryBackupLaterError::paramWaitTime());
  if (waitTime.isEmpty()) return nullptr;
  try {
    return new CRetryBackupLaterError(message, basq::CTimeSpan::fromSeconds(basq::parseInt64(waitTime)), cause);
  } catch (const CError& e) {
    basq::log(basq::LogError,
              "Error in createErrorWithBestType while trying to create CRetryBackupLaterError (waitTime: " +
                  waitTime + ")",
              String(), &e);
    return nullptr;
  }
}

}  // namespace

P<CError> createErrorWithBestType(const String& message, const String& domain, int64_t code, const CProps& props,
                                  const CError* cause) {
  P<CError> best;
  if (domain == CRetryBackupLaterError::errorCodeDomain() && code == CRetryBackupLaterError::errorCode())
    best = retryLaterError(message, props, cause);
  else if (domain == backupErrorDomain())
    best = backupErrorOfCode(code, props, cause);
  else
    best = errorOfFileSystemProblem(props);
  if (!best) best = new CError(message, domain, code, props, cause);
  return best;
}

}  // namespace strx
