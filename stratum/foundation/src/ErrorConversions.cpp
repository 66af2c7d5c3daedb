#include "strx/ErrorConversions.h"

#include "BestErrorType.h"
#include "basq/Log.h"
#include "basq/Path.h"
#include "strx/FileSystemBackupLocation.h"
#include "strx/ImageBackupErrors.h"

namespace strx {

using basq::CError;
using basq::CProps;
using basq::String;

namespace {

// 1 or 0; -1 when asking fails.
int rootExists(basq::IFileSystem* fs, const basq::CURI& folder) {
  try {
    return fs->folderExists(folder.getRoot()) ? 1 : 0;
  } catch (const std::exception&) {
    return -1;
  }
}

[[noreturn]] void throwSpaceExceeded(const CError& error, const basq::CURI& folder, const int64_t* freeSpace) {
  CProps props{{"cause.domain", error.getDomain()}, {"cause.errorcode", basq::toString(error.getCode())}};
  for (const auto& [key, value] : error.getProps()) props.set("cause.params." + key, value);
  props.set("storageFolder", folder.toString(true));
  if (freeSpace) props.set("freeSpace", basq::toString(*freeSpace));
  throw CSpaceExceededError(props);
}

}  // namespace

void throwLocalStorageLostError(basq::IFileSystem* fs, CStorageLostError::ErrorCode code, const basq::CURI& folder,
                                const String& action, const std::exception* cause, const CProps& extraProps) {
  CProps props{{"baseFolder", folder.toString(true)},
               {"rootExists", basq::toString(rootExists(fs, folder))},
               {"action", action}};
  props.merge(extraProps);
  throw CStorageLostError(folder, code, props, dynamic_cast<const CError*>(cause));
}

void throwLocalStorageLostError(basq::IFileSystem* fs, CStorageLostError::ErrorCode code,
                                const CFileSystemBackupLocation& location, const String& action,
                                const std::exception* cause, const CProps& extraProps) {
  throwLocalStorageLostError(fs, code, location.getBackupFolderURI(), action, cause, extraProps);
}

void tryThrowBetterLocalStorageError(const std::exception& e, basq::IFileSystem* fs, const basq::CURI& folder,
                                     int64_t minFreeSpace) {
  const auto* error = dynamic_cast<const CError*>(&e);
  if (!error) return;
  using Problem = basq::CFileSystemError::Problem;
  Problem problem = basq::CFileSystemError::getProblem(*error);
  const String& domain = error->getDomain();
  int64_t code = error->getCode();
  bool ioCode3 = domain == basq::CIOError::errorCodeDomain() && code == 3;
  bool sqliteIO = domain == "sqlite" && code == 10;
  bool outOfSpace = basq::isOutOfSpaceError(*error) || (domain == "sqlite" && code == 13);
  bool maybeOutOfSpace = outOfSpace || ioCode3 || sqliteIO || problem == basq::CFileSystemError::unspecified ||
                         problem == basq::CFileSystemError::accessDenied;
  bool maybeLost = ioCode3 || sqliteIO || problem == basq::CFileSystemError::unspecified ||
                   problem == basq::CFileSystemError::deviceLost || problem == basq::CFileSystemError::networkFailure;

  if (problem == basq::CFileSystemError::insufficientSpace) throwSpaceExceeded(*error, folder, nullptr);

  if (!outOfSpace && maybeLost) {
    int lostCode = 0;
    if (problem == basq::CFileSystemError::networkFailure) {
      lostCode = CStorageLostError::storageSpeedLimitExceeded;
    } else if (problem == basq::CFileSystemError::deviceLost) {
      // The device or server went away under the call (a share's connection
      // reset): lost at that moment, though the folder may answer again by
      // now. What it read is no damage of the storage.
      lostCode = CStorageLostError::storageUnavailable;
    } else {
      try {
        if (!fs->folderExists(folder)) lostCode = CStorageLostError::storageUnavailable;
      } catch (const CError& asking) {
        Problem p = basq::CFileSystemError::getProblem(asking);
        if (p == basq::CFileSystemError::networkFailure)
          lostCode = CStorageLostError::storageSpeedLimitExceeded;
        else if (p == basq::CFileSystemError::notFound || p == basq::CFileSystemError::deviceLost)
          lostCode = CStorageLostError::storageUnavailable;
      }
    }
    if (lostCode)
      throwLocalStorageLostError(fs, static_cast<CStorageLostError::ErrorCode>(lostCode), folder,
                                 "tryThrowBetterLocalStorageError", &e, CProps());
  }

  if (!maybeOutOfSpace) return;
  if (outOfSpace) throwSpaceExceeded(*error, folder, nullptr);
  int64_t freeSpace;
  try {
    freeSpace = fs->getFreeSpaceInFolder(folder);
  } catch (const basq::CFileSystemError& asking) {
    if (asking.getProblem() == basq::CFileSystemError::notSupported) return;
    throw;
  }
  if (freeSpace < minFreeSpace) throwSpaceExceeded(*error, folder, &freeSpace);
}

void setSpecialBackupErrorProps(CError& error, const String& stateDBPath) {
  if (!error.getProp("permanentState").isEmpty()) return;
  const String& domain = error.getDomain();
  int64_t code = error.getCode();
  // 26: a file that is no database at all is as lost as a damaged one.
  bool candidate = (domain == "sqlite" && (code == 11 || code == 26)) || (domain == "pathDB" && code == 1) ||
                   (domain == "stateDB" && (code == 1 || code == 2));
  if (!candidate) return;
  bool same = false;
  try {
    using WindowsPath = basq::TPathImpl<basq::CWindowsPathTraits>;
    same = basq::CWindowsPathTraits::compare(WindowsPath(error.getProp("dbPath"), true).toString(),
                                             WindowsPath(stateDBPath, true).toString()) == 0;
  } catch (const CError&) {
    same = false;
  }
  if (!same) return;
  basq::log(basq::LogError,
            "Got error indicating that backup state database is corrupted! (path: '" + stateDBPath +
                "'). Setting permanent state error property.",
            String(), &error);
  error.setProp("permanentState", "1");
}

void setSpecialBackupErrorProps(std::exception& e, const String& stateDBPath) {
  if (auto* error = dynamic_cast<CError*>(&e)) setSpecialBackupErrorProps(*error, stateDBPath);
}


void throwWithBetterTypeIfPossible(const basq::CError& error) {
  basq::P<basq::CError> better;
  if (error.getDomain() == backupErrorDomain()) {
    // Ready-check, report-mail and intermediate-state errors stay as they are.
    int64_t code = error.getCode();
    if (code != 2 && code != 3 && code != 12) better = backupErrorOfCode(code, error.getProps(), nullptr);
  } else {
    better = errorOfFileSystemProblem(error.getProps());
  }
  if (better) better->throwClone();
}

void _debugPrintStdErrImpl(const basq::String&) {}

}  // namespace strx
