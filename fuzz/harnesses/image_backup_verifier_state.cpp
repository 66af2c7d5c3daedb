// The image backup verifier's stored state (kept in a revision folder
// between runs), loaded into a verifier of a small backup folder of two
// revisions, which then works on from wherever the state points it.

#include <fstream>

#include "../FuzzSupport.h"
#include "basq/LocalFileSystem.h"
#include "diskform/VMDKDisk.h"
#include "strx/ImageBackupRevisionInfo.h"
#include "strx/ImageBackupVerifier.h"

namespace {

basq::CURI uriOf(const std::string& path) {
  return basq::CURI(basq::TPathImpl<basq::CUnixPathTraits>(basq::String::fromUTF8(path), true), true);
}

// A folder of two revisions of one volume: the newer holds the full disk
// with a few grain hashes, the older a child of it.
const basq::CURI& backupFolder() {
  // Built on the first call and then kept, so the seeds and every input in a process share one
  // folder.
  static const basq::CURI folder = [] {
    basq::P<basq::CFileSystem> fs = basq::CFileSystem::getDefault();
    const std::string root = strxfuzz::privateFolder() + "/backup";
    const basq::CURI backup = uriOf(root);
    // Both revisions use the same folder name, which makes them revisions of one volume.
    const basq::String name = strx::CImageBackupRevisionVolumeInfo::makeFolderNameForCreation(u"V", u"{volume}");
    const basq::CURI older = backup << "2026-01-01 10-00-00" << name, newer = backup << "2026-01-02 10-00-00" << name;
    // 511 is octal 0777.
    fs->ensureFolderExists(older, 511);
    fs->ensureFolderExists(newer, 511);
    // Declared outside the block because the child disk below must name its parent's content ID;
    // the block itself lets go of the parent disk before the child is created.
    uint32_t contentID = 0;
    {
      basq::P<diskform::CVMDKDisk> d =
          diskform::CVMDKDisk::create(fs, newer << "disk.vmdk", {.minSizeBytes = 8 << 20, .containingFolder = backup});
      std::string grain(65536, 'g');
      d->write(grain.data(), int32_t(grain.size()));
      contentID = d->getDescriptor()->getContentID();
    }
    {
      basq::P<diskform::CVMDKDisk> d =
          diskform::CVMDKDisk::create(fs, older << "disk.vmdk",
                                      {.minSizeBytes = 8 << 20,
                                       .parentRelPath = u"../../2026-01-02 10-00-00/" + name + u"/disk.vmdk",
                                       .parentContentID = contentID,
                                       .containingFolder = backup});
      // Gives the child the same content ID as its parent; storeDescriptor then writes the changed
      // descriptor.
      d->getDescriptor()->setContentID(contentID);
      d->storeDescriptor();
    }
    // Finished goes into the revision folder, one level up, and Complete into the volume folder.
    for (const basq::CURI& f : {older, newer}) {
      fs->ensureFileExists(f.getParent() << "Finished");
      fs->ensureFileExists(f << "Complete");
    }
    fs->ensureFileExists(newer << "TypeFull");
    fs->ensureFileExists(older << "TypeReverseIncremental");
    // The stream is a temporary, so the file is closed by the end of this statement, before the
    // folder is handed out.
    std::ofstream(root + "/2026-01-02 10-00-00/" + name.toUTF8() + "/GrainHashes", std::ios::binary)
        << std::string(64, '\x11');
    return backup;
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  basq::P<basq::CFileSystem> fs = basq::CFileSystem::getDefault();
  strxfuzz::tolerate([&] {
    // A new verifier for each input, so no progress carries over from the input before. If
    // loadState throws, the work loop is skipped.
    basq::P<strx::CImageBackupVerifier> v =
        new strx::CImageBackupVerifier(fs, backupFolder(), strx::backupFormatImage, basq::String());
    basq::P<basq::CBufferStream> in = strxfuzz::streamOf(data, size);
    basq::CDataInStream stream(in.get());
    v->loadState(stream);
    // The bound keeps an input finite even if its state never lets the verifier finish. The status
    // is asked for after each step, so that it is also computed in the states in between.
    for (int i = 0; i < 300 && !v->isFinished(); ++i) {
      v->work();
      v->getStatus();
    }
  });
  return 0;
}

extern "C" void StrxFuzzSeeds(strxfuzz::SeedPut put) {
  basq::P<basq::CFileSystem> fs = basq::CFileSystem::getDefault();
  basq::P<strx::CImageBackupVerifier> v =
      new strx::CImageBackupVerifier(fs, backupFolder(), strx::backupFormatImage, basq::String());
  int calls = 0;
  // The stops are totals, not step counts: calls is never reset, so going from 3 to 5 does two
  // more steps, and the list has to ascend. Once the verifier finishes, say after 20 calls, every
  // later stop stores under the same name, ours-after-20.
  for (int stop : {0, 3, 5, 6, 7, 40, 140, 200, 300}) {
    while (calls < stop && !v->isFinished()) {
      v->work();
      ++calls;
    }
    basq::P<basq::CBufferStream> out = new basq::CBufferStream;
    {
      // The inner block ends the data stream before the buffer is read.
      basq::CDataOutStream data(out.get());
      v->storeState(data);
    }
    const auto& bytes = out->getBuffer();
    const std::string name = "ours-after-" + std::to_string(calls);
    put(name.c_str(), bytes.getData(), bytes.getUsed());
  }
}
