// The journals of the older state files ("backupRunManagerState",
// "nodeIDs") as a plan's folder holds them; the first byte picks which.

#include "../FuzzSupport.h"
#include "basq/FileStream.h"
#include "basq/Files.h"
#include "basq/Path.h"
#include "strx/LegacyStateFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned which = strxfuzz::selector(data, size);
  const strx::CWindowsFilePath path = basq::fromHostPath(strxfuzz::writeInput("journal", data, size));
  strxfuzz::tolerate([&] {
    if (which % 2 == 0)
      strx::CLegacyBackupRunManager(path, false);
    else
      strx::CLegacyNodeIDManager(nullptr, nullptr, nullptr, path);
  });
  return 0;
}

// Journals our writers write: a few chunks of records.
extern "C" void StrxFuzzSeeds(strxfuzz::SeedPut put) {
  const strx::CWindowsFilePath runPath = basq::fromHostPath(strxfuzz::privateFolder() + "/run-seed");
  {
    strx::CLegacyBackupRunManager run(runPath, true);
    run.onNodeSuccessfullyBackedUp(3);
    run.onNodeSuccessfullyBackedUp(-1);
    run.commitUnsavedData();
    run.onNodeSuccessfullyBackedUp(8);
    run.commitUnsavedData();
  }
  basq::TBuffer<unsigned char> bytes;
  basq::readFileIntoBuffer(runPath, bytes);
  strxfuzz::putSeed(put, "ours-run-manager", 0, bytes.getData(), bytes.getUsed());

  const strx::CWindowsFilePath nodePath = basq::fromHostPath(strxfuzz::privateFolder() + "/node-seed");
  basq::deleteFile(nodePath, true);
  {
    strx::CLegacyNodeIDManager nodes(nullptr, nullptr, nullptr, nodePath);
    int64_t linked = 0;
    // Two files of their own: no other path is looked at.
    nodes.assignBackupNodeID(3, 77, strx::CBackupPath(u"C:\\a"), 10, linked, false);
    nodes.assignBackupNodeID(3, 78, strx::CBackupPath(u"C:\\b"), 11, linked, false);
    nodes.commitUnsavedData();
    nodes.commitUnsavedData();
  }
  basq::readFileIntoBuffer(nodePath, bytes);
  strxfuzz::putSeed(put, "ours-node-ids", 1, bytes.getData(), bytes.getUsed());
}
