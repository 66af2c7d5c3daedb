// What the image backup reads of a backup folder that any storage may hold:
// volume folder names, revision folder names, and the text of a move
// marker, which loading a revision follows to undo a move. A marker may
// move nothing outside the one legitimate place, whatever it says.

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "../FuzzSupport.h"
#include "basq/LocalFileSystem.h"
#include "strx/ImageBackupInfo.h"

namespace {

namespace fs = std::filesystem;

basq::CURI fileURI(const std::string& path) {
  return basq::CURI(basq::TPathImpl<basq::CUnixPathTraits>(basq::String::fromUTF8(path), true), true);
}

void put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

void marker(const uint8_t* data, size_t size) {
  strx::CImageBackupRevisionInfo::setMoveMarkerWait(0, 1);
  const std::string top = strxfuzz::privateFolder() + "/tree";
  fs::remove_all(top);
  const std::string backup = top + "/backup";
  const std::string dest = backup + "/2024-01-02 00-00-00/Disk X -- a";
  put(dest + "/TypeFull", "");
  put(dest + "/disk.vmdk", "d");
  put(dest + "/MoveInProgressFrom", std::string(reinterpret_cast<const char*>(data), size));
  put(backup + "/2024-01-01 00-00-00/Disk Y -- b/TypeFull", "");
  put(top + "/outside/keep", "k");
  strxfuzz::tolerate([&] {
    strx::CImageBackupInfo info(basq::CFileSystem::getDefault().get(), fileURI(backup), true);
    for (const auto& r : info.getRevisionInfos()) r->getVolumeInfos();
  });
  // Only the one legitimate source may have received the files.
  if (!fs::exists(top + "/outside/keep") || fs::exists(top + "/outside/disk.vmdk") ||
      fs::exists(backup + "/2024-01-01 00-00-00/Disk Y -- b/disk.vmdk") || fs::exists(backup + "/disk.vmdk") ||
      fs::exists(backup + "/2024-01-01 00-00-00/disk.vmdk"))
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned which = strxfuzz::selector(data, size) % 3;
  const basq::String text = basq::String::fromUTF8(std::string_view(reinterpret_cast<const char*>(data), size));
  if (which == 0) {
    basq::String name, id;
    if (strx::CImageBackupRevisionVolumeInfo::tryParseFolderName(text, name, id)) {
      // What parses is written back to a name that parses to the same ID.
      strxfuzz::tolerate([&] {
        basq::String name2, id2;
        if (!strx::CImageBackupRevisionVolumeInfo::tryParseFolderName(
                strx::CImageBackupRevisionVolumeInfo::makeFolderNameForCreation(name, id), name2, id2) ||
            id2 != id)
          __builtin_trap();
      });
    }
  } else if (which == 1) {
    strxfuzz::tolerate([&] { strx::CImageBackupRevisionInfo::parseRevisionFolderName(text); });
  } else {
    marker(data, size);
  }
  return 0;
}

extern "C" void StrxFuzzSeeds(strxfuzz::SeedPut put) {
  const std::string folder =
      strx::CImageBackupRevisionVolumeInfo::makeFolderNameForCreation(u"C", u"\\\\?\\Volume{1b2c}\\").toUTF8();
  strxfuzz::putSeed(put, "ours-volume-folder", 0, folder.data(), folder.size());
  const std::string meta = strx::CImageBackupRevisionVolumeInfo::makeFolderNameForCreation(u"Internal0", u"dm:0-800-s#!")
                               .toUTF8();
  strxfuzz::putSeed(put, "ours-meta-folder", 0, meta.data(), meta.size());
  const std::string revision = "2024-03-05 21-07-09";
  strxfuzz::putSeed(put, "ours-revision-folder", 1, revision.data(), revision.size());
  const std::string good = "../../2024-01-01%2000-00-00/Disk%20X%20--%20a";
  strxfuzz::putSeed(put, "ours-marker", 2, good.data(), good.size());
  const std::string other = "../../2024-01-01%2000-00-00/Disk%20Y%20--%20b";
  strxfuzz::putSeed(put, "ours-marker-other-volume", 2, other.data(), other.size());
}
