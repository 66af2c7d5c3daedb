// One image backup pass of one volume of the machine root, for the image
// benchmark (image_bench.py): a new full VMDK disk in a fresh backup folder,
// the volume's passes run until none is needed. Prints one line:
// "ok BYTES_PROCESSED FREE_BYTES DISK_BYTES".
//
//   strx_image_pass VOLUME_ID BACKUP_FOLDER LEVEL THREADS
// LEVEL 0 writes an uncompressed disk; otherwise the grains are compressed
// at that level. THREADS threads hash, and as many compress, each block.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "basq/Error.h"
#include "basq/LocalFileSystem.h"
#include "diskform/VMDKDisk.h"
#include "strx/ImageBackupRevisionInfo.h"
#include "strx/ImageBackupSourceVolume.h"
#include "strx/StorageSystem.h"
#include "strx/VolumeBackuper.h"

using basq::CURI;
using basq::P;
using basq::String;
namespace fs = std::filesystem;

namespace {
CURI fileURI(const std::string& hostPath) {
  return CURI(String::fromUTF8("C:" + hostPath));
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: strx_image_pass VOLUME_ID BACKUP_FOLDER LEVEL THREADS\n");
    return 2;
  }
  try {
    const basq::CVolumePointer volume(basq::CVolumeID::fromString(String::fromUTF8(argv[1])));
    const std::string backup = fs::absolute(argv[2]).string();
    const int level = std::atoi(argv[3]);
    strx::CVolumeBackuperTuning tuning;
    tuning.compressionLevel = level > 0 ? level : 1;
    tuning.preparerThreads = tuning.analyzerThreads = std::atoi(argv[4]);
    P<basq::CFileSystem> local = basq::CFileSystem::getDefault();
    P<strx::CStorageSystem> storage = new strx::CStorageSystem();
    P<strx::CImageBackupSourceVolume> source =
        new strx::CImageBackupSourceVolume(volume, false, volume, String(u"{bench}"), storage.get());
    const std::string folder =
        backup + "/r1/" +
        strx::CImageBackupRevisionVolumeInfo::makeFolderNameForCreation(u"B", source->getID()).toUTF8();
    fs::create_directories(folder);
    std::ofstream(folder + "/TypeFull").close();
    diskform::CVMDKDisk::create(
        local.get(), fileURI(folder + "/disk.vmdk"),
        {.minSizeBytes = source->getVolumeSize(), .compressed = level > 0, .containingFolder = fileURI(backup)});
    P<strx::CImageBackupRevisionInfo> revision =
        strx::CImageBackupRevisionInfo::fromFolder(local.get(), fileURI(backup + "/r1"), true, true, false);
    int64_t processed = 0, freeBytes = 0;
    for (bool again = true; again;) {
      P<strx::CVolumeBackuper> b = new strx::CVolumeBackuper(strx::backupFormatImage, source, local.get(), revision,
                                                             nullptr, String(), nullptr, -1, -1, nullptr, tuning);
      b->start();
      while (!b->waitFinished(1000)) {
      }
      processed = b->getBytesProcessed(&freeBytes);
      b->stop();
      again = b->getNeedAnotherPass();
    }
    int64_t diskBytes = 0;
    for (const auto& e : fs::directory_iterator(folder))
      if (e.path().extension() == ".vmdk") diskBytes += int64_t(e.file_size());
    std::printf("ok %lld %lld %lld\n", (long long)processed, (long long)freeBytes, (long long)diskBytes);
    return 0;
  } catch (const basq::CError& e) {
    std::fprintf(stderr, "strx_image_pass: %s\n", e.toString().toUTF8().c_str());
    return 1;
  }
}
