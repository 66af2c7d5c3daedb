#pragma once
// Which nodes the current run has backed up, and through which path; kept
// in the state database's node records, stamped with the run ID, so that it
// survives an interruption.

#include <cstdint>
#include <set>
#include <unordered_set>
#include <utility>

#include "basq/Base.h"
#include "strx/BackupStateDB.h"

namespace strx {

class CLegacyBackupRunManager;

class CBackupRunManager : public basq::CBase {
 public:
  CBackupRunManager(CBackupStateDB* db, int64_t runID) : m_db(db), m_runID(runID) {}
  CBackupRunManager(const CBackupRunManager& o)
      : basq::CBase(),
        m_db(o.m_db),
        m_runID(o.m_runID),
        m_foldersPassedUnchanged(o.m_foldersPassedUnchanged),
        m_linkedFilesStoredAnew(o.m_linkedFilesStoredAnew),
        m_revisionsOfEndedSessions(o.m_revisionsOfEndedSessions) {}

  // The node's first path stored in the run stays its path: every later
  // name links to that one, never to a name that links on, so what is
  // stored is the same whichever name's records land first.
  void onNodeSuccessfullyBackedUp(int64_t nodeID, int64_t pathID) { m_db->stampNodeLastBackup(nodeID, m_runID, pathID); }
  // pathID receives the path of the node's last backup, or -1.
  bool wasNodeSuccessfullyBackedUp(int64_t nodeID, int64_t* pathID) {
    return m_db->getNodeLastBackupRunID(nodeID, pathID) == m_runID;
  }
  // A folder passed over as unchanged keeps its last index, whose entries
  // this run stored in effect. Kept in the run's state: a session that
  // resumes the run knows the folders the sessions before it passed.
  void onFolderPassedUnchanged(int64_t folderPathID) { m_foldersPassedUnchanged.insert(folderPathID); }
  bool wasFolderPassedUnchanged(int64_t folderPathID) const { return m_foldersPassedUnchanged.count(folderPathID) > 0; }
  const std::unordered_set<int64_t>& getFoldersPassedUnchanged() const { return m_foldersPassedUnchanged; }
  // A file of more than one name that this run reads anew: a folder listed
  // before it changed holds its other names as they were, and goes through
  // them all (never passed over, never a diff index that leaves them out),
  // so that they take the records stored now. Known only to the session
  // that read it.
  void onLinkedFileStoredAnew(int64_t persVolumeID, int64_t idOnVolume) {
    m_linkedFilesStoredAnew.emplace(persVolumeID, idOnVolume);
  }
  bool anyLinkedFileStoredAnew() const { return !m_linkedFilesStoredAnew.empty(); }
  bool wasLinkedFileStoredAnew(int64_t persVolumeID, int64_t idOnVolume) const {
    return m_linkedFilesStoredAnew.count({persVolumeID, idOnVolume}) > 0;
  }
  // The folder revisions of this run that the storage held when this
  // session began (revision IDs). A killed session's writes outlive the
  // state database's rollback to its last checkpoint: a folder index it
  // stored after that stands as this run's, naming what the database no
  // longer knows (a new file deleted again before the resume). Such a
  // folder is written again in full, never passed over.
  void setRevisionsOfEndedSessions(std::unordered_set<basq::String> ids) {
    m_revisionsOfEndedSessions = std::move(ids);
  }
  bool endedSessionStoredRevision(const basq::String& revisionID) const {
    return m_revisionsOfEndedSessions.count(revisionID) > 0;
  }
  const std::unordered_set<basq::String>& getRevisionsOfEndedSessions() const { return m_revisionsOfEndedSessions; }
  // The legacy manager's nodes count as backed up in this run, by no known
  // path; in one transaction.
  void copyLegacyData(CLegacyBackupRunManager* legacy);

  int64_t getRunID() const { return m_runID; }

 private:
  basq::P<CBackupStateDB> m_db;
  int64_t m_runID;
  std::unordered_set<int64_t> m_foldersPassedUnchanged;
  std::set<std::pair<int64_t, int64_t>> m_linkedFilesStoredAnew;
  std::unordered_set<basq::String> m_revisionsOfEndedSessions;
};

}  // namespace strx
