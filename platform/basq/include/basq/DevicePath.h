#pragma once
// What a Windows device path names ("\\.\PhysicalDrive0", "\\.\C:",
// "\\?\Volume{...}\dir", "\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy1\x"),
// read from its text alone; toHostPath then looks the device up on the
// machine.

#include <vector>

#include "basq/String.h"

namespace basq {

struct CDevicePathParts {
  enum Kind { shadowCopy, physicalDrive, driveDevice, volumeDevice };
  Kind kind = volumeDevice;
  // The components after the "\\.\" or "\\?\" prefix; the first names the
  // device (empty when there is none).
  std::vector<String> comps;
  String device;
  bool wantsFolder = false;  // something follows the device: its files, not the device
  String shadowCopyID;       // shadowCopy: the copy's device name
  bool shadowFiles = false;  // shadowCopy: the copy's files rather than its device
  int diskNumber = 0;        // physicalDrive
};

// devicePath is normalized and begins with a four-character device prefix;
// a separator at the end of the path as given asks for a shadow copy's files.
CDevicePathParts parseDevicePath(const String& devicePath, bool givenEndsWithSeparator);

}  // namespace basq
