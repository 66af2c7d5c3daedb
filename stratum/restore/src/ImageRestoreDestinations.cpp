#include "strx/ImageRestoreDestinations.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "basq/Error.h"
#include "basq/Log.h"
#include "basq/Volume.h"

namespace strx {

using basq::String;
using WindowsPath = basq::TPathImpl<basq::CWindowsPathTraits>;
namespace fs = std::filesystem;

namespace {

// A byte range of a host device or file; length -1 runs to the end.
struct CHostRange {
  std::string host;
  int64_t offset = 0, length = -1;
  bool overlaps(int64_t start, int64_t size) const {
    const bool beforeEnd = length < 0 || start < offset + length;
    const bool afterStart = size < 0 || start + size > offset;
    return beforeEnd && afterStart;
  }
};

struct CDest {
  CHostRange range;
  int disk = -1;
  basq::CVolumeID volume;
};

CDest resolveDest(const String& destPath, bool wholeDisk) {
  CDest d;
  if (wholeDisk) {
    basq::COnDemandStorageInfo info(destPath);
    d.disk = info.getDiskNumber();
    d.range.host = info.getHostPath();
    return d;
  }
  basq::P<basq::COnDemandVolumeInfo> info = basq::COnDemandVolumeInfo::fromPointer(basq::CVolumePointer(destPath));
  d.volume = info->getID();
  if (!info->getImagePath().empty()) {
    d.range.host = info->getImagePath();
  } else if (info->getDiskNumber() >= 0) {
    d.disk = info->getDiskNumber();
    d.range.host = basq::COnDemandStorageInfo("\\\\.\\PhysicalDrive" + basq::toString(d.disk)).getHostPath();
    d.range.offset = info->getOffsetOnDisk();
    d.range.length = info->getLength();
  } else {
    d.range.host = info->getFolder();
  }
  return d;
}

std::optional<std::string> readSys(const fs::path& file) {
  std::ifstream in(file);
  std::string v;
  if (!(in >> v)) return std::nullopt;
  return v;
}

std::string sysDevText(dev_t dev) { return std::to_string(major(dev)) + ":" + std::to_string(minor(dev)); }

// The host ranges a block device's bytes come from: the device itself, its
// whole disk when it is a partition, and a loop device's backing file.
std::vector<std::pair<std::string, CHostRange>> sourcesOfBlockDevice(dev_t dev) {
  std::vector<std::pair<std::string, CHostRange>> out;  // (device "M:m" or host file, range)
  const fs::path sys = fs::path("/sys/dev/block") / sysDevText(dev);
  std::error_code ec;
  fs::path node = fs::canonical(sys, ec);
  if (ec) return out;
  CHostRange self;
  out.push_back({sysDevText(dev), self});
  int64_t partStart = 0, partSize = -1;
  if (fs::exists(node / "partition")) {
    // sysfs counts a partition's start and size in 512-byte units whatever the sector size.
    partStart = std::stoll(readSys(node / "start").value_or("0")) * 512;
    if (auto size = readSys(node / "size")) partSize = std::stoll(*size) * 512;
    if (auto parent = readSys(node.parent_path() / "dev")) out.push_back({*parent, {"", partStart, partSize}});
    node = node.parent_path();
  }
  std::ifstream backing(node / "loop" / "backing_file");
  std::string file;
  if (std::getline(backing, file) && !file.empty()) {
    const int64_t loopOffset = std::stoll(readSys(node / "loop" / "offset").value_or("0"));
    out.push_back({"file:" + file, {"", loopOffset + partStart, partSize}});
  }
  return out;
}

bool hostHolds(const CHostRange& dest, const std::string& folderHost) {
  struct stat destStat {};
  if (dest.host.empty() || ::stat(dest.host.c_str(), &destStat) != 0) return false;
  fs::path at = fs::path(folderHost);
  struct stat folderStat {};
  while (::stat(at.c_str(), &folderStat) != 0) {
    if (at == at.parent_path()) return false;
    at = at.parent_path();
  }
  std::error_code ec;
  const fs::path destReal = fs::canonical(dest.host, ec);
  if (S_ISDIR(destStat.st_mode)) return !ec && fs::canonical(at, ec).string().rfind(destReal.string(), 0) == 0;
  for (const auto& [source, range] : sourcesOfBlockDevice(folderStat.st_dev)) {
    const bool same = S_ISBLK(destStat.st_mode) ? source == sysDevText(destStat.st_rdev)
                                                : !ec && source == "file:" + destReal.string();
    if (same && dest.overlaps(range.offset, range.length)) return true;
  }
  return false;
}

}  // namespace

void checkImageRestoreDestinationHoldsNone(IStorageSystem* storageSystem, const String& destPath, bool wholeDisk,
                                           const basq::TArray<WindowsPath>& folders) {
  CDest dest;
  try {
    dest = resolveDest(destPath, wholeDisk);
  } catch (const basq::CError&) {
    // A volume that only the given storage system has (volumes in memory)
    // lies on no device of the machine and holds none of its folders.
    if (!wholeDisk && storageSystem && storageSystem->isVolumeAccessible(basq::CVolumePointer(destPath))) return;
    throw;
  }
  for (const WindowsPath& folder : folders) {
    if (folder.isEmpty()) continue;
    bool holds = false;
    // The machine's own view: the volume the folder lies on.
    try {
      const basq::CVolumeID volume = storageSystem->getVolumeIDFromPathOnVolume(folder);
      if (volume.isValid()) {
        basq::P<basq::COnDemandVolumeInfo> info = basq::COnDemandVolumeInfo::fromID(volume);
        holds = info->getID() == dest.volume ||
                (dest.disk >= 0 && info->getDiskNumber() == dest.disk &&
                 dest.range.overlaps(info->getOffsetOnDisk(), info->getLength()));
      }
    } catch (const basq::CError&) {
      // A folder on no volume of the table: the host's view decides.
    }
    if (!holds) {
      try {
        holds = hostHolds(dest.range, basq::toHostPath(folder));
      } catch (const basq::CError&) {
      }
    }
    if (holds) {
      const String message = "Cannot restore onto '" + destPath + "'. It holds the folder '" + folder.toString() +
                             "', which the restore reads or writes.";
      basq::logError(message);
      throw basq::CError(message, String(), -1, basq::CProps{{"destPath", destPath}, {"folder", folder.toString()}});
    }
  }
}

}  // namespace strx
