// What a volume backup reads back from its folder: the hash-file backup
// state ("state"), the grain hash file "GrainHashes" read to its end, and a
// hash reader's stored state record (reopened over the input itself as its
// hash file).

#include <cstring>
#include <fstream>

#include "../FuzzSupport.h"
#include "basq/LocalFileSystem.h"
#include "strx/VolumeBackupState.h"
#include "strx/VolumeGrainHashes.h"

namespace {
// Targets and seeds both build their URIs here, so a path is read as UTF-8 and by Unix rules in
// either case.
basq::CURI uriOf(const std::string& path) {
  return basq::CURI(basq::TPathImpl<basq::CUnixPathTraits>(basq::String::fromUTF8(path), true), true);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned which = strxfuzz::selector(data, size);
  basq::P<basq::CFileSystem> fs = basq::CFileSystem::getDefault();
  // The remainder picks the reader, and the seeds below carry selectors 0, 1 and 2 to match.
  if (which % 3 == 0) {
    // The file name is fixed: the state object is given only the folder and finds "state" in it by
    // itself.
    strxfuzz::writeInput("state", data, size);
    strxfuzz::tolerate([&] {
      strx::CVolumeBackupState state(fs.get(), uriOf(strxfuzz::privateFolder()));
      // The grain asked for comes from the loaded state, so the input also chooses the lookup.
      state.isGrainDirty(state.getResumePosition());
    });
  } else if (which % 3 == 1) {
    const std::string path = strxfuzz::writeInput("GrainHashes", data, size);
    strxfuzz::tolerate([&] {
      strx::CVolumeGrainHashReader_SingleFile reader(fs.get(), uriOf(path), 16);
      basq::TBuffer<unsigned char> hash;
      // Bounds the loop even if the reader keeps reporting more hashes. A count of 3 allows 4
      // attempts, one past the end.
      int64_t n = 0;
      while (reader.mightHaveMoreHashes() && n++ <= reader.getHashCount()) reader.tryReadHash(hash);
    });
  } else {
    // The same bytes serve twice, as the hash file on disk and as the state record that loadState
    // parses.
    const std::string path = strxfuzz::writeInput("GrainHashes", data, size);
    strxfuzz::tolerate([&] {
      basq::P<basq::CBufferStream> in = strxfuzz::streamOf(data, size);
      basq::CDataInStream stream(in.get());
      strx::CVolumeGrainHashReader_SingleFile reader(fs.get(), uriOf(path),
                                                     strx::CVolumeGrainHashReader_SingleFile::loadState(stream));
      basq::TBuffer<unsigned char> hash;
      // A fixed number of reads, so no count in the record can lengthen the run.
      for (int i = 0; i < 4; ++i) reader.tryReadHash(hash);
    });
  }
  return 0;
}

extern "C" void StrxFuzzSeeds(strxfuzz::SeedPut put) {
  basq::P<basq::CFileSystem> fs = basq::CFileSystem::getDefault();
  const std::string folder = strxfuzz::privateFolder();
  {
    strx::CVolumeBackupState state(fs.get(), uriOf(folder));
    state.setResumePosition(1048576);
    state.setNeedAnotherPass(true);
    state.setShadowCopyID(u"{3f2a}");
    // Two ranges with a gap between them, so the stored state holds more than one.
    state.markGrainRangeDirty(4, 9);
    state.markGrainRangeDirty(20, 21);
    state.store();
  }
  std::ifstream in(folder + "/state", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  strxfuzz::putSeed(put, "ours-state", 0, bytes.data(), bytes.size());
  std::string hashes;
  // Every third hash is all zero bytes, the others repeat their index: hash 1 is sixteen bytes of
  // 1, hash 3 sixteen zeros.
  for (int i = 0; i < 40; ++i) hashes += std::string(16, char(i % 3 == 0 ? 0 : i));
  // Seven bytes more make 647, so the file ends inside a hash.
  hashes += "partial";
  strxfuzz::putSeed(put, "ours-grain-hashes", 1, hashes.data(), hashes.size());
  basq::P<basq::CBufferStream> out = new basq::CBufferStream;
  {
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // reader opens it.
    std::ofstream(folder + "/GrainHashes", std::ios::binary) << hashes;
    strx::CVolumeGrainHashReader_SingleFile reader(fs.get(), uriOf(folder + "/GrainHashes"), 16);
    basq::TBuffer<unsigned char> hash;
    // Read a little first, so the stored record describes a reader partway through the file.
    for (int i = 0; i < 3; ++i) reader.tryReadHash(hash);
    basq::CDataOutStream data(out.get());
    reader.storeState(data);
  }
  const auto& record = out->getBuffer();
  strxfuzz::putSeed(put, "ours-reader-state", 2, record.getData(), record.getUsed());
}
