/*
 * Turns what the system and the backup service report about drives, disks, volumes and burners
 * into API records, and mounts or unmounts volumes. The drive, disk and volume listings handle
 * errors entry by entry, so one that fails is as a rule logged and left out while the rest are
 * returned. Disk and volume ids are url-safe encodings of the device path and the Windows volume
 * name; a client takes them from a listing and hands them back to the calls that decode them.
 * Image source volumes go another way: their data comes through the service controller and their
 * ids are not encoded.
 */
#include "hgwy/DeviceOperations.h"

#include <algorithm>
#include <optional>
#include <set>
#include <stdexcept>

#include "basq/DeviceManager.h"
#include "basq/Error.h"
#include "basq/Log.h"
#include "basq/Process.h"
#include "basq/SystemPaths.h"
#include "basq/TranslationService.h"
#include "hgwy/ApiCore.h"
#include "hgwy/ConnectionErrors.h"
#include "hgwy/RescueMediaCreator.h"
#include "hgwy/UrlSafeShortId.h"
#include "strx/BackupDaemonController.h"
#include "win/SystemApi.h"

namespace hgwy {

using basq::P;
using basq::String;
using WindowsPath = basq::TPathImpl<basq::CWindowsPathTraits>;

namespace {

String translate(const char16_t* text) { return basq::ITranslationService::get()->translate(String(text)); }

}  // namespace

// The id is the encoded device path, which listStorageDeviceVolumes decodes to open the same disk
// again, so encoding and decoding must change together. Whether the disk carries Windows is not
// known here; listStorageDevices adds that afterwards.
std::shared_ptr<Ziza::StorageDevice> makeStorageDeviceRecord(const basq::COnDemandStorageInfo& device) {
  auto record = std::make_shared<Ziza::StorageDevice>();
  record->setStorageDeviceId(encodeUrlSafeShortId(device.getDevicePath()).toUTF8());
  record->setLogicalDeviceName(device.getDevicePath().toUTF8());
  record->setLabel(device.getLabel().toUTF8());
  record->setSerialNumber(device.getSerialNumber().toUTF8());
  record->setSize(device.getTotalSpace());
  switch (device.getHealthStatus()) {
    // Status 0 sets no health, so the field stays as the new record had it.
    case 0:
      break;
    case 1:
      record->setHealth(Ziza::StorageDeviceHealth::Ok());
      break;
    case 2:
      record->setHealth(Ziza::StorageDeviceHealth::RiskOfFailure());
      break;
    case 3:
      record->setHealth(Ziza::StorageDeviceHealth::Error());
      break;
    // A status outside 0 to 3 is refused, not mapped to a neighbour. listStorageDevices catches
    // the exception and drops this one disk.
    default:
      throw std::runtime_error("Unknown HealthStatus value: " + std::to_string(device.getHealthStatus()));
  }
  return record;
}

// Builds the id from the Windows volume name and not from the root path, because mountVolume and
// volumeIdToRootPath turn the decoded id back into a CVolumeID by that name.
std::shared_ptr<Ziza::StorageVolume> makeStorageVolumeRecord(const basq::COnDemandStorageVolumeInfo& volume) {
  const String root = volume.getRootPath().toString();
  const String name = volume.getWindowsVolumeName();
  // Without a name there is nothing to make an id from. The caller's loop catches this and goes on
  // with the disk's next volume.
  if (name.isEmpty()) throw basq::CError("Volume does not have a windows volume name: " + root, String(), -1);
  auto record = std::make_shared<Ziza::StorageVolume>();
  record->setStorageVolumeId(encodeUrlSafeShortId(name).toUTF8());
  record->setRootPath(root.toUTF8());
  record->setLabel(volume.getLabel().toUTF8());
  record->setSerialNumber(volume.getSerialNumber().toUTF8());
  record->setFileSystem(volume.getFileSystemString().toUTF8());
  record->setTotalSpace(volume.getTotalSpace());
  record->setFreeSpace(volume.getFreeSpace());
  record->setIsSpecialSystemVolume(volume.isProbablySystemVolume());
  record->setIsOsVolume(volume.isProbablyOperatingSystemVolume());
  record->setIsLockedWithBitLocker(volume.isLockedWithBitLocker());
  const std::u16string& r = root.u16();
  // True just for a plain drive root of three characters: "C:\" passes, while "C:\mnt\" or a
  // volume name path fails on its length. The length is tested first, so the three index accesses
  // stay in range.
  record->setCheckAndRepairSupported(r.size() == 3 && ((r[0] >= u'A' && r[0] <= u'Z') || (r[0] >= u'a' && r[0] <= u'z')) &&
                                     r[1] == u':' && r[2] == u'\\');
  return record;
}

// Decides whether a volume is offered as the source of an image backup. The getProbably values are
// numbers and just 1 counts as a yes, so any other value is treated as a no at each test. The
// order matters: a fixed medium is settled before the mount point test, so a hidden partition
// without a mount point is still offered.
bool checkIsPotentialImageBackupSourceVolume(const strx::CVolumeInfo& volume) {
  const String id = volume.getID();
  // Logs the reason with the volume's id and returns false, so a test can reject and log in one
  // return statement.
  auto skip = [&](const char* why) {
    basq::logInfo(String("checkIsPotentialImageBackupSourceVolume") + why +
                  basq::CVolumeID::fromString(id).toString());
    return false;
  };
  // Comes before every use of skip, which parses the id for its message; these two ids get a fixed
  // text instead.
  if (id.isEmpty() || id == u"-") {
    basq::logInfo("checkIsPotentialImageBackupSourceVolume: Skipping volume without ID.");
    return false;
  }
  // Volumes not known to be local are dropped without a log entry.
  if (volume.getProbablyLocal() != 1) return false;
  // A fixed medium ends here either way: refused if it holds boot code alone, accepted otherwise.
  // The tests below therefore see removable media and volumes whose medium is not known to be
  // fixed.
  if (volume.getProbablyFixedMedium() == 1)
    return volume.getProbablyBootCodeOnly() == 1 ? skip(": Skipping boot code volume: ") : true;
  if (volume.getMountPoints().isEmpty()) return skip(": Skipping unmounted removable drive volume: ");
  if (volume.getProbablyOpticalDisc() == 1)
    return skip(": Skipping optical disk volume for which we cannot determine mount points: ");
  // The doubled "e" is the message as the log readers know it.
  if (volume.getProbablyInternal() == 1) return skip("e: Skipping internally connected removable volume: ");
  return true;
}

// Builds the text a user sees for the volume. A volume mounted at "C:\" with the label "Data"
// gives "C: [Data]"; one without a mount point gives the translated words for a hidden partition,
// then the disk number if known, then the label.
String describeImageSourceVolume(const strx::CVolumeInfo& volume) {
  String text;
  const String best = volume.getBestMountPoint();
  if (best.isEmpty()) {
    text = translate(u"Hidden system partition");
    // Disk numbers start at 0, so -1 marks that none was found. With extents on several disks, the
    // last one whose path can be parsed gives the number.
    int64_t disk = -1;
    for (const auto& extent : volume.getDiskExtents()) {
      const String path = extent->getDiskDevicePath().toLower();
      if (!path.startsWith(u"\\\\.\\physicaldrive")) continue;
      try {
        // The prefix "\\.\physicaldrive" has 17 characters, so "\\.\physicaldrive2" leaves "2".
        // The path was lowered above to make the prefix test independent of case.
        disk = basq::parseInt64(path.substr(17));
      } catch (const std::exception&) {
        // disk keeps its earlier value, so a bad path costs at most the number in the text.
        basq::logError("Error parsing disk device path of volume. Ignoring.");
      }
    }
    if (disk >= 0) text += String(u" ") + translate(u"(on disk $DISKNUM$)").replaced(u"$DISKNUM$", String(std::to_string(disk)));
  } else {
    // The trailing backslashes go, since the label in brackets may follow directly.
    text = best;
    while (text.endsWith(u"\\")) text = text.substr(0, text.length() - 1);
  }
  if (!volume.getLabel().isEmpty()) text += u" [" + volume.getLabel() + u"]";
  return text;
}

// Lists the drive roots of the four types named in the switch, and skips a root of any other type.
// A drive without a readable medium is still listed, with -1 for the sizes that could not be read.
Ziza::StorageDriveList ApiCore::listDrives() {
  return withConnectionErrors([&] {
    basq::TArray<WindowsPath> roots;
    basq::CDeviceManager::get()->getWindowsDriveRoots(roots);
    // Lowered here and compared with the lowered root below, so the OS drive is found whatever the
    // case of its letter.
    const String osRoot =
        WindowsPath(basq::CSystemPaths::getWindowsSystemFolder().toString(), true).getRoot().toString().toLower();
    Ziza::StorageDriveList drives;
    for (const WindowsPath& root : roots) {
      const String rootText = root.toString();
      try {
        Ziza::StorageDriveType type;
        switch (win::GetDriveTypeW(rootText.u16().c_str())) {
          case win::DRIVE_REMOVABLE:
            type = Ziza::StorageDriveType::Removable();
            break;
          case win::DRIVE_FIXED:
            type = Ziza::StorageDriveType::Fixed();
            break;
          case win::DRIVE_REMOTE:
            type = Ziza::StorageDriveType::Remote();
            break;
          case win::DRIVE_CDROM:
            type = Ziza::StorageDriveType::Optical();
            break;
          default:
            // Goes on with the next root: a continue inside the switch belongs to the enclosing
            // loop.
            continue;
        }
        P<basq::COnDemandVolumeInfo> info = basq::COnDemandVolumeInfo::fromRoot(root);
        // Both start as unknown. If the total is read and the free space then fails, the total is
        // kept and free stays -1.
        int64_t total = -1, free = -1;
        try {
          total = info->getTotalSpace();
          free = info->getFreeSpace();
        } catch (const std::exception&) {
        }
        // A drive whose label cannot be read is listed with an empty one.
        String label;
        try {
          label = info->getLabel().trim();
        } catch (const basq::CError&) {
        }
        auto drive = std::make_shared<Ziza::StorageDrive>();
        drive->setRootPath(rootText.toUTF8());
        drive->setLabel(label.toUTF8());
        drive->setTotalSpace(total);
        drive->setFreeSpace(free);
        drive->setDriveType(type);
        drive->setIsOsDrive(rootText.toLower() == osRoot);
        // A drive that reported a size above 0 is taken as unlocked without asking; BitLocker is
        // queried when the total is 0 or still -1.
        drive->setIsLockedWithBitLocker(total > 0 ? false : basq::isVolumeLockedWithBitLocker(root));
        drives.AddLast(drive);
      } catch (const basq::CError&) {
        basq::logWarning("Error accessing drive '" + rootText + "'. Ignoring.");
      }
    }
    return drives;
  });
}

Ziza::StorageDeviceList ApiCore::listStorageDevices() {
  return withConnectionErrors([&] {
    basq::TArray<String> paths = basq::CDeviceManager::get()->getPartitionableDevicePaths();
    std::vector<String> sorted(paths.begin(), paths.end());
    // Plain comparison of UTF-16 units gives a stable order but not a numeric one:
    // "\\.\PhysicalDrive10" comes before "\\.\PhysicalDrive2".
    std::sort(sorted.begin(), sorted.end(), [](const String& a, const String& b) { return a.u16() < b.u16(); });
    // Holds the paths of the disks under the Windows volume, several if it spans disks. They are
    // spelled as the device manager's paths are expected to be, because the tag is set by looking
    // the path up here.
    std::set<String> osDevices;
    try {
      const String windowsRoot = basq::CSystemPaths::getWindowsMainFolder().getRoot().toString();
      for (int n : basq::COnDemandStorageVolumeInfo::getDiskNumbersForRootPath(windowsRoot))
        osDevices.insert(u"\\\\.\\PhysicalDrive" + String(std::to_string(n)));
    } catch (const std::exception&) {
      // The listing goes on without the tag, as the disks themselves can still be read.
      basq::logError(
          "Unable to determine device paths of Windows volume. Windows storage device will not be tagged as an OS "
          "device.");
    }
    Ziza::StorageDeviceList devices;
    for (const String& path : sorted) {
      try {
        basq::COnDemandStorageInfo device(path);
        if (!device.isValid()) {
          basq::logWarning("Skipped invalid hard disk name: " + device.getDevicePath() + ". Ignoring.");
          continue;
        }
        if (device.isProbablyAnEmptyCardReader()) {
          basq::logWarning("Skipped empty card reader: " + device.getDevicePath() + " (" + device.getLabel() + ")");
          continue;
        }
        std::shared_ptr<Ziza::StorageDevice> record = makeStorageDeviceRecord(device);
        record->setIsOsDevice(osDevices.count(path) > 0);
        devices.AddLast(record);
      } catch (const std::exception&) {
        basq::logWarning("Skipped invalid hard disk '" + path + "' because of error. Ignoring.");
      }
    }
    return devices;
  });
}

// Expects an id made by makeStorageDeviceRecord, which decodes to the device path the disk is
// opened by.
Ziza::StorageVolumeList ApiCore::listStorageDeviceVolumes(const std::string& storageDeviceId) {
  return withConnectionErrors([&] {
    const String name = decodeUrlSafeShortId(String::fromUTF8(storageDeviceId));
    // An optional lets the disk be constructed inside the try block and used after it, so the
    // catch covers the opening and nothing else.
    std::optional<basq::COnDemandStorageInfo> found;
    try {
      found.emplace(name);
    } catch (const basq::CError& e) {
      // An id of no disk here (a volume's id among them) is the client's mistake.
      if (basq::isFileOrFolderNotFoundError(e)) throw ApiCoreError::deviceNotFound();
      throw;
    }
    basq::COnDemandStorageInfo& device = *found;
    Ziza::StorageVolumeList volumes;
    for (const auto& volume : device.getVolumes()) {
      try {
        // Throws for a volume without a Windows volume name, which is then missing from the
        // result.
        volumes.AddLast(makeStorageVolumeRecord(*volume));
      } catch (const std::exception&) {
        basq::logWarning("Error enumerating volume on disk '" + name + "'. Ignoring.");
      }
    }
    return volumes;
  });
}

// Works on one answer from the service, filtered by checkIsPotentialImageBackupSourceVolume.
Ziza::ImageSourceVolumeList ApiCore::listImageSourceVolumes() {
  return withConnectionErrors([&] {
    basq::PC<strx::CStorageSystemInfo> system = m_serviceController->queryStorageSystemInfo();
    Ziza::ImageSourceVolumeList volumes;
    for (const auto& volume : system->getVolumes()) {
      try {
        if (!checkIsPotentialImageBackupSourceVolume(*volume)) continue;
        auto record = std::make_shared<Ziza::ImageSourceVolume>();
        // The service's own id, not url-safe encoded; the calls here that take a storageVolumeId
        // decode theirs and so expect the other kind.
        record->setVolumeId(volume->getID().toUTF8());
        record->setLabel(volume->getLabel().toUTF8());
        record->setDescription(describeImageSourceVolume(*volume).toUTF8());
        // Empty for a hidden partition; the description set above is what names such a volume.
        record->setUserFriendliestPath(volume->getBestMountPoint().toUTF8());
        record->setTotalSpace(volume->getTotalSpaceBytes());
        record->setFreeSpace(volume->getFreeSpaceBytes());
        record->setRawSize(volume->getSizeBytes());
        record->setIsLockedWithBitLocker(volume->getLockedWithBitLocker() == 1);
        volumes.AddLast(record);
      } catch (const std::exception&) {
        basq::logError(
            "Ignoring error while examining volumes during getPotentialImageBackupSourceVolumesFromStorageSystemInfo");
      }
    }
    return volumes;
  });
}

// Decodes the id to the Windows volume name, looks the volume up by it and returns the mount point
// in API path form.
std::string ApiCore::volumeIdToRootPath(const std::string& storageVolumeId) {
  return withConnectionErrors([&] {
    const basq::CVolumeID id =
        basq::CVolumeID::fromWindowsVolumeName(decodeUrlSafeShortId(String::fromUTF8(storageVolumeId)));
    return basq::CWindowsPathTraits::toAPIPath(basq::COnDemandVolumeInfo::fromID(id)->getUserFriendliestMountPoint())
        .toUTF8();
  });
}

// Returns the bare volume name, not the encoded id. This call and the next are not wrapped in
// withConnectionErrors, so their exceptions reach the caller as thrown.
std::string ApiCore::getWindowsVolumeNameFromRootPath(const std::string& rootPath) {
  return basq::COnDemandVolumeInfo::fromRoot(WindowsPath(String::fromUTF8(rootPath)))
      ->getID()
      .getWindowsVolumeName()
      .toUTF8();
}

std::string ApiCore::getVolumeFileSystemFromRootPath(const std::string& rootPath) {
  return basq::COnDemandVolumeInfo::fromRoot(WindowsPath(String::fromUTF8(rootPath)))->getFileSystemString().toUTF8();
}

bool ApiCore::isVolumeLockedWithBitLocker(const std::string& rootPath) {
  return withConnectionErrors([&] { return basq::isVolumeLockedWithBitLocker(WindowsPath(String::fromUTF8(rootPath))); });
}

void ApiCore::mountVolume(const std::string& storageVolumeId, const std::string& mountPath) {
  withConnectionErrors([&] {
    const basq::CVolumeID id =
        basq::CVolumeID::fromWindowsVolumeName(decodeUrlSafeShortId(String::fromUTF8(storageVolumeId)));
    basq::mountVolume(basq::CVolumePointer(id), WindowsPath(String::fromUTF8(mountPath)), String(), String());
  });
}

// Takes the mount path, not the volume id that mountVolume takes.
void ApiCore::unmountVolume(const std::string& mountPath) {
  withConnectionErrors([&] { basq::unmountVolume(WindowsPath(String::fromUTF8(mountPath))); });
}

// The file diskmgmt.msc is a console document and no program, so it is opened through its default
// application; in the rescue system the command line tool is started instead.
void ApiCore::openPartitionManager() {
  withConnectionErrors([&] {
    if (!m_rescueSystem) {
      basq::logInfo("Opening Windows partition manager");
      basq::openWithDefaultApp(u"diskmgmt.msc");
    } else {
      basq::logInfo("Opening commandline utility diskpart.exe");
      basq::execDisconnected(basq::CExecCommand(u"diskpart.exe"), false);
    }
  });
}

Ziza::BurnDeviceList ApiCore::listBurnDevices() {
  return withConnectionErrors([&] {
    Ziza::BurnDeviceList devices;
    for (const auto& device : RescueMediaCreator::listBurnDevices()) devices.AddLast(device);
    return devices;
  });
}

// The burner's id is passed on as it came, without the decoding that disk and volume ids need.
std::shared_ptr<Ziza::BurnDeviceStatus> ApiCore::getBurnDeviceStatus(const std::string& burnDeviceId) {
  return withConnectionErrors([&] { return RescueMediaCreator::getBurnDeviceStatus(String::fromUTF8(burnDeviceId)); });
}

}  // namespace hgwy
