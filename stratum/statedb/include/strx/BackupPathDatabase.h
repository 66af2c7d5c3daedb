#pragma once
// Backup paths as 64-bit path IDs: a top-level path is one row under parent
// -1 named by its whole text, every deeper path one row per component
// under its parent. IDs are made top-down on first use and never change.

#include <cstdint>
#include <map>
#include <mutex>

#include "strx/BackupPath.h"
#include "strx/PathDatabaseBase.h"

namespace strx {

class CBackupPathDatabase : public CPathDatabaseBase {
 public:
  CBackupPathDatabase(const basq::String& dbPath, int32_t busyTimeoutMillis);
  CBackupPathDatabase(basq::IFileSystem* fileSystem, const basq::CURI& dbURI, const basq::CURI& tempFolderURI,
                      int32_t busyTimeoutMillis);
  ~CBackupPathDatabase() override;

  using CPathDatabaseBase::getPathID;
  int64_t getPathID(int64_t parentID, const basq::String& name) override {
    return CPathDatabaseBase::getPathID(parentID, name);
  }
  int64_t getPathID(const CBackupPath& path);
  // A chain of parents deeper than any real path (a row that is its own
  // ancestor) fails as a missing row does (pathDB, 1).
  CBackupPath getPathFromID(int64_t id);

  // No real backup path has this many components.
  // Chosen: far beyond any file system's nesting; a chain longer than this is a loop in the rows.
  static constexpr int kMaxPathDepth = 4096;

 private:
  // Paths as looked up, for the lookups of their descendants: each folder's
  // path is looked up with all its ancestors. A row vanishes only with a
  // rollback, which empties this.
  // Chosen: emptied at this size, which bounds its memory while the folders being walked stay found.
  static constexpr size_t kMaxKnownPaths = 4096;
  std::mutex m_knownMutex;
  std::map<basq::String, int64_t> m_known;
  uint64_t m_knownRollbacks = 0;
};

}  // namespace strx
