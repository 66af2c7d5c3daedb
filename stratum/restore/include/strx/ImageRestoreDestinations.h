#pragma once
// An image restore overwrites its destination whole: a destination that
// holds the backup it reads, or the control folder its log goes to, would
// destroy what the restore needs while it runs. The check looks through
// the machine's device table (the volume that holds a folder, the disk it
// lies on) and through the host (the block device a folder's file system
// lies on, its partition range, a loop device's backing file).

#include "basq/Array.h"
#include "basq/Path.h"
#include "basq/String.h"
#include "strx/VolumeInterfaces.h"

namespace strx {

// destPath: a disk ("\\.\PhysicalDriveN") when wholeDisk, else a volume.
// Throws basq::CError (domain empty, code -1, props "destPath", "folder")
// when the destination holds one of the folders; errors resolving the
// destination itself pass through. Folders that do not exist yet count by
// their nearest existing ancestor. A volume that the machine does not know
// but the storage system does (one in memory) holds none.
void checkImageRestoreDestinationHoldsNone(IStorageSystem* storageSystem, const basq::String& destPath, bool wholeDisk,
                                           const basq::TArray<basq::TPathImpl<basq::CWindowsPathTraits>>& folders);

}  // namespace strx
