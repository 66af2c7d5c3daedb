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
  CBackupPath parent = path.getParent();
  if (parent.getPathType().getTypeID() == IBackupPathType::emptyPath) return getPathID(-1, path.getPath());
  const int64_t parentID = getPathID(parent);
  return getPathID(parentID, path.getPathType().getName(path.getPath()));
}

CBackupPath CBackupPathDatabase::getPathFromID(int64_t id) {
  // Walked upwards without recursion, so that a damaged table cannot take
  // the stack.
  std::vector<String> names;
  int64_t parentID = -1;
  String name;
  for (;;) {
    if (static_cast<int>(names.size()) >= kMaxPathDepth)
      throw dbError("Internal error: path id chain too long (damaged pathIDs table)", getPathDBErrorDomain(), 1);
    loadPathIDComponents(id, parentID, name);
    names.push_back(name);
    if (parentID == -1) break;
    id = parentID;
  }
  CBackupPath path = CBackupPath::fromBackupPathString(names.back());
  for (size_t i = names.size() - 1; i-- > 0;) path = path.cloneAddBackupPathComponent(names[i]);
  return path;
}

}  // namespace strx
