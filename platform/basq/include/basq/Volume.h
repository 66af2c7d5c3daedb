#pragma once
// Volumes and disks of the machine, as the machine root's device table
// describes them (devices.ini). A drive of drives.ini that the table does
// not list is a directory-backed volume of its own, with an ID made from
// its letter and host folder, so every drive root answers.

#include <cstdint>
#include <vector>

#include "basq/Array.h"
#include "basq/Path.h"

namespace basq {

// A volume's lasting identity. Kind 1 carries a Windows volume name
// ("\\?\Volume{GUID}\"), which is also its text form; the default ID is
// invalid and its text is empty.
class CVolumeID {
 public:
  enum Kind : int { kindInvalid = 0, kindWindowsVolumeName = 1 };
  CVolumeID() = default;
  // The name with its trailing "\" added when missing; a name that is not
  // of the "\\?\Volume{...}" form gives the invalid ID.
  static CVolumeID fromWindowsVolumeName(const String& name);
  // Reads the text form; other text gives the invalid ID.
  static CVolumeID fromString(const String& text);

  bool isValid() const { return m_kind != kindInvalid; }
  Kind getKind() const { return m_kind; }
  String toString() const { return m_name; }
  // The Windows volume name; empty unless of kind 1.
  String getWindowsVolumeName() const { return m_kind == kindWindowsVolumeName ? m_name : String(); }
  // The part inside the braces (the GUID text).
  String getTypeDependentPart() const;

  bool operator==(const CVolumeID& o) const { return m_kind == o.m_kind && m_name.equalsNoCase(o.m_name); }
  bool operator<(const CVolumeID& o) const { return m_name.compareNoCase(o.m_name) < 0; }

 private:
  Kind m_kind = kindInvalid;
  String m_name;
};

// A volume present now: by ID, or by a device path ("\\?\Volume{..}",
// "\\.\C:", a snapshot's device).
class CVolumePointer {
 public:
  CVolumePointer() = default;
  explicit CVolumePointer(const CVolumeID& id) : m_id(id) {}
  explicit CVolumePointer(const String& devicePath) : m_devicePath(devicePath) {}

  bool isEmpty() const { return !m_id.isValid() && m_devicePath.isEmpty(); }
  bool hasID() const { return m_id.isValid(); }
  const CVolumeID& getID() const { return m_id; }
  // The device path; for a pointer by ID, the ID's name without its "\".
  String getDevicePath() const;
  String toString() const { return m_id.isValid() ? m_id.toString() : m_devicePath; }
  bool operator==(const CVolumePointer& o) const { return m_id == o.m_id && m_devicePath == o.m_devicePath; }

 private:
  CVolumeID m_id;
  String m_devicePath;
};

// What the machine knows of one volume, read when made.
class COnDemandVolumeInfo : public CBase {
 public:
  // Throw CError of domain "sys" with code 87 (the Windows code for an
  // invalid parameter) when no volume answers.
  static P<COnDemandVolumeInfo> fromPointer(const CVolumePointer& volume);
  static P<COnDemandVolumeInfo> fromID(const CVolumeID& id);
  // root: a volume's root path ("C:\" or a mount folder).
  static P<COnDemandVolumeInfo> fromRoot(const TPathImpl<CWindowsPathTraits>& root);

  const CVolumeID& getID() const { return m_id; }
  // The volume device: its Windows volume name without the trailing "\".
  String getDevicePath() const;
  const TArray<TPathImpl<CWindowsPathTraits>>& getMountPoints() const { return m_mountPoints; }
  // A drive letter root when there is one, else the first mount point,
  // else the device path with "\" (the volume's root through its name).
  TPathImpl<CWindowsPathTraits> getUserFriendliestMountPoint() const;
  int getClusterBytes() const { return m_clusterBytes; }
  const String& getFileSystemString() const { return m_fileSystem; }
  const String& getLabel() const { return m_label; }
  const String& getSerialNumber() const { return m_serial; }
  bool getProbablyLocal() const { return m_local; }
  bool getProbablyFixedMedium() const { return m_fixed; }
  bool isRemovable() const { return m_removable; }
  // A volume holding boot code only, nothing worth an image of its own.
  bool getProbablyBootCodeOnly() const { return m_bootCodeOnly; }
  // Disk number and byte range on it; -1 for a volume that is not on a disk.
  int getDiskNumber() const { return m_disk; }
  int64_t getOffsetOnDisk() const { return m_offset; }
  // Bytes of the volume device (-1 when it has none).
  int64_t getLength() const;
  // The same, but a volume whose device cannot be opened now (gone, or a
  // folder without one) is a CError: the question that tells a present
  // volume from a vanished one.
  int64_t getRawSize() const;
  int getLogicalSectorBytes() const { return m_sectorSize; }
  int getPhysicalSectorBytes() const { return m_physicalSectorSize; }
  // A volume that is one stretch of one disk: a plain partition.
  bool isSimplePartitionVolume() const { return m_simplePartition; }
  bool getProbablyOpticalDisc() const { return m_optical; }
  bool getProbablyInternal() const { return m_internal; }
  bool isLockedWithBitLocker() const { return m_bitLocker; }
  // Space of the file system, for directory-backed volumes; -1 otherwise.
  int64_t getTotalSpace() const;
  int64_t getFreeSpace() const;
  // Host file of an image-backed volume; host folder of a directory one.
  const std::string& getImagePath() const { return m_image; }
  const std::string& getFolder() const { return m_folder; }

 private:
  friend class CDeviceManager;
  CVolumeID m_id;
  TArray<TPathImpl<CWindowsPathTraits>> m_mountPoints;
  int m_clusterBytes = 4096;
  String m_fileSystem, m_label, m_serial;
  bool m_local = true, m_fixed = true, m_removable = false, m_bootCodeOnly = false;
  bool m_optical = false, m_internal = true, m_simplePartition = false, m_bitLocker = false;
  int m_sectorSize = 512, m_physicalSectorSize = 512;
  int m_disk = -1;
  int64_t m_offset = 0, m_length = -1;
  std::string m_image, m_folder;
};

class COnDemandStorageVolumeInfo;

// One disk ("\\.\PhysicalDriveN").
class COnDemandStorageInfo : public CBase {
 public:
  // Throws CError domain "sys" code 2 when the machine has no such disk.
  explicit COnDemandStorageInfo(const String& devicePath);
  const String& getDevicePath() const { return m_devicePath; }
  int getDiskNumber() const { return m_number; }
  const String& getLabel() const { return m_label; }
  const String& getSerialNumber() const { return m_serial; }
  int64_t getTotalSpace() const;
  bool isRemovable() const { return m_removable; }
  int getSectorSize() const { return m_sectorSize; }
  // Made only for a disk the machine has.
  bool isValid() const { return m_number >= 0; }
  // 0 unknown, 1 healthy, 2 at risk of failure, 3 failed.
  int getHealthStatus() const { return m_health; }
  // A removable disk without a medium: its device holds no bytes.
  bool isProbablyAnEmptyCardReader() const;
  // The volumes on this disk, in device-table order.
  TArray<P<COnDemandStorageVolumeInfo>> getVolumes() const;
  const std::string& getHostPath() const { return m_host; }

 private:
  String m_devicePath, m_label, m_serial;
  std::string m_host;
  int m_number = -1, m_sectorSize = 512, m_health = 0;
  bool m_removable = false;
};

// A volume seen from its disk.
class COnDemandStorageVolumeInfo : public CBase {
 public:
  explicit COnDemandStorageVolumeInfo(P<COnDemandVolumeInfo> volume) : m_volume(std::move(volume)) {}
  P<COnDemandVolumeInfo> getVolumeInfo() const { return m_volume; }
  // The volume's friendliest mount point.
  TPathImpl<CWindowsPathTraits> getRootPath() const { return m_volume->getUserFriendliestMountPoint(); }
  String getWindowsVolumeName() const { return m_volume->getID().getWindowsVolumeName(); }
  const String& getLabel() const { return m_volume->getLabel(); }
  const String& getSerialNumber() const { return m_volume->getSerialNumber(); }
  const String& getFileSystemString() const { return m_volume->getFileSystemString(); }
  int64_t getTotalSpace() const { return m_volume->getTotalSpace(); }
  int64_t getFreeSpace() const { return m_volume->getFreeSpace(); }
  bool isLockedWithBitLocker() const { return m_volume->isLockedWithBitLocker(); }
  // A volume with no mount point or with boot code only (an EFI or a
  // recovery partition).
  bool isProbablySystemVolume() const;
  // The volume that holds the Windows folder.
  bool isProbablyOperatingSystemVolume() const;
  // The disks that hold the volume mounted at root (empty when none).
  static std::vector<int> getDiskNumbersForRootPath(const String& root);

 private:
  P<COnDemandVolumeInfo> m_volume;
};

// Adds a mount point to a volume of the device table (and so to the
// machine); fails with problem 2 when another volume holds it. The two
// texts are kept for the callers.
void mountVolume(const CVolumePointer& volume, const TPathImpl<CWindowsPathTraits>& mountPath,
                 const String& reserved1 = String(), const String& reserved2 = String());
// Removes a mount point from whichever volume holds it; problem 1 when none.
void unmountVolume(const TPathImpl<CWindowsPathTraits>& mountPath);
// The device table marks a locked volume with "bitlocker=locked".
bool isVolumeLockedWithBitLocker(const TPathImpl<CWindowsPathTraits>& root);

}  // namespace basq
