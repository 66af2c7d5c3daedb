#pragma once
// The names of an image backup's revision and volume folders. They are the
// backup's whole catalogue, so readers below the image backup (a chest that
// recognises an image backup) and the image backup itself share them here;
// CImageBackupRevisionInfo and CImageBackupRevisionVolumeInfo offer them
// under their own names.
//
// A revision folder: the run's start in local time, "2024-03-05 21-07-09".
// A volume folder: "Disk " + name + " -- " + ID, the name stripped of the
// separator and of characters unsafe in a path component and cut to 32
// characters, the ID escaped ("#" + two hex digits for unsafe characters
// and for "#", "=", "!", ")"; then "=" for ":", "!" for "/", ")" for "\").

#include "basq/String.h"
#include "basq/Time.h"

namespace strx {

class CImageBackupFolderNames {
 public:
  // Local calendar fields, "%04d-%02d-%02d %02d-%02d-%02d".
  static basq::String makeRevisionFolderName(basq::CTime time);
  // The instant at which local wall-clock time showed the name's time.
  // Throws the date-time parser's basq::CError for any other name.
  static basq::CTime parseRevisionFolderName(const basq::String& name);

  // Throws basq::CError when the result would keep an unsafe character.
  static basq::String makeVolumeFolderName(const basq::String& volumeName, const basq::String& volumeID);
  // Never throws; false (both outputs empty) for a name that does not parse.
  static bool tryParseVolumeFolderName(const basq::String& folderName, basq::String& volumeName,
                                       basq::String& volumeID);
};

}  // namespace strx
