#pragma once
// Gives every backed-up file a node ID that all its hard-linked paths share,
// and keeps each path's node point. An older path of the same file identity
// is trusted only while the source file system still shows it leading to
// that file; points that no longer do are forgotten.

#include <cstdint>

#include "basq/Array.h"
#include "basq/Base.h"
#include "strx/BackupFileSystemInterfaces.h"
#include "strx/BackupStateDB.h"
#include "strx/LegacyStateFiles.h"
#include "strx/VolumeIDManager.h"

namespace strx {

class CNodeIDManager : public basq::CBase {
 public:
  // A legacy node ID journal at legacyStateFile, when one exists, is moved
  // into the database; the file stays.
  CNodeIDManager(CBackupStateDB* db, IBackupFileSystem* fileSystem, CVolumeIDManager* volumeIDManager,
                 const CWindowsFilePath& legacyStateFile);

  // hardLinkedPathID receives the path whose backup this item shares, or -1.
  // sharedBefore, when given, receives whether the path's point shared
  // another path's backup until this call: then what the database holds of
  // its streams is that path's data, stored under that path's name.
  // identityListed: the identity is the one a listing gave, unlooked at
  // since; where another path holds it, the path is looked at once before
  // it is taken for that path's hard link.
  // Runs in the caller's transaction.
  int64_t assignBackupNodeID(int64_t persVolumeID, int64_t fileID, const CBackupPath& path, int64_t pathID,
                             int64_t& hardLinkedPathID, bool itemHadError, bool* sharedBefore = nullptr,
                             bool identityListed = false);

  basq::P<CBackupStateDB> getDB() const { return m_db; }
  basq::P<IBackupFileSystem> getFileSystem() const { return m_fileSystem; }
  basq::P<CVolumeIDManager> getVolumeIDManager() const { return m_volumeIDManager; }

 private:
  // Whether the point still leads to the file; false for a stale point.
  bool pointHolds(const CBackupStateDB::NodePoint& point, int64_t persVolumeID, int64_t fileID,
                  const CBackupPath& ownPath, bool& holds);
  // Whether the path leads to the file now; throws where the look fails.
  bool leadsTo(const CBackupPath& path, int64_t persVolumeID, int64_t fileID);
  // As leadsTo, false (with a warning) where the look fails.
  bool pathHolds(const CBackupPath& path, int64_t persVolumeID, int64_t fileID);

  basq::P<CBackupStateDB> m_db;
  basq::P<IBackupFileSystem> m_fileSystem;
  basq::P<CVolumeIDManager> m_volumeIDManager;
  basq::TArray<CBackupStateDB::NodePoint> m_points;
};

}  // namespace strx
