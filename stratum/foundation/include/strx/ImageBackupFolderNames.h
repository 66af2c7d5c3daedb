#pragma once
// The names of an image backup's revision and volume folders, as far as a
// chest needs them to recognise an image backup.

#include "basq/String.h"
#include "basq/Time.h"

namespace strx {

class CImageBackupRevisionInfo {
 public:
  // "2024-03-01 10-20-30" (":" written "-" after the blank), local time.
  // Throws a basq::CError for any other name.
  static basq::CTime parseRevisionFolderName(const basq::String& name);
};

class CImageBackupRevisionVolumeInfo {
 public:
  // "Disk " + first + " -- " + second, the second part escaped ("=" for
  // ":", "!" for "/", ")" for "\", "#" and two hex digits for other
  // characters). Fills both parts, the second unescaped.
  static bool tryParseFolderName(const basq::String& name, basq::String& first, basq::String& second);
};

}  // namespace strx
