#pragma once
// Where the backup paths of a backup file system live on its base-library
// file system. A mapping sends every path below a backup-path prefix to the
// same place below a locator; without one, a Windows path is its own file
// locator. Other paths have no locator.

#include <utility>
#include <vector>

#include "basq/URI.h"
#include "strx/BackupPath.h"

namespace strx {

class CPathToURIMapper {
 public:
  CPathToURIMapper() = default;

  // Later mappings win over earlier ones with the same prefix; the longest
  // matching prefix is used.
  void addMapping(const CBackupPath& prefix, const basq::CURI& target);
  // CBadPathError for a path with no locator.
  basq::CURI mapPathToURI(const CBackupPath& path) const;
  bool hasMappings() const { return !m_mappings.empty(); }

 private:
  std::vector<std::pair<CBackupPath, basq::CURI>> m_mappings;
};

}  // namespace strx
