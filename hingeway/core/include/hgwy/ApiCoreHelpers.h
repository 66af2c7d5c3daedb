#pragma once
// Free functions that many operations of the core and its tasks share: what
// the API program hands over (a storage URI, a login map, a password) made
// into the engine's objects, and engine objects made into the short texts
// the user sees. None keeps state; display texts pass the process's
// translation service. Errors pass unchanged unless a function says else.

#include <string>

#include "basq/FileSystem.h"
#include "basq/FileSystemLogin.h"
#include "basq/Path.h"
#include "basq/Time.h"
#include "basq/URI.h"
#include "hgwy/Lists.h"

namespace strx {
class CFileSystemBackupLocation;
class CImageBackupRevisionVolumeInfo;
class CStorageSystemInfo;
class CVolumeInfo;
class CUniversalPathBase;
class IBackupPlanBase;
}  // namespace strx

namespace hgwy {

using WindowsPath = basq::TPathImpl<basq::CWindowsPathTraits>;

// The translation of a text (with a context: "context#||#text").
basq::String translate(const basq::String& text);
basq::String translate(const basq::String& text, const basq::String& context);

// --- logins and locations

// One login of every pair of the map, stored for the root of the URI; an
// empty map or a URI without a root stores none. Never null.
basq::P<basq::CFileSystemLoginManager> makeLoginManagerFromLoginMap(const basq::CURI& uri,
                                                                   const Ziza::WStringMap& loginMap);
void addLoginMapToLoginManager(basq::CFileSystemLoginManager& manager, const basq::CURI& uri,
                               const Ziza::WStringMap& loginMap);
// The file system of every storage the configuration enables, signing in
// with the logins (kept).
basq::P<basq::IFileSystem> makeStorageFileSystem(basq::CFileSystemLoginManager* logins);
// A "file" URI on a drive mapped to a share as the share's UNC path; any
// other URI as it is.
basq::CURI toHostBasedUri(const basq::CURI& uri);
// The location of a backup folder: its last name below its parent, the
// parent also by volume (the volume that holds its nearest existing folder)
// when volumeBased.
basq::P<strx::CFileSystemBackupLocation> makeFileSystemBackupLocation(const basq::CURI& uri, bool volumeBased);

// --- plans in a storage (nothing is created in the storage)

basq::P<strx::IBackupPlanBase> loadPlanFromStorageUri(const basq::CURI& uri, const basq::String& password,
                                                      const Ziza::WStringMap& loginMap);
// Through a temporary control folder holding the logins, removed again.
basq::P<strx::IBackupPlanBase> loadPlanFromLocationWithLogins(const basq::CURI& uri, const basq::String& password,
                                                              basq::CFileSystemLoginManager* loginManager);
// With a control folder that already holds the logins.
basq::P<strx::IBackupPlanBase> loadPlanFromLocationWithControlFolder(const basq::CURI& uri,
                                                                     const basq::String& password,
                                                                     const WindowsPath& controlFolder);

// --- display texts

// The placeholders of smart folders ("|$outlook|" ...) as their names.
basq::String substituteSmartFolderDisplayNames(const basq::String& text);
basq::String getUniversalPathDisplayName(const strx::CUniversalPathBase& path);
// The local date and time ("%x %H:%M", seconds with withSeconds, the week
// day first with withWeekDay); the invalid time gives textIfUnset.
basq::String formatTimeForDisplay(const basq::CTime& time, const basq::String& textIfUnset, bool withWeekDay,
                                  bool withSeconds);
inline constexpr bool kNoWeekDay = false;
inline constexpr bool kWithSeconds = true;
// "System (C:)", or "C: [System]" with mountPointFirst; an empty label is
// "Unnamed Disk".
basq::String formatVolumeDisplayName(const basq::String& mountPoint, const basq::String& label, bool mountPointFirst);
// "Data (D:)"; an empty name is "Disk".
basq::String formatShortVolumeName(const basq::String& name, const basq::String& mountPoint);
// A volume of this machine by its ID; empty text when it cannot be read.
basq::String describeVolumeById(const basq::String& volumeId, bool mountPointFirst);
// A volume of an image backup revision, by the revision's disks and
// volumes when given (null: none), else by its folder's name.
basq::String describeRevisionVolume(const strx::CImageBackupRevisionVolumeInfo& volume,
                                    const strx::CStorageSystemInfo* storageSystemInfo);
basq::String describeRevisionVolumeWithInfo(const strx::CImageBackupRevisionVolumeInfo& volume,
                                            const strx::CVolumeInfo* record);
// "Provider: path" of a storage location (the path alone for local
// folders and unknown servers' whole URI); provider receives the
// provider's name when given.
basq::String describeStorageLocation(const basq::CURI& uri, basq::String* provider = nullptr);

// --- other

// Copies the folder and everything below it, breadth first; with
// keepExisting an existing destination file stays. Stops at the first error.
void copyFolderTree(const WindowsPath& source, const WindowsPath& destination, bool keepExisting);
// The bytes of URL-safe Base64 text ("-", "_", padding optional).
std::string decodeUrlSafeBase64(const basq::String& text);
// Whether candidate is folder or lies below it, both made absolute and
// normalised, case kept: what keeps a report id from naming a folder of
// another plan or a sibling whose name merely begins the same.
bool isWithinFolder(const WindowsPath& folder, const WindowsPath& candidate);

}  // namespace hgwy
