/*
 * Gives files node numbers that are kept in the state database, and detects hard links by
 * comparing volume and file IDs. assignBackupNodeID() fetches the points stored for an identity
 * and has pointHolds() look at each other path on disk. It then takes over a node, keeps the
 * path's own or requests a new one, removes points found stale and stores its result if that
 * differs. The fetched points live in a member that is reused by each call.
 */
#include "strx/NodeIDManager.h"

#include "basq/Error.h"
#include "basq/Files.h"
#include "basq/Log.h"

namespace strx {

using basq::String;

CNodeIDManager::CNodeIDManager(CBackupStateDB* db, IBackupFileSystem* fileSystem, CVolumeIDManager* volumeIDManager,
                               const CWindowsFilePath& legacyStateFile)
    : m_db(db), m_fileSystem(fileSystem), m_volumeIDManager(volumeIDManager) {
  // The import leaves the file where it is, so constructing another manager with the same file
  // imports it again.
  if (legacyStateFile.isEmpty() || !basq::fileExists(legacyStateFile)) return;
  basq::logInfo("Importing legacy node ID manager data...");
  basq::P<CLegacyNodeIDManager> legacy(new CLegacyNodeIDManager(db, fileSystem, volumeIDManager, legacyStateFile));
  legacy->exportDataToNewStyleDB();
  legacy = nullptr;
  basq::logInfo("Done importing legacy node ID manager data.");
}

// Gives two answers: holds says whether the point's path still leads to this file, the return
// value whether the point stays in the database. They differ when the path cannot be examined,
// because an error alone does not prove the point stale.
bool CNodeIDManager::pointHolds(const CBackupStateDB::NodePoint& point, int64_t persVolumeID, int64_t fileID,
                                const CBackupPath& ownPath, bool& holds) {
  // Outside the try block on purpose of its effect: a failure to load the path from the database
  // reaches the caller and is not taken for a file error.
  CBackupPath otherPath = m_db->getPathFromID(point.pathID);
  try {
    holds = leadsTo(otherPath, persVolumeID, fileID);
    return holds;
  } catch (const basq::CError& e) {
    holds = false;
    basq::logWarning(e, "accessing previously backed up object '" + otherPath.getPath() + "' to check for hard link");
    if (!basq::isFileOrFolderNotFoundError(e)) {
      basq::logInfo("Not a 'not found' error. Leaving entry in DB.");
      return true;  // kept
    }
    try {
      int64_t volumeID = -1, ownFileID = -1;
      // "Not found" may mean a deleted object or an unreachable volume. Only when the item's own
      // path can be read and still has the expected file ID is the other one taken as deleted.
      m_fileSystem->tryGetFileIDs(ownPath, false, volumeID, ownFileID);
      if (ownFileID == fileID) {
        basq::logInfo("The previously backed up object was deleted. Removing the node entry from the DB.");
        return false;
      }
      return true;
    } catch (const basq::CError& e2) {
      basq::logWarning(e2,
                       "Error during access test of volume. Even though the previously backed up object was not "
                       "found, there seems to be a general problem accessing the volume. NOT removing the entry for "
                       "this node from DB.");
      return true;
    }
  }
}

bool CNodeIDManager::leadsTo(const CBackupPath& path, int64_t persVolumeID, int64_t fileID) {
  int64_t volumeID = -1, id = -1;
  m_fileSystem->tryGetFileIDs(path, false, volumeID, id);
  // The volume is looked up only for a matching file ID, and an unknown volume (-1) never matches.
  return id == fileID && volumeID != -1 &&
         m_volumeIDManager->getPersistentVolumeID(volumeID, path, false) == persVolumeID;
}

// An error counts as no, so a path that cannot be examined is not recorded as a link.
bool CNodeIDManager::pathHolds(const CBackupPath& path, int64_t persVolumeID, int64_t fileID) {
  try {
    return leadsTo(path, persVolumeID, fileID);
  } catch (const basq::CError& e) {
    basq::logWarning(e, "looking at '" + path.getPath() + "' to check for hard link");
    return false;
  }
}

int64_t CNodeIDManager::assignBackupNodeID(int64_t persVolumeID, int64_t fileID, const CBackupPath& path,
                                           int64_t pathID, int64_t& hardLinkedPathID, bool itemHadError,
                                           bool* sharedBefore, bool identityListed) {
  if (fileID == -1)
    throw basq::CError(
        "INTERNAL ERROR: CNodeIDManager::assignBackupNodeID called with fileID=-1. Node IDs can only be assigned to "
        "files that have an ID.",
        String(), -1, basq::CProps{{"path", path.getPath()}});
  if (persVolumeID == -1)
    throw basq::CError(
        "INTERNAL ERROR: CNodeIDManager::assignBackupNodeID called with persVolumeID=-1. Node IDs can only be "
        "assigned to files that are on a volume with an ID.",
        String(), -1, basq::CProps{{"path", path.getPath()}});
  hardLinkedPathID = -1;
  m_db->findNodePoints(m_points, persVolumeID, fileID);
  int64_t ownNode = -1;
  const CBackupStateDB::NodePoint* stored = nullptr;
  for (const CBackupStateDB::NodePoint& p : m_points)
    if (p.pathID == pathID) {
      // A point that is a link lends no node of its own; its node belongs to the path it links to.
      if (p.hardLinkedPathID == -1) ownNode = p.nodeID;
      // Points into m_points, which must therefore stay unchanged until the comparison with the
      // stored point is done.
      stored = &p;
      break;
    }
  // Tells what was recorded before this call, whatever the links turn out to be now.
  if (sharedBefore) *sharedBefore = stored && stored->hardLinkedPathID != -1;
  int64_t nodeID = ownNode;
  bool sharesOwnNode = false;
  // A listed identity may be of an item gone since the listing, whose
  // number the file system gave to another path's new item: its name is
  // no link of that item's.
  int ownHolds = identityListed ? -1 : 1;
  for (const CBackupStateDB::NodePoint& p : m_points) {
    if (p.pathID == pathID) continue;
    if (p.nodeID == ownNode) sharesOwnNode = true;
    bool holds = false;
    const bool kept = pointHolds(p, persVolumeID, fileID, path, holds);
    // ownHolds is -1 while unchecked, then 0 or 1. The extra look at the own path thus happens at
    // most once, and only after another path was found to hold the identity.
    if (holds && ownHolds == -1) ownHolds = pathHolds(path, persVolumeID, fileID) ? 1 : 0;
    if (holds && ownHolds == 1) {
      // Later points can overwrite this, so the last one that holds decides.
      hardLinkedPathID = p.pathID;
      nodeID = p.nodeID;
    } else if (!kept) {
      m_db->removeNodePoint(p.pathID);
    }
  }
  // Separates a failed item from a node that another path uses: with paths 10 and 11 both on node
  // 9, an error on 11 gives it a new node and no link.
  if (itemHadError && (hardLinkedPathID != -1 || sharesOwnNode)) {
    hardLinkedPathID = -1;
    nodeID = m_db->newNodeID();
  } else if (nodeID == -1) {
    nodeID = m_db->newNodeID();
  }
  // A path whose point stands as it was (every unchanged file) writes
  // nothing: its row was found by this very identity.
  if (!stored || stored->nodeID != nodeID || stored->hardLinkedPathID != hardLinkedPathID) {
    CBackupStateDB::NodePoint own;
    own.pathID = pathID;
    own.persVolumeID = persVolumeID;
    own.idOnVolume = fileID;
    own.nodeID = nodeID;
    own.hardLinkedPathID = hardLinkedPathID;
    m_db->storeNodePoint(own);
  }
  m_points.clear();
  return nodeID;
}

}  // namespace strx
