#pragma once
// The source file system of a file plan: the given file system for native
// paths, and beside it one tree of virtual folders per application root
// that the plan's smart rules set (mail clients, contacts, favourites,
// browsers).

#include "strx/AggregateFileSystem.h"
#include "strx/PlanInterfaces.h"
#include "strx/VirtualFileSystem.h"

namespace strx {

// A virtual file system over one fixed root folder.
class CVirtualRootFileSystem : public CVirtualFileSystem {
 public:
  CVirtualRootFileSystem(IBackupFileSystem* realFileSystem, IVirtualFolder* root)
      : CVirtualFileSystem(realFileSystem), m_root(root) {}
  basq::P<IVirtualFolder> getRoot() override { return m_root; }

 private:
  basq::P<IVirtualFolder> m_root;
};

// Each root's tree is made now, over fileSystem; a plan without smart-rule
// roots gives an aggregate of fileSystem alone.
basq::P<CAggregateFileSystem> aggregateFileSystemWithVirtualFileSystems(IBackupFileSystem* fileSystem,
                                                                        const IBackupPlan* plan);

}  // namespace strx
