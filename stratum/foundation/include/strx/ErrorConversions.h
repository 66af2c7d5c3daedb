#pragma once
// Turning generic errors (of file systems, the database library or another
// process) into the engine's typed errors, so that callers can react by class.

#include <exception>

#include "basq/Error.h"
#include "basq/FileSystem.h"
#include "basq/URI.h"
#include "strx/EngineErrors.h"

namespace strx {

class CFileSystemBackupLocation;

// Throws CStorageLostError for the storage folder, with the properties
// "baseFolder", "rootExists" (1, 0, or -1 when asking failed), "action" and
// the extra ones; the cause travels along when it is a basq::CError.
[[noreturn]] void throwLocalStorageLostError(basq::IFileSystem* fileSystem, CStorageLostError::ErrorCode code,
                                             const basq::CURI& storageFolder, const basq::String& action,
                                             const std::exception* cause,
                                             const basq::CProps& extraProps = basq::CProps());
// The same for the location's backup folder.
[[noreturn]] void throwLocalStorageLostError(basq::IFileSystem* fileSystem, CStorageLostError::ErrorCode code,
                                             const CFileSystemBackupLocation& location, const basq::String& action,
                                             const std::exception* cause,
                                             const basq::CProps& extraProps = basq::CProps());

// Throws CStorageLostError when the error shows that the storage folder is
// gone, or CSpaceExceededError when it shows (or the free space below
// minFreeSpace confirms) that the storage is full; returns otherwise.
void tryThrowBetterLocalStorageError(const std::exception& e, basq::IFileSystem* fileSystem,
                                     const basq::CURI& storageFolder, int64_t minFreeSpace);

// Throws the engine's more specific class when the error's domain and code
// (or, outside the backup domain, its file-system problem) name one;
// returns normally otherwise.
void throwWithBetterTypeIfPossible(const basq::CError& error);

// Marks the error permanent (property "permanentState" = "1") when it
// reports that the state database at stateDBPath is corrupted.
void setSpecialBackupErrorProps(basq::CError& error, const basq::String& stateDBPath);
// The same for an exception that is a basq::CError; others are left alone.
void setSpecialBackupErrorProps(std::exception& e, const basq::String& stateDBPath);

// Does nothing; kept for callers that print debugging text.
void _debugPrintStdErrImpl(const basq::String& text);

}  // namespace strx
