#pragma once
// Where the machine description lives, and the tables read from it.
//
// Each table is read again when its file changes (size or modification time),
// so a test may write a root, point $WINSIM_ROOT at it and go.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace win {

// $WINSIM_ROOT, or /var/lib/winsim for root, ~/.local/share/winsim otherwise.
std::string machineRoot();
// machineRoot() + "/" + name.
std::string machineRootFile(const std::string& name);

// drives.ini: [drives] C=/ D=/mnt/data. Letters are upper case here.
class CDriveMap {
 public:
  // The host folder of a drive letter; empty when the letter is not mapped.
  std::string hostFolder(char letter) const;
  // Letters in order with their host folders (no trailing "/" except "/").
  const std::map<char, std::string>& drives() const { return m_drives; }
  // The drive whose host folder holds the host path most closely, with the
  // rest of the path after it ("" for the folder itself); letter 0 for none.
  std::pair<char, std::string> findDriveOfHostPath(const std::string& hostPath) const;

  static CDriveMap fromText(const std::string& iniText);
  // The current map of the machine root (shared, re-read on change).
  static std::shared_ptr<const CDriveMap> current();

 private:
  std::map<char, std::string> m_drives;
};

// devices.ini: the disks and volumes of the machine.
//   [disk.N]  path= (image file or block device), removable=, local=,
//             serial=, label=, sectorSize=, health= (the disk's health
//             status: 0 unknown, the default, 1 healthy, 2 at risk of
//             failure, 3 failed)
//   [volume.NAME] id= (a Windows volume name)  disk=N  offset=  length=
//             (or image= a file holding the volume alone)
//             folder= host folder of a directory-backed volume
//             mount= (repeatable) Windows mount points ("C:\\" and folders)
//             filesystem= label= serial= clusterBytes= removable= local= fixed=
//             bootCodeOnly= (a small partition holding boot code only)
//             sectorSize= physicalSectorSize= (default: the disk's, else 512)
//             optical= internal= readOnly= (mounted read-only) snapshot=
//             badSectors= (repeatable: FIRST[,COUNT] sectors that fail to read)
//             bitlocker=locked (or unlocked) bitlockerPassword=
//             bitlockerRecoveryPassword= (what unlocks it)
struct CDiskRecord {
  int number = -1;
  std::string path;        // host file or device
  bool removable = false;
  bool local = true;
  std::string serial, label;
  int sectorSize = 512;
  int health = 0;
};

struct CVolumeRecord {
  std::string key;         // the section's NAME
  std::string id;          // Windows volume name, \\?\Volume{...}\ form
  int disk = -1;           // -1 when the volume is an image or a folder only
  int64_t offset = 0;
  int64_t length = -1;     // -1: to the end of the disk or image
  std::string image;       // host file of an image-backed volume
  std::string folder;      // host folder of a directory-backed volume
  std::vector<std::string> mountPoints;  // Windows texts, e.g. "C:\"
  std::string fileSystem, label, serial;
  int clusterBytes = 4096;
  bool removable = false, local = true, fixed = true;
  bool bitLockerLocked = false;
  std::string bitLockerPassword, bitLockerRecoveryPassword;
  bool bootCodeOnly = false;
  int sectorSize = 0;          // 0: the disk's, else 512
  int physicalSectorSize = 0;  // 0: as sectorSize
  bool optical = false;
  bool internal = true;
  bool readOnly = false;
  bool snapshot = false;
  int extentCount = 0;         // "extent=" entries; 0 means one stretch
  std::vector<std::pair<int64_t, int64_t>> badSectors;  // first sector, count
};

class CDeviceTable {
 public:
  const std::vector<CDiskRecord>& disks() const { return m_disks; }
  const std::vector<CVolumeRecord>& volumes() const { return m_volumes; }
  const CDiskRecord* findDisk(int number) const;
  // By Windows volume name, ignoring ASCII case and a missing trailing "\".
  const CVolumeRecord* findVolumeByID(const std::string& id) const;
  // By mount point text, ignoring ASCII case and a missing trailing "\".
  const CVolumeRecord* findVolumeByMountPoint(const std::string& mountPoint) const;

  static CDeviceTable fromText(const std::string& iniText);
  static std::shared_ptr<const CDeviceTable> current();
  // Adds or removes a "mount" entry of a volume section, under an exclusive
  // lock of the table, replacing the file atomically. False when no volume
  // has the ID (adding) or the mount point (removing).
  static bool addMountPoint(const std::string& volumeID, const std::string& mountPoint);
  static bool removeMountPoint(const std::string& mountPoint);
  // Sets "bitlocker=" of the volume mounted there, the same way; false when
  // no volume has the mount point.
  static bool setBitLockerLocked(const std::string& mountPoint, bool locked);

 private:
  std::vector<CDiskRecord> m_disks;
  std::vector<CVolumeRecord> m_volumes;
};

// The drive map and the device table as one look at the machine root saw
// them: a path conversion needs both, and every look reads the root's watch.
struct CDriveTables {
  std::shared_ptr<const CDriveMap> drives;
  std::shared_ptr<const CDeviceTable> devices;
};
CDriveTables currentDriveTables();

// folders.ini: [csidl] 5=/home/ann/Documents  [known] {GUID}=/path
//              [windows] main=/srv/win  system=/srv/win/System32
// Missing entries default to the XDG user folders and the home folder.
class CFolderTable {
 public:
  // Host folder for a CSIDL number; empty when none is known.
  std::string csidlFolder(int csidl) const;
  // Host folder for a known-folder ID ("{...}", any case); empty when unknown.
  std::string knownFolder(const std::string& id) const;
  // Host folder for an entry of [windows] (main, system, temp, programData,
  // appData, localAppData); empty when unset.
  std::string windowsFolder(const std::string& name) const;

  static CFolderTable fromText(const std::string& iniText);
  static std::shared_ptr<const CFolderTable> current();

 private:
  std::map<int, std::string> m_csidl;
  std::map<std::string, std::string> m_known;    // lower-case ID
  std::map<std::string, std::string> m_windows;  // lower-case name
};

// The user's home folder ($HOME, else the password database).
std::string homeFolder();
// An XDG user folder (DESKTOP, DOCUMENTS, DOWNLOAD, MUSIC, PICTURES, VIDEOS,
// TEMPLATES, PUBLICSHARE) from user-dirs.dirs, else the usual default.
std::string xdgUserFolder(const std::string& name);

}  // namespace win
