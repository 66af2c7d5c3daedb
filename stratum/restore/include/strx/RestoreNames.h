#pragma once
// Names that come from a storage (entries of folder indexes, the folders of
// decrypted folder paths below their root, stream names) become parts of
// destination paths only when each is one plain name: not empty, not "."
// or "..", without "/", "\", ":" and control characters. A storage may be
// written by others; a refused name is reported as an error of its item and
// nothing is written for it.

#include "basq/AnchoredFileSystem.h"
#include "basq/FileSystem.h"
#include "basq/String.h"
#include "basq/URI.h"
#include "strx/BackupPath.h"

namespace strx {

bool isSafeRestoreName(const basq::String& name);
// Throws basq::CBadPathError naming what the name is of.
void checkRestoreName(const basq::String& name, const char* what);
// folder << name, after the check.
basq::CURI appendRestoreName(const basq::CURI& folder, const basq::String& name);
// folder extended by every component of a relative native path, each checked.
basq::CURI appendRestoreRelativePath(const basq::CURI& folder, const CNativePath& relative);
// Checks the names of path below its ancestor (the path itself included).
void checkRestorePathBelow(const CBackupPath& path, const CBackupPath& ancestor);
// A URI with a scheme whose path starts at a root.
bool isAbsoluteRestoreURI(const basq::CURI& uri);
// basq::CInvalidArgError "destFolderURI must be absolute" at the place named
// unless the URI is absolute.
void requireAbsoluteDestFolderURI(const basq::CURI& uri, const char* where);
// Every component of uri below root (root itself not) is a folder and no
// link: a link where a folder goes is an error, so nothing is written
// through one. A component that does not exist ends the check; it is
// returned (empty when every one exists). A non-empty from, a component of
// uri, starts the check there: one before it was checked already.
basq::CURI checkNoLinkBelow(basq::IFileSystem* fileSystem, const basq::CURI& root, const basq::CURI& uri,
                            const basq::CURI& from = basq::CURI());

// The destination of a restore made where missing and held: a local one
// comes back as a file system anchored there (basq/AnchoredFileSystem.h),
// through which every write of the restore goes relative to the held
// folder and never through a link below it; others as they are. With an
// owner, what it makes belongs to that user.
basq::P<basq::IFileSystem> holdRestoreDestination(basq::IFileSystem* fileSystem, const basq::CURI& destination,
                                                  basq::CEntryOwner owner = basq::CEntryOwner());

// The name a file is written under until it is complete: ".strx-part-"
// followed by this process's ID and a number unique in the process. Short,
// whatever the file's own name, so that it fits wherever that name does.
basq::String newRestorePartName();
// A name newRestorePartName gives, of any process.
bool isRestorePartName(const basq::String& name);
// Removes the part files in folder of processes that no longer run (a killed
// restore's); those of running processes, this one's included, stay. Errors
// go to the log: what is left is only in the way of nothing.
void removeDeadRestoreParts(basq::IFileSystem* fileSystem, const basq::CURI& folder);
// The same in a folder held open.
void removeDeadRestoreParts(const basq::CHeldFolder& folder);
// A part that did not become its item goes; a failure to remove it is only
// logged, as it is in the way of nothing.
void removeRestorePart(basq::IFileSystem* fileSystem, const basq::CURI& part);

// A restore's root destination holds ".strx-restoring" (the restoring
// process's ID) until every folder is restored: a folder whose marker names
// a process that no longer runs is a killed restore's, which the next
// restore of it finishes in place; so is one whose marker names this
// process and no restore of it that still runs (one cancelled or failed in
// a process that restores many times). Marking replaces the marker. Each
// looks at the folder's own entry first: a link there (which may lead out
// of the destination) holds no marker, and is neither marked nor unmarked.
void markRestoreUnfinished(basq::IFileSystem* fileSystem, const basq::CURI& folder);
// A restore that ends unfinished lets go of its marker, which stays.
void releaseRestoreMark(const basq::CURI& folder);
bool isRestoreOfEndedProcessUnfinished(basq::IFileSystem* fileSystem, const basq::CURI& folder);
// A folder of its own that holds nothing, or only parts of processes that no
// longer run: a restore killed after it made the folder and before its
// marker stood, which the next restore of it finishes in place as well.
bool isRestoreKilledBeforeItsMarker(basq::IFileSystem* fileSystem, const basq::CURI& folder);
// When the folder holds a killed restore's marker: when that restore began
// (the marker's modified time); else an invalid time.
basq::CTime endedProcessRestoreBegan(basq::IFileSystem* fileSystem, const basq::CURI& folder);
void clearRestoreUnfinished(basq::IFileSystem* fileSystem, const basq::CURI& folder);

}  // namespace strx
