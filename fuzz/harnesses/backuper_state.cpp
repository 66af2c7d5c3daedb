// The backuper's stored state ("backuperState" of a plan's state database),
// resumed over an empty source tree, a state database and a storage of this
// process.

#include <filesystem>
#include <fstream>

#include "../FuzzSupport.h"
#include "basq/LocalFileSystem.h"
#include "basq/SystemPaths.h"
#include "strx/BackupFileSystem.h"
#include "strx/Backuper.h"
#include "strx/FileSet.h"
#include "strxtest/MemoryStorage.h"

namespace {

struct World {
  basq::P<strx::CBackupStateDB> db{
      new strx::CBackupStateDB(basq::String::fromUTF8(strxfuzz::privateFolder() + "/stateDB"), 1 << 20, 1000)};
  basq::P<strx::IBackupFileSystem> fs{
      new strx::CBackupFileSystem(basq::P<basq::IFileSystem>(new basq::CFileSystem()).get(), nullptr)};
  basq::P<strx::CBackupParams> params{new strx::CBackupParams()};
  basq::P<strxtest::CMemoryBackupStorage> storage{new strxtest::CMemoryBackupStorage()};
  basq::P<strx::CVolumeIDManager> volumes{new strx::CVolumeIDManager(fs.get())};
  basq::P<strx::CNodeIDManager> nodes{new strx::CNodeIDManager(db.get(), fs.get(), volumes.get(),
                                                               basq::fromHostPath(strxfuzz::privateFolder() + "/n"))};
  strx::CBackuper::WindowsPath runManager = basq::fromHostPath(strxfuzz::privateFolder() + "/backupRunManagerState");

  World() { params->setEncryptPassword(basq::TCryptBuffer<char>::fromString("pw")); }
  basq::P<strx::CBackuper> resume(basq::CDataInStream& in) {
    return new strx::CBackuper(fs.get(), params.get(), storage.get(), db.get(), volumes.get(), nodes.get(), runManager,
                               nullptr, nullptr, in, nullptr);
  }
};

World& world() {
  static World w;
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  basq::P<basq::CBufferStream> stream = strxfuzz::streamOf(data, size);
  basq::CDataInStream in(stream.get());
  strxfuzz::tolerate([&] { world().resume(in); });
  return 0;
}

// A new backuper's state and the states after each of its steps, over a
// small tree on drive C: of this process's machine, so that the later ones
// hold a folder backup manager's state.
extern "C" void StrxFuzzSeeds(strxfuzz::SeedPut put) {
  const std::filesystem::path c = strxfuzz::privateFolder() + "/c";
  std::filesystem::create_directories(c / "data" / "a");
  std::filesystem::create_directories(c / "data" / "b");
  std::ofstream(c / "data" / "a" / "x.txt") << "x";
  std::ofstream(c / "data" / "b" / "y.txt") << std::string(70000, 'y');
  const std::string machine = std::getenv("WINSIM_ROOT");
  std::ofstream(machine + "/drives.ini") << "[drives]\nC=" << c.string() << "\n";
  std::ofstream(machine + "/folders.ini");
  basq::CCachedEnvVars::clear();
  World& w = world();
  std::vector<basq::P<strx::IFileSet>> list{
      basq::P<strx::IFileSet>(new strx::CFileSet(strx::CBackupPathSet(u"C:\\data"), u"*", strx::CFileSet::Recursive,
                                                 strx::CFileSet::FoldersTransparent, strx::CFileSet::CaseInsensitive))};
  basq::P<basq::ITEnum<basq::P<strx::IFileSet>>> sets(new basq::TEnum<basq::P<strx::IFileSet>>(std::move(list)));
  basq::P<strx::CBackuper> b(new strx::CBackuper(sets.get(), w.fs.get(), w.params.get(), w.storage.get(), w.db.get(),
                                                 w.volumes.get(), w.nodes.get(), w.runManager, nullptr, nullptr,
                                                 nullptr, basq::CTimeSpan::fromSeconds(60), true, true));
  int last = -1;
  // Up to the maintenance, which the memory storage does not keep.
  for (int step = 0; step < 5000 && b->getStateInt() != strx::CBackuper::PostBackupMaintenance; ++step) {
    basq::CBufferStream out;
    basq::CDataOutStream data(out);
    b->storeState(data);
    // One seed per state of the backuper.
    if (b->getStateInt() != last)
      put(("ours-state-" + std::to_string(b->getStateInt())).c_str(), out.getBuffer().getData(),
          out.getBuffer().getUsed());
    last = b->getStateInt();
    b->work();
  }
}
