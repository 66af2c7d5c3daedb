#pragma once
// Persistent volume IDs. The file systems give a volume only a temporary
// ID that may change when it is attached again; the manager recognises a
// volume by its joints (the paths where it is attached into the tree of
// backup paths) and hands out a positive ID that stays with it across runs.
//
// Shared by every user of one backup run, from any thread: one re-entrant
// mutex guards all state, and is held across the file-system queries.

#include <cstdint>

#include "basq/HashMap.h"
#include "basq/List.h"
#include "basq/Mutex.h"
#include "basq/Stream.h"
#include "strx/BackupFileSystemInterfaces.h"

namespace strx {

class CVolumeIDManager : public basq::CBase {
 public:
  struct VolumeInfo {
    int64_t persistentVolumeID = -1;
    // In the order found.
    basq::TList<CBackupPath> joints;
  };

  explicit CVolumeIDManager(IBackupFileSystem* fileSystem);

  // queryFlag goes to the file system for path itself; ancestors and stored
  // joints are always asked with true.
  int64_t getPersistentVolumeID(int64_t temporaryVolumeID, const CBackupPath& path, bool queryFlag);
  // The highest ancestor of path (path included) on the same volume.
  CBackupPath getVolumeJointPath(const CBackupPath& path, bool queryFlag) const;
  // "C:\Data" is a prefix of "C:\Data\x" and of itself, not of "C:\Database".
  static bool isPathPrefix(const CBackupPath& prefix, const CBackupPath& path);
  // Rebuilds the temporary-ID map from the stored joints; a volume whose
  // joints disagree is dropped and its joints registered again.
  void checkVolumes();
  void clearInconsistency();
  bool hadInconsistency();
  int getKnownVolumeCount();
  basq::P<IBackupFileSystem> getFileSystem() const { return m_fileSystem; }
  // Only while no other thread uses the manager.
  void resetState(int64_t nextPersistentID);

  void loadState(basq::CDataInStream& in);
  void storeState(basq::CDataOutStream& out) const;
  void loadStateFile(const basq::TPathImpl<basq::CWindowsPathTraits>& path);
  // Atomic: the new content replaces the file only once it is complete.
  void storeStateFile(const basq::TPathImpl<basq::CWindowsPathTraits>& path) const;

 protected:
  // Caller holds the mutex. -1 when no volume has exactly this joint.
  int64_t findVolumeByJoint(const CBackupPath& joint) const;

 private:
  int64_t getPersistentVolumeID(int64_t temporaryVolumeID, const CBackupPath& path, bool queryFlag,
                                bool afterRecheck);

  mutable basq::CMutex m_mutex;
  basq::P<IBackupFileSystem> m_fileSystem;
  basq::THashMap<int64_t, int64_t> m_temporaryToPersistent;
  basq::THashMap<int64_t, VolumeInfo> m_volumes;
  bool m_inconsistency = false;
  int64_t m_nextPersistentID = 1;
  bool m_checkPending = false;
};

}  // namespace strx
