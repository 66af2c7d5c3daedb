#pragma once
// Changes the tree of one image backup folder: the revision folder of a new
// run, the volume folder of a source volume in a revision (a new full disk,
// the previous full disk moved on, or the previous full disk turned into
// a reverse incremental chain: planVolumeRevision decides from the volume's
// chain, then one of three actions carries it out), and the finishing of a
// revision. It holds
// no state: everything lives in folders and marker files, and each step
// leaves a tree that a reader can load.
//
// A temporary folder that is to take another folder's place holds the
// marker "PendingName" with that folder's name; loading the revision puts
// such a folder into place when a crash came between the two renames.

#include <cstdint>
#include <functional>
#include <vector>

#include "basq/Array.h"
#include "basq/FileSystem.h"
#include "basq/URI.h"
#include "strx/EngineEnums.h"
#include "strx/ImageBackupRevisionInfo.h"
#include "strx/RunOptions.h"
#include "strx/VolumeInterfaces.h"
#include "strx/VolumeRevisionPlanner.h"

namespace diskform {
class CVMDKDisk;
}

namespace strx {

class CImageBackupManager : public basq::CBase {
 public:
  // hooks: the run's test hooks, told each step of the adds and moves
  // ("rev.tmpDone", "rev.fullMoved", "rev.tempMoved", "rev.completeDeleted",
  // "full.created", "full.moved", "move.done", "bit.itemMoved"); may be null.
  CImageBackupManager(basq::IFileSystem* fileSystem, const basq::CURI& backupFolder, BackupFormat format,
                      const basq::String& password, basq::P<IRunHooks> hooks = nullptr);
  CImageBackupManager(const CImageBackupManager&) = default;
  CImageBackupManager& operator=(const CImageBackupManager&) = default;

  basq::CURI createNewRevision();
  basq::CURI addVolumeToRevision(const basq::CURI& revisionFolder, IImageBackupSourceVolume* volume,
                                 int32_t maxReverseIncrementalBackupsBeforeMostRecentFull, bool compressNewFull);
  void finalizeRevision(const basq::CURI& revisionFolder,
                        const basq::TArray<basq::P<IImageBackupSourceVolume>>& backedUpVolumes);

  static basq::CURI getSpecialBaseFolderForGristVolume(basq::IFileSystem* fileSystem, const basq::CURI& backupFolder,
                                                       IImageBackupSourceVolume* volume, bool* exists = nullptr);

  // The name a new revision gets at `now`: never at or before the newest
  // revision's start (after a clock change the local name could sort
  // before it), so one second after that then.
  static basq::String makeRevisionFolderName(basq::CTime now, const CImageBackupRevisionInfo* newest);

  // The marker of a temporary folder that is to take another's name.
  static basq::String getPendingNameFileName() { return u"PendingName"; }

 protected:
  basq::CURI addVolumeToRevision_VMDK_VDKE(const basq::CURI& revisionFolder, IImageBackupSourceVolume* volume,
                                           int32_t maxReverseIncrementals, bool compressNewFull);
  basq::CURI addVolumeToRevision_Grist(const basq::CURI& revisionFolder, IImageBackupSourceVolume* volume,
                                       int32_t maxReverseIncrementals, bool compressNewFull);
  void moveVolumeRevisionFolderWithFallback(const basq::CURI& source, const basq::CURI& destination);
  void moveVolumeRevisionFolderBitByBit(const basq::CURI& source, const basq::CURI& destination);
  void updateNewDiskDescriptor(diskform::CVMDKDisk* disk, IImageBackupSourceVolume* volume);
  static basq::String getParentDiskRelPath(const basq::CURI& childDisk, const basq::CURI& parentDisk);

 private:
  using VolumeInfos = std::vector<basq::P<CImageBackupRevisionVolumeInfo>>;

  // The volume's chain for the planner; infos gets the volume infos of its
  // links, in the same order, and must outlive the planning.
  CVolumeChain readVolumeChain(IImageBackupSourceVolume* volume, int32_t maxReverseIncrementals, VolumeInfos& infos);
  // The three ways a plan is carried out. The move checks that the
  // dependent disk (the second latest, null: none to update) names the
  // latest as its parent; false, with nothing moved, when it does not.
  bool moveLatestToRevision(const basq::String& id, const CImageBackupRevisionVolumeInfo& latest,
                            CImageBackupRevisionVolumeInfo* dependent, const basq::CURI& newFolder);
  void addReverseIncremental(IImageBackupSourceVolume* volume, const CImageBackupRevisionVolumeInfo& latest,
                             const basq::CURI& newFolder);
  void addNewFull(const basq::CURI& revisionFolder, IImageBackupSourceVolume* volume, bool compressed,
                  const CImageBackupRevisionVolumeInfo* latest, const basq::CURI& newFolder);
  // The child of fullDisk at childDisk, its parent named where the full
  // disk moves to, both with the full disk's content ID.
  void createChildDisk(IImageBackupSourceVolume* volume, const basq::CURI& fullDisk, const basq::CURI& childDisk,
                       const basq::CURI& fullDiskAfterMove);
  void writeReadme(const basq::CURI& folder);
  void step(const char* name) const;

  basq::P<basq::IFileSystem> m_fileSystem;
  basq::CURI m_backupFolder;
  BackupFormat m_format;
  basq::String m_password;
  basq::P<IRunHooks> m_hooks;
};

}  // namespace strx
