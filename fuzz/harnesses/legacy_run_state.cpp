// The older run state files of a plan's folder: the history staging file
// ("historyDBStaging", committed into a state database) and the backup
// state file ("backupState"); the first byte picks which.

#include "../FuzzSupport.h"
#include "basq/FileStream.h"
#include "basq/Files.h"
#include "basq/Path.h"
#include "strx/BackupParams.h"
#include "strx/LegacyBackupHistoryStager.h"
#include "strx/LegacyBackupState.h"

namespace {

basq::P<reliq::IDigestType> blockType() { return strx::CBackupParams().getBlockDigestType(); }

// Built on first use and kept for the life of the process, so an input may meet a database that
// earlier inputs have changed.
basq::P<strx::CBackupStateDB> stateDB() {
  static basq::P<strx::CBackupStateDB> db(
      new strx::CBackupStateDB(basq::String::fromUTF8(strxfuzz::privateFolder() + "/stateDB"), 1 << 20, 1000));
  return db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned which = strxfuzz::selector(data, size);
  const basq::TPathImpl<basq::CWindowsPathTraits> path = basq::fromHostPath(strxfuzz::writeInput("state", data, size));
  strxfuzz::tolerate([&] {
    // Even selectors read the file as staged history, odd ones as a backup state; the seeds below
    // are put with 0 and 1 to match.
    if (which % 2 == 0) {
      basq::P<strx::CLegacyBackupHistoryStager> stager(
          new strx::CLegacyBackupHistoryStager(path, blockType().get(), false, 1 << 20));
      stager->commit(*stateDB());
    } else {
      strx::CLegacyBackupState state;
      state.load(path);
    }
  });
  return 0;
}

// Files our writers write: staged records of every kind, and a backup state.
extern "C" void StrxFuzzSeeds(strxfuzz::SeedPut put) {
  const basq::TPathImpl<basq::CWindowsPathTraits> path =
      basq::fromHostPath(strxfuzz::privateFolder() + "/staging-seed");
  {
    // The enclosing block drops the stager before its file is read back below, so nothing is still
    // held by it then.
    basq::P<strx::CLegacyBackupHistoryStager> stager(
        new strx::CLegacyBackupHistoryStager(path, blockType().get(), true, 1 << 20));
    strx::CFolderIndexMetaInfo info;
    info.setSize(12);
    stager->storeItemInfo(5, &info);
    basq::TArray<strx::CBackupStateDB::StreamInfo> infos;
    // The first entry keeps its defaults and only the second is filled in, so the seed has a bare
    // stream record next to a full one.
    infos.resize(2);
    infos[1].name = "winmeta";
    infos[1].containerID = "D-x";
    infos[1].fullDigest.setUsed(3);
    stager->storeStreamInfos(5, infos);
    strx::CDataItemBlockHashes hashes(blockType().get());
    // No length goes with this pointer, so the array must be at least as long as one digest of the
    // block type. The bytes after 1, 2, 3 are zero.
    unsigned char digest[64] = {1, 2, 3};
    hashes.addBlock(77, digest);
    stager->storeStreamBlockHashCache(infos[0].streamID, &hashes);
    // Null stands for a stream without hashes, and on the next line for an item without info, so
    // the seed holds these records too.
    stager->storeStreamBlockHashCache(infos[1].streamID, nullptr);
    stager->storeItemInfo(6, nullptr);
    stager->copyAllInfo(7, 5, basq::CTime::fromMicros(1), basq::CTime::fromMicros(2), true);
  }
  basq::TBuffer<unsigned char> bytes;
  basq::readFileIntoBuffer(path, bytes);
  strxfuzz::putSeed(put, "ours-staging", 0, bytes.getData(), bytes.getUsed());

  strx::CLegacyBackupState state;
  state.getVolumeRoots()->getFolders().add("WIN:C:\\Users");
  state.newBackuperStateOutStream()->out().writeUInt8(12).writeBool(true);
  state.store(path);
  // The staging seed has been handed over already, so its path and buffer can be used again here.
  basq::readFileIntoBuffer(path, bytes);
  strxfuzz::putSeed(put, "ours-backup-state", 1, bytes.getData(), bytes.getUsed());
}
