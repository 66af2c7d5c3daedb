/*
 * Maps the selected source root folders to destination URIs below the destination folder. The
 * constructor groups the roots by getRootPath(), takes each group's common ancestor and condenses
 * it to one folder name, below which the roots keep their relative paths. The results go into
 * m_destinations under the root's path text, and lookups only read that map. An empty URI tells
 * the caller that a root has no destination.
 */
#include "strx/RestoreRootDestPathGenerator.h"

#include "basq/Log.h"
#include "strx/PathConversions.h"
#include "strx/RestoreNames.h"

namespace strx {

CRestoreRootDestPathGenerator::CRestoreRootDestPathGenerator(const basq::CURI& destFolderURI,
                                                             const basq::TArray<CBackupPath>& rootPaths)
    : m_destFolderURI(destFolderURI) {
  for (const CBackupPath& root : rootPaths) m_groups[root.getRootPath()].rootPaths.add(root);
  for (auto& [key, group] : m_groups) {
    group.commonAncestor = getCommonPathAncestor(group.rootPaths);
    group.baseDestURI = getCondensedBaseDestURI(group.commonAncestor);
    const basq::String& ancestorText = group.commonAncestor.getPath();
    for (const CBackupPath& root : group.rootPaths) {
      const basq::String& text = root.getPath();
      size_t n = ancestorText.length();
      // With ancestor "/a/b" and root "/a/b/c", n is 4 and steps over the separator to 5, leaving
      // "c". A root equal to its ancestor leaves nothing, and an ancestor that ends in the
      // separator needs no step.
      if (text.length() > n && text[n] == root.getSepChar()) ++n;
      basq::String relative = root.getPipedPrefix() + (n < text.length() ? text.substr(n) : basq::String());
      try {
        checkRestorePathBelow(root, group.commonAncestor);
        m_destinations.set(text,
                           appendRestoreRelativePath(group.baseDestURI, CUniversalPath(relative).toRelativeNativePath()));
      } catch (const basq::CError& e) {
        // A failure costs only this root its destination: the loop goes on with the others.
        basq::logError(e, "Restore: the root folder '" + text + "' has no destination.", basq::String());
        m_destinations.remove(text);
      }
    }
  }
}

basq::CURI CRestoreRootDestPathGenerator::findDestURIForSourceRootPath(const CBackupPath& rootPath) const {
  const basq::CURI* uri = m_destinations.find(rootPath.getPath());
  return uri ? *uri : basq::CURI();
}

basq::CURI CRestoreRootDestPathGenerator::getSingleRootDestURI(const basq::CURI& destFolderURI,
                                                                const CBackupPath& rootPath) {
  basq::TArray<CBackupPath> roots;
  roots.add(rootPath);
  // A single root is its own common ancestor, so it lands directly in the condensed folder, below
  // at most its piped prefix.
  basq::P<CRestoreRootDestPathGenerator> generator = new CRestoreRootDestPathGenerator(destFolderURI, roots);
  return generator->findDestURIForSourceRootPath(rootPath);
}

CBackupPath CRestoreRootDestPathGenerator::getCommonPathAncestor(const basq::TArray<CBackupPath>& paths) {
  if (paths.isEmpty()) return CBackupPath();
  CBackupPath result = paths[0];
  for (size_t i = 1; i < paths.getCount(); ++i) {
    if (result.getPathType().getTypeID() == IBackupPathType::emptyPath) break;
    result = result.getCommonAncestor(paths[i]);
  }
  return result;
}

basq::CURI CRestoreRootDestPathGenerator::getCondensedBaseDestURI(const CBackupPath& ancestor) const {
  basq::String name = condensePathToSingleComponent(ancestor.toRelativeNativePath().toString(), 64);
  // A condensed text of dots alone would name the destination or its parent.
  if (!isSafeRestoreName(name)) name = u"_";
  return m_destFolderURI << name;
}

}  // namespace strx
