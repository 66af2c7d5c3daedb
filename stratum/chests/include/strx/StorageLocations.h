#pragma once
// What a plan asks of a storage folder before it uses it: is it a backup
// location, and repairing its access rights.

#include "basq/FileSystem.h"
#include "basq/URI.h"
#include "strx/StorageInterfaces.h"

namespace strx {

// The folder exists and holds "__storageProperties__", the local storage's
// password check file or "index".
bool isBackupLocation(basq::IFileSystem* fileSystem, const basq::CURI& folder);

// For a file-system location on a "file" URI whose folder isBackupLocation
// accepts: grants the service access to the backup folder and, when
// anything had to change there, to all levels below it. Other locations
// and folders are left alone.
void forceGrantAccessToBackupLocation_Storage(const IBackupLocation* location);
// Nothing to do for the meta data of a location.
void forceGrantAccessToBackupLocation_Meta(const IBackupLocation* location);

}  // namespace strx
