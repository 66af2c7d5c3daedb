#pragma once
#include <vector>
// Operations on local files named by Windows paths (mapped to host paths
// through the machine root's drive map). Failures are CFileSystemError with
// the problem of the system's error and the path as property "path".

#include "basq/Path.h"
#include "basq/String.h"

namespace basq {

using CWindowsPathRef = const TPathImpl<CWindowsPathTraits>&;

bool fileExists(CWindowsPathRef path);
bool folderExists(CWindowsPathRef path);
// A file, a folder, a link (even a dangling one) or anything else.
bool pathExists(CWindowsPathRef path);

// Creates the folder and its missing parents with the permission bits of
// mode (511 = 0777, less the umask). True when this call created it.
bool ensureFolderExists(CWindowsPathRef path, int mode = 511);
// Creates an empty file when none exists. retryCount: further attempts
// when the system reports a passing conflict. True when created.
bool ensureFileExists(CWindowsPathRef path, int retryCount = 0);
// Deletes a file or a link (never what it points at). ignoreNotFound: a
// missing file is no error. retryCount: further attempts on a passing
// conflict. clearReadOnly: a read-only attribute does not stop it. True when
// something was deleted.
bool deleteFile(CWindowsPathRef path, bool ignoreNotFound = false, int retryCount = 0, bool clearReadOnly = false);
// What the engine passes for its own state and marker files: one already
// gone is fine, a passing conflict gets 20 more tries, and a read-only bit
// a user set does not stop the delete.
inline constexpr bool kIgnoreNotFound = true;
inline constexpr int kStateFileRetries = 20;
inline constexpr bool kClearReadOnly = true;
// Fails with problem 3 when the folder holds anything.
void deleteEmptyFolder(CWindowsPathRef path, bool ignoreNotFound = false);
// Deletes the folder with everything below it. Links inside are deleted as
// links; nothing outside the folder is touched. A missing folder is no error;
// a link given as the folder is deleted itself.
void unlinkFolder(CWindowsPathRef path);
bool isFolderEmpty(CWindowsPathRef path);
// Hidden entries (hidden attribute, or a name starting with ".") do not count.
bool isFolderEmpty_IgnoreHiddenObjects(CWindowsPathRef path);
// Copies the data, the modification time and the Windows meta data.
// overwrite false fails with problem 2 when the target exists.
void copyFile(CWindowsPathRef from, CWindowsPathRef to, bool overwrite);

// Makes the folder's entries durable (fsync of the folder): names created,
// renamed or removed in it survive a crash once this returns.
void syncFolder(CWindowsPathRef folder);
// Makes the data of the files durable (fdatasync of each), starting the
// write-back of all of them before waiting for the first, so that one
// journal commit can carry them all.
void syncFiles(const std::vector<TPathImpl<CWindowsPathTraits>>& files);

// The root of the volume that holds the path: its mount point in the
// device table, else its drive root ("C:\"), else its share root.
TPathImpl<CWindowsPathTraits> getVolumeRootPath(CWindowsPathRef path);
// Makes everything written to the volume durable (syncfs). With result,
// failure is reported there instead of thrown.
void flushVolume(CWindowsPathRef volumeRoot, bool* result = nullptr);

// A new, empty, uniquely named folder (0700) in parent (the system's
// temporary folder when empty): prefix + random hex.
TPathImpl<CWindowsPathTraits> createUniqueTempFolder(const String& prefix = String(),
                                                    CWindowsPathRef parent = TPathImpl<CWindowsPathTraits>());
// A new, empty, uniquely named file (0600): prefix + random hex + extension
// (given with its dot). Throws on failure.
TPathImpl<CWindowsPathTraits> createTempFile(const String& prefix, const String& extension,
                                            CWindowsPathRef folder = TPathImpl<CWindowsPathTraits>());

// Random lower-case hex digits from the system's generator, for names.
String makeRandomNamePart(int hexDigits = 16);

}  // namespace basq
