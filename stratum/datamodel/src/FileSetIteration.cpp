#include "strx/FileSetIteration.h"

#include <vector>

#include "basq/Error.h"

namespace strx {

using basq::P;

P<basq::ITEnum<P<IFileSet>>> optimizeFileSetsForIterationAndFixBaseFolders(basq::ITEnum<P<IFileSet>>* fileSets) {
  try {
    std::vector<P<CFileSetUnionWithSingleFixedBaseFolder>> unions;
    P<IFileSet> set;
    while (fileSets && fileSets->next(set)) {
      if (!set) continue;
      P<IFileSet> clone = set->deepClone();
      clone->refresh();
      if (clone->areAnyInclusionPartsMatchAnywhere())
        throw basq::CError(
            u"Internal Error in optimizeFileSetsForIterationAndFixBaseFolders: 'Match anywhere' filesets are not "
            u"supported for inclusion components.");
      P<basq::ITEnum<CBackupPath>> folders = clone->getBaseFolderEnum();
      CBackupPath folder;
      while (folders && folders->next(folder)) {
        P<CFileSetUnionWithSingleFixedBaseFolder> u(new CFileSetUnionWithSingleFixedBaseFolder());
        u->setFixedBaseFolder(CBackupPath::fromBackupPathString(folder.getPath()));
        u->add(clone);
        unions.push_back(u);
      }
    }
    for (bool merged = true; merged;) {
      merged = false;
      for (size_t d = 0; d < unions.size(); ++d) {
        for (size_t i = unions.size() - 1; i > d; --i) {
          if (!unions[d]->overlapsOrTouches(*unions[i])) continue;
          unions[d]->mergeWithOverlappingOrTouchingFileSet(*unions[i]);
          unions.erase(unions.begin() + std::ptrdiff_t(i));
          merged = true;
        }
      }
    }
    std::vector<P<IFileSet>> out(unions.begin(), unions.end());
    return P<basq::ITEnum<P<IFileSet>>>(new basq::TEnum<P<IFileSet>>(std::move(out)));
  } catch (basq::CError& e) {
    e.addTrace(u"optimizeFileSetsForIterationAndFixBaseFolders");
    throw;
  }
}

}  // namespace strx
