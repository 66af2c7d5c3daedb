#pragma once
// Taking the next folder from the packer, as the data-based and the
// file-copy backupers both do. A folder that cannot be enumerated is logged,
// reported and counted, then skipped, so that one unreadable folder does not
// end the run; one that vanished below a base folder is only logged, as the
// walk found it in a listing that was already out of date. A name the walk
// refused is an error of its folder, never a silent gap.

#include <functional>

#include "basq/Error.h"
#include "strx/BackupReportWriter.h"
#include "strx/FolderContentsPacker.h"

namespace strx {

// False: ask again later (no pack ready yet, or an enumeration error was
// handled). True: `pack` is the next folder, null once the walk is done.
// countError is called once for each error counted; report may be null.
// folderGone, where given, is called with a folder that vanished below a
// base folder.
bool takeNextPack(IFolderContentsPacker& packer, CBackupReportWriter* report, const std::function<void()>& countError,
                  basq::P<IFolderContentsPacker::CPack>& pack,
                  const std::function<void(const CBackupPath&)>& folderGone = {});

// Logs and reports an item of the folder that the walk left out; the caller
// counts it.
void reportRefusedItem(const CBackupPath& folder, const CRefusedBackupItem& refused, CBackupReportWriter* report);

}  // namespace strx
