#pragma once
// Where each restore root (a backed-up folder a restore starts from) goes
// below a chosen destination folder. Roots on the same root (drive, share,
// virtual root) form a group; the group's common ancestor becomes one
// condensed folder name of at most 64 characters directly below the
// destination, and each root keeps its path relative to that ancestor below
// it. Nothing above the common ancestor makes folders of its own.

#include "basq/Array.h"
#include "basq/Base.h"
#include "basq/Map.h"
#include "basq/String.h"
#include "basq/URI.h"
#include "strx/BackupPath.h"

namespace strx {

class CRestoreRootDestPathGenerator : public basq::CBase {
 public:
  struct Group {
    basq::TArray<CBackupPath> rootPaths;
    CBackupPath commonAncestor;
    basq::CURI baseDestURI;
  };

  // A root whose path below its ancestor holds a name that cannot be a file
  // name gets no destination.
  CRestoreRootDestPathGenerator(const basq::CURI& destFolderURI, const basq::TArray<CBackupPath>& rootPaths);

  // The empty URI for a path that was not one of the roots.
  basq::CURI findDestURIForSourceRootPath(const CBackupPath& rootPath) const;
  static basq::CURI getSingleRootDestURI(const basq::CURI& destFolderURI, const CBackupPath& rootPath);

  static CBackupPath getCommonPathAncestor(const basq::TArray<CBackupPath>& paths);
  basq::CURI getCondensedBaseDestURI(const CBackupPath& ancestor) const;

 private:
  basq::CURI m_destFolderURI;
  basq::TMap<basq::String, Group> m_groups;
  basq::TMap<basq::String, basq::CURI> m_destinations;
};

}  // namespace strx
