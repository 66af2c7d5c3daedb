// What the image engine reads of a machine's volumes and of a revision: the
// storage system info file, with the numbers a disk restore takes of it
// (its plan's check of the extents, the input it sums), and the
// used-cluster map that the machine's stand-in reads from a volume's FAT
// or exFAT structures.

#include <wx/xml/xml.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "../FuzzSupport.h"
#include "basq/LocalFileSystem.h"
#include "strx/ImageBackupDiskRestoreOps.h"
#include "strx/ImageBackupDiskRestorer.h"
#include "strx/StorageSystemInfo.h"
#include "win/VolumeBitmap.h"

namespace {

// As a disk restore plans each disk: its meta extents and its volumes of
// one extent must lie on it and apart; then their input is summed.
void planDiskRestores(const strx::CStorageSystemInfo& info) {
  for (const basq::P<strx::CDiskInfo>& disk : info.getDisks()) {
    std::vector<std::pair<int64_t, int64_t>> extents;
    int64_t input = 0;
    for (const auto& extent : disk->getMetaExtents()) {
      extents.emplace_back(extent->getStartBytes(), extent->getSizeBytes());
      input += std::max<int64_t>(extent->getSizeBytes(), 0);
    }
    for (const basq::P<strx::CVolumeInfo>& volume : info.getVolumes()) {
      const auto& on = volume->getDiskExtents();
      if (on.size() != 1 || on[0]->getDiskSignature() != disk->getSignature()) continue;
      extents.emplace_back(on[0]->getStartBytes(), on[0]->getSizeBytes());
    }
    try {
      strx::CImageBackupDiskRestoreOps::checkExtentsLieApartOnTheDisk(extents, *disk);
    } catch (const basq::CError&) {
      continue;
    }
    for (const basq::P<strx::CVolumeInfo>& volume : info.getVolumes()) {
      const auto& on = volume->getDiskExtents();
      if (on.size() == 1 && on[0]->getDiskSignature() == disk->getSignature())
        input += strx::CImageBackupDiskRestorer::inputBytesOfVolume(*volume);
    }
    if (input < 0 || input > std::max<int64_t>(disk->getSizeBytes(), 0)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned which = strxfuzz::selector(data, size);
  if (which % 2 == 0) {
    const std::string path = strxfuzz::writeInput("StorageSystemInfo.xml", data, size);
    strxfuzz::tolerate([&] {
      basq::P<strx::CStorageSystemInfo> info = strx::CStorageSystemInfo::loadFromXMLFile(
          basq::CFileSystem::getDefault().get(),
          basq::CURI(basq::TPathImpl<basq::CUnixPathTraits>(basq::String::fromUTF8(path), true), true));
      delete info->toXMLNode();
      planDiskRestores(*info);
    });
  } else {
    // NTFS and ext go to their own libraries, whose parsers are not ours.
    if (size >= 11 && std::memcmp(data + 3, "NTFS    ", 8) == 0) return 0;
    if (size >= 1082 && data[1080] == 0x53 && data[1081] == 0xEF) return 0;
    const std::string path = strxfuzz::writeInput("volume.img", data, size);
    win::CVolumeBitmap bitmap;
    std::string error;
    win::readVolumeBitmap(path, 0, static_cast<int64_t>(size), bitmap, error);
  }
  return 0;
}
