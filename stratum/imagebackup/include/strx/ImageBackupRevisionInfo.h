#pragma once
// One revision folder of an image backup folder and the volume folders in
// it, and the names of everything there.
//
// The tree is its own catalogue: a revision folder is named after the
// run's start time in local time ("2024-03-05 21-07-09"), holds "Finished"
// once finalised, "StorageSystemInfo.xml", and one volume folder per source
// object, "Disk " + name + " -- " + escaped ID, holding exactly one of
// "TypeFull" and "TypeReverseIncremental", and "Complete", "AutoAdded" and
// "MoveInProgressFrom" as markers whose presence is the state. The tree may
// have been written by another machine or left half moved by a crash, so
// every reader here takes nothing in it on trust.
//
// Loading a revision undoes an interrupted item-by-item move of a volume
// folder ("MoveInProgressFrom" left behind), so that readers see the state
// before the move or after it, never between.

#include <atomic>
#include <cstdint>

#include "basq/Array.h"
#include "basq/FileSystem.h"
#include "basq/String.h"
#include "basq/Thread.h"
#include "basq/Time.h"
#include "basq/URI.h"
#include "strx/EngineEnums.h"
#include "strx/StorageSystemInfo.h"

namespace strx {

class CImageBackupRevisionVolumeInfo : public basq::CBase {
 public:
  CImageBackupRevisionVolumeInfo(const basq::CURI& folder, const basq::String& volumeID, VolumeBackupType type,
                                 bool complete, bool autoAdded);

  // Reads the folder: its name, its type file, "Complete" and "AutoAdded".
  static basq::P<CImageBackupRevisionVolumeInfo> fromFolder(basq::IFileSystem* fs, const basq::CURI& folder);
  // Exactly one type file must be there; both, neither, or no folder throw.
  static VolumeBackupType getBackupTypeFromFolder(basq::IFileSystem* fs, const basq::CURI& folder);

  const basq::CURI& getVolumeBackupFolderURI() const { return m_folder; }
  const basq::String& getVolumeID() const { return m_volumeID; }
  VolumeBackupType getBackupType() const { return m_type; }
  bool isComplete() const { return m_complete; }
  // Disk-metadata objects count as auto-added whether or not the file is there.
  bool getAutoAdded() const { return m_autoAdded; }
  bool isDiskMetaVolume() const;
  bool isNonIDVolume() const;

  static basq::String getFolderNamePrefix() { return u"Disk "; }
  static basq::String getFolderNameSuffixSeparator() { return u" -- "; }
  static basq::String getBackupTypeFullFileName() { return u"TypeFull"; }
  static basq::String getBackupTypeReverseIncrementalFileName() { return u"TypeReverseIncremental"; }
  static basq::String getStateCompleteFileName() { return u"Complete"; }
  static basq::String getAutoAddedFileName() { return u"AutoAdded"; }
  static basq::String getMoveInProgressFromFileName() { return u"MoveInProgressFrom"; }
  static basq::String getGrainHashFileName() { return u"GrainHashes"; }
  // Holds, as decimal text, how many sectors of the volume its backup could
  // not read and stored as zeros; none when it read them all.
  static basq::String getUnreadableSectorsFileName() { return u"UnreadableSectors"; }
  // What that file says of the volume folder: 0 without it (a backup that
  // read every sector, or one of an earlier version, which did not say).
  static int64_t readUnreadableSectorCount(basq::IFileSystem* fs, const basq::CURI& volumeFolder);
  static void writeUnreadableSectorCount(basq::IFileSystem* fs, const basq::CURI& volumeFolder, int64_t sectors);
  // "disk.vmdk" (3) and "disk.vdke" (6); other formats have none.
  static basq::String getDiskFileName(BackupFormat format);

  // Throws CError when the result would keep a character unsafe in a path
  // component.
  static basq::String makeFolderNameForCreation(const basq::String& volumeName, const basq::String& volumeID);
  // Never throws; false (both outputs empty) for a name that does not parse.
  static bool tryParseFolderName(const basq::String& folderName, basq::String& volumeName, basq::String& volumeID);
  // Empty when the name does not parse.
  static basq::String tryGetVolumeIDFromFolderName(const basq::String& folderName);

 private:
  basq::CURI m_folder;
  basq::String m_volumeID;
  VolumeBackupType m_type;
  bool m_complete, m_autoAdded;
};

// Not synchronised: deferred loading and loadVolumeInfos must not run for
// one object on two threads at once. Copies share the volume infos.
class CImageBackupRevisionInfo : public basq::CBase {
 public:
  CImageBackupRevisionInfo(const basq::CURI& folder, basq::CTime startTime, bool finished);
  CImageBackupRevisionInfo(const CImageBackupRevisionInfo&) = default;
  CImageBackupRevisionInfo& operator=(const CImageBackupRevisionInfo&) = default;

  // noTimeFromName for "base"; deferred: nothing is read until first asked.
  static constexpr bool kWithVolumeInfos = true;
  static constexpr bool kTimeFromName = false, kNoTimeFromName = true;
  static constexpr bool kReadNow = false, kDeferred = true;
  static basq::P<CImageBackupRevisionInfo> fromFolder(basq::IFileSystem* fs, const basq::CURI& folder,
                                                      bool loadVolumeInfos, bool noTimeFromName, bool deferred);

  const basq::CURI& getFolderURI() const { return m_folder; }
  basq::CTime getStartTime() const { return m_startTime; }
  // These complete a deferred loading first; its errors, the intermediate
  // state among them, come out here.
  bool isFinished();
  basq::TArray<basq::P<CImageBackupRevisionVolumeInfo>>& getVolumeInfos();
  const basq::TArray<basq::P<CImageBackupRevisionVolumeInfo>>& getVolumeInfos() const;
  // The first volume info of the ID (exact comparison), or null.
  basq::P<CImageBackupRevisionVolumeInfo> findVolumeInfo(const basq::String& volumeID);
  // The same, but a missing one throws.
  basq::P<CImageBackupRevisionVolumeInfo> getVolumeInfo(const basq::String& volumeID);
  bool containsAnyNonAutoAddedVolumes();

  basq::P<CStorageSystemInfo> loadStorageSystemInfo(basq::IFileSystem* fs) const;
  // Rebuilds the volume list, undoing interrupted moves first.
  void loadVolumeInfos(basq::IFileSystem* fs);

  static basq::CURI getFinishedFileURI(const basq::CURI& revisionFolder);
  static basq::CURI getStorageSystemInfoFileURI(const basq::CURI& revisionFolder);
  // The instant at which local wall-clock time showed the name's time.
  static basq::CTime parseRevisionFolderName(const basq::String& name);
  static basq::CURI makeVolumeFolderURIForCreation(const basq::CURI& revisionFolder, const basq::String& volumeName,
                                                   const basq::String& volumeID);
  // Removes the revision's temporary folders that are to take the name of
  // its volume folder volumeFolderName: left by an add that ended before it
  // moved anything, they would be put into place once that folder is gone.
  static void deleteLeftPendingFolders(basq::IFileSystem* fs, const basq::CURI& revisionFolder,
                                       const basq::String& volumeFolderName);
  // Removes the revision's temporary folders that name no folder to take:
  // a run killed before it marked one made it, and no later run reads it.
  // Only while no run writes the backup (its collection does).
  static void deleteAbandonedTempFolders(basq::IFileSystem* fs, const basq::CURI& revisionFolder);

  // How long a reader waits for a move marker to vanish before taking the
  // move for interrupted: this many steps of the step length, each a sleep
  // of basq::CThread (so a replaced clock runs them). Tests shorten them.
  static void setMoveMarkerWait(int steps, int64_t stepMillis);
  static int getMoveMarkerWaitSteps() { return s_moveWaitSteps.load(); }
  static int64_t getMoveMarkerWaitStepMillis() { return s_moveWaitStepMillis.load(); }

  class CCheckMoveInProgressThread : public basq::CThread {
   public:
    CCheckMoveInProgressThread(basq::IFileSystem* fs /* kept */, const basq::CURI& volumeFolder);
    ~CCheckMoveInProgressThread() override;
    // Read after join: the marker stayed through the wait, and a marker was found.
    bool isStillPresent() const { return m_stillPresent; }
    bool wasFound() const { return m_found; }
    const basq::CURI& getVolumeFolder() const { return m_volumeFolder; }

   protected:
    void runImpl() override;

   private:
    basq::P<basq::IFileSystem> m_fs;
    basq::CURI m_volumeFolder;
    bool m_stillPresent = false;
    bool m_found = false;
  };

  class CParseVolumeThread : public basq::CThread {
   public:
    CParseVolumeThread(basq::IFileSystem* fs /* kept */, const basq::CURI& volumeFolder);
    ~CParseVolumeThread() override;
    basq::P<CImageBackupRevisionVolumeInfo> getResult() const { return m_result; }

   protected:
    void runImpl() override;

   private:
    basq::P<basq::IFileSystem> m_fs;
    basq::CURI m_volumeFolder;
    basq::P<CImageBackupRevisionVolumeInfo> m_result;
  };

 protected:
  void initFromFolder(basq::IFileSystem* fs, bool loadVolumeInfos, bool deferred);
  void handleOnDemandInit();
  // Moves the destination's items back to the marker's source and removes
  // the marker and the destination. Throws CError for a marker that names
  // anything but a same-ID volume folder of another revision of this
  // backup folder; nothing is moved then.
  static void undoVolumeFolderMoveInProgress(basq::IFileSystem* fs, const basq::CURI& volumeFolder,
                                             const basq::CURI& marker);

 private:
  basq::CURI m_folder;
  basq::CTime m_startTime;
  bool m_finished;
  basq::TArray<basq::P<CImageBackupRevisionVolumeInfo>> m_volumeInfos;
  basq::P<basq::IFileSystem> m_deferredFS;  // set while loading is deferred
  bool m_deferredLoadVolumeInfos = false;

  static std::atomic<int> s_moveWaitSteps;
  static std::atomic<int64_t> s_moveWaitStepMillis;
};

}  // namespace strx
