// What the image engine reads of a machine's volumes and of a revision: the
// storage system info file, and the used-cluster map that the machine's
// stand-in reads from a volume's FAT or exFAT structures.

#include <wx/xml/xml.h>

#include <cstring>

#include "../FuzzSupport.h"
#include "basq/LocalFileSystem.h"
#include "strx/StorageSystemInfo.h"
#include "win/VolumeBitmap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned which = strxfuzz::selector(data, size);
  if (which % 2 == 0) {
    const std::string path = strxfuzz::writeInput("StorageSystemInfo.xml", data, size);
    strxfuzz::tolerate([&] {
      basq::P<strx::CStorageSystemInfo> info = strx::CStorageSystemInfo::loadFromXMLFile(
          basq::CFileSystem::getDefault().get(),
          basq::CURI(basq::TPathImpl<basq::CUnixPathTraits>(basq::String::fromUTF8(path), true), true));
      delete info->toXMLNode();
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
