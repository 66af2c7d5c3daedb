/*
 * Translates backup paths to row IDs and back. Path to ID recurses to the root, finding or
 * inserting one row per component behind a map of known paths; ID to path climbs parent links
 * until -1.
 */
#include "strx/BackupPathDatabase.h"

#include <vector>

#include "strx/BackupPathType.h"

namespace strx {

using basq::String;

CBackupPathDatabase::CBackupPathDatabase(const String& dbPath, int32_t busyTimeoutMillis)
    : CPathDatabaseBase(dbPath, busyTimeoutMillis) {}

CBackupPathDatabase::CBackupPathDatabase(basq::IFileSystem* fileSystem, const basq::CURI& dbURI,
                                         const basq::CURI& tempFolderURI, int32_t busyTimeoutMillis)
    : CPathDatabaseBase(fileSystem, dbURI, tempFolderURI, busyTimeoutMillis) {}

CBackupPathDatabase::~CBackupPathDatabase() = default;

int64_t CBackupPathDatabase::getPathID(const CBackupPath& path) {
  {
    std::lock_guard lock(m_knownMutex);
    // A rollback may have removed rows whose IDs the map holds, so it is emptied before the
    // lookup.
    if (m_knownRollbacks != getRollbackCount() || wasTransactionAutoCancelled()) {
      m_known.clear();
      m_knownRollbacks = getRollbackCount();
    }
    const auto it = m_known.find(path.getPath());
    if (it != m_known.end()) return it->second;
  }
  // The lock is released by here because the call for the parent takes it again.
  CBackupPath parent = path.getParent();
  const int64_t id = parent.getPathType().getTypeID() == IBackupPathType::emptyPath
                         ? getPathID(-1, path.getPath())
                         : getPathID(getPathID(parent), path.getPathType().getName(path.getPath()));
  std::lock_guard lock(m_knownMutex);
  // After a rollback since the lookup, the ID may name no row and is not remembered.
  if (m_knownRollbacks == getRollbackCount()) {
    if (m_known.size() >= kMaxKnownPaths) m_known.clear();
    m_known.emplace(path.getPath(), id);
  }
  return id;
}

CBackupPath CBackupPathDatabase::getPathFromID(int64_t id) {
  // Walked upwards without recursion, so that a damaged table cannot take
  // the stack.
  std::vector<String> names;
  int64_t parentID = -1;
  String name;
  for (;;) {
    // Also ends a cycle of parent links.
    if (static_cast<int>(names.size()) >= kMaxPathDepth)
      throw dbError("Internal error: path id chain too long (damaged pathIDs table)", getPathDBErrorDomain(), 1);
    loadPathIDComponents(id, parentID, name);
    names.push_back(name);
    if (parentID == -1) break;
    id = parentID;
  }
  CBackupPath path = CBackupPath::fromBackupPathString(names.back());
  // Names run leaf first: for {c, b, root}, b is added, then c.
  for (size_t i = names.size() - 1; i-- > 0;) path = path.cloneAddBackupPathComponent(names[i]);
  return path;
}

}  // namespace strx
