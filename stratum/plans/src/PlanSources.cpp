#include "strx/PlanSources.h"

#include <vector>

#include "basq/Error.h"
#include "basq/Files.h"
#include "basq/Log.h"
#include "basq/Time.h"
#include "strx/FileSetOperations.h"
#include "strx/FileSystemBackupLocation.h"
#include "strx/Rule.h"
#include "wirekit/NetPaths.h"

namespace strx {

using basq::P;
using basq::String;

namespace {

P<basq::ITEnum<String>> enumOf(const basq::TSet<String>& set) { return set.getEnum(); }

// Windows compares drive and mount-point roots without regard to case, so
// "c:\" and "C:\" are one volume (the first spelling met is kept).
struct WindowsPathLess {
  bool operator()(const String& a, const String& b) const { return basq::CWindowsPathTraits::compare(a, b) < 0; }
};
using VolumeRootSet = basq::TSet<String, WindowsPathLess>;

void addBaseFolders(basq::TSet<String>& out, IFileSet* fileSet) {
  P<basq::ITEnum<CBackupPath>> folders = fileSet->getBaseFolderEnum();
  CBackupPath folder;
  while (folders && folders->next(folder)) {
    if (folder.isEmpty()) throw basq::CError(u"Empty fileset base folders are not supported.");
    out.add(folder.getPath());
  }
}

// The volume root of a native path; false (after a warning) when the
// volume cannot be read.
bool addVolumeRoot(VolumeRootSet& out, const CBackupPath& path, const String& errorWarning) {
  try {
    String root = basq::getVolumeRootPath(path.getNativeFilePath()).toString();
    if (!root.isEmpty()) out.add(root);
    return true;
  } catch (const basq::CError& e) {
    basq::logWarning(e, errorWarning);
    return false;
  }
}

}  // namespace

P<basq::ITEnum<String>> getBaseFolderPathStringsFromFileSets(basq::ITEnum<P<IFileSet>>* fileSets) {
  basq::TSet<String> out;
  P<IFileSet> set;
  while (fileSets && fileSets->next(set))
    if (set) addBaseFolders(out, set);
  return enumOf(out);
}

P<basq::ITEnum<CBackupPath>> getBaseFolderPathsFromFileSets(basq::ITEnum<P<IFileSet>>* fileSets) {
  std::vector<CBackupPath> out;
  P<basq::ITEnum<String>> texts = getBaseFolderPathStringsFromFileSets(fileSets);
  String text;
  while (texts->next(text)) out.emplace_back(text);
  return P<basq::ITEnum<CBackupPath>>(new basq::TEnum<CBackupPath>(std::move(out)));
}

void addEnumToSet(basq::TSet<String>* set, basq::ITEnum<String>* texts) {
  String text;
  while (texts && texts->next(text)) set->add(text);
}

P<basq::ITEnum<String>> getAvailableVolumeRootsFromBackupPaths(basq::ITEnum<String>* paths) {
  const basq::CTime start = basq::CTime::now();
  VolumeRootSet out;
  int64_t count = 0;
  String text;
  while (paths && paths->next(text)) {
    ++count;
    CBackupPath path(text);
    if (path.isEmpty()) throw basq::CError(u"Empty base paths or volume roots are not supported.");
    if (!path.isNative()) {
      basq::logWarning(u"getAvailableVolumeRootsFromBackupPaths: Ignoring non-native base folder or volume root '" +
                       text + u"' because it is not a native path.");
      continue;
    }
    addVolumeRoot(out, path,
                  u"getAvailableVolumeRootsFromBackupPaths: Ignoring native base folder or volume root '" + text +
                      u"' because of an error accessing it.");
  }
  int64_t seconds = (basq::CTime::now() - start).toSeconds();
  if (seconds > 9)
    basq::logWarning(u"getAvailableVolumeRootsFromBackupPaths took a long time (" + basq::toString(seconds) +
                     u" seconds for " + basq::toString(count) + u" folders).");
  return out.getEnum();
}

P<basq::ITEnum<String>> getAvailableVolumesFromFileSets(basq::ITEnum<P<IFileSet>>* fileSets) {
  const basq::CTime start = basq::CTime::now();
  VolumeRootSet out;
  int64_t setCount = 0, folderCount = 0;
  P<IFileSet> set;
  while (fileSets && fileSets->next(set)) {
    if (!set) continue;
    ++setCount;
    if (set->areAnyInclusionPartsMatchAnywhere())
      throw basq::CError(
          u"Internal Error in getAvailableVolumesFromFileSets: 'Match anywhere' filesets are not supported for "
          u"inclusion components.");
    P<basq::ITEnum<CBackupPath>> folders = set->getBaseFolderEnum();
    CBackupPath folder;
    while (folders && folders->next(folder)) {
      ++folderCount;
      const String& text = folder.getPath();
      if (folder.isEmpty()) throw basq::CError(u"Empty base paths are not supported.");
      if (!folder.isNative()) {
        basq::logWarning(u"Ignoring fileset base folder '" + text + u"' because it is not a native path.");
        continue;
      }
      addVolumeRoot(out, folder, u"Ignoring fileset base folder '" + text + u"' because of an error accessing it.");
    }
  }
  int64_t seconds = (basq::CTime::now() - start).toSeconds();
  if (seconds > 9)
    basq::logWarning(u"getAvailableVolumeRootsFromFileSets took a long time (" + basq::toString(seconds) +
                     u" seconds for " + basq::toString(folderCount) + u" base folders in " +
                     basq::toString(setCount) + u" file sets).");
  return out.getEnum();
}

void getWindowsNetRootsFromFileSet(std::set<String>& roots, IFileSet* fileSet) {
  P<basq::ITEnum<CBackupPath>> folders = fileSet->getBaseFolderEnum();
  CBackupPath folder;
  while (folders && folders->next(folder)) {
    if (folder.isEmpty()) throw basq::CError(u"Empty base paths are not supported.");
    if (!folder.isNative()) continue;
    String root = wirekit::getWindowsUNCNetRoot(folder.getNativeFilePath()).toString();
    if (!root.isEmpty()) roots.insert(root);
  }
}

P<basq::ITEnum<P<IFileSet>>> createFileSetIEnumFromPlan(const IBackupPlan* plan) {
  P<IFileSet> storageFolderSet;
  basq::PC<IBackupLocation> location = plan->getLocation();
  if (const auto* fsLocation = dynamic_cast<const CFileSystemBackupLocation*>(location.get())) {
    basq::CURI folder = fsLocation->getBackupFolderURI();
    if (folder.isFileURI())
      storageFolderSet = basq::makeP<CFileSet>(CBackupPathSet(CBackupPath(folder.toFilePath().toString())), u"*",
                                               CFileSet::Recursive, CFileSet::FoldersOpaque,
                                               CFileSet::CaseInsensitive);
  }
  std::vector<P<IFileSet>> exclusions;
  if (basq::PC<IBackupRules> rules = plan->getExclusionRules()) {
    P<basq::ITEnum<P<CRule>>> rule = rules->getIEnum();
    P<CRule> r;
    while (rule && rule->next(r)) exclusions.push_back(r->getFileSet());
  }
  std::vector<P<IFileSet>> out;
  if (basq::PC<IBackupRules> rules = plan->getInclusionRules()) {
    P<basq::ITEnum<P<CRule>>> rule = rules->getIEnum();
    P<CRule> r;
    while (rule && rule->next(r)) {
      P<CFileSetDifference> difference = basq::makeP<CFileSetDifference>();
      difference->add(r->getFileSet());
      for (const P<IFileSet>& exclusion : exclusions) difference->add(exclusion);
      if (storageFolderSet) difference->add(storageFolderSet);
      out.push_back(difference);
    }
  }
  return P<basq::ITEnum<P<IFileSet>>>(new basq::TEnum<P<IFileSet>>(std::move(out)));
}

P<basq::ITEnum<String>> getBaseFolderPathStringsFromBackupPlan(const IBackupPlan* plan) {
  basq::TSet<String> out;
  addEnumToSet(&out, getBaseFolderPathStringsFromFileSets(createFileSetIEnumFromPlan(plan)));
  if (basq::PC<ISmartRuleInfos> infos = plan->getSmartRuleInfos()) {
    const P<IVirtualRootFactory> factories[] = {
        infos->getOutlookVirtualRootFactory(),   infos->getWindowsContactsVirtualRootFactory(),
        infos->getFavoritesVirtualRootFactory(), infos->getFirefoxVirtualRootFactory(),
        infos->getThunderbirdVirtualRootFactory(), infos->getChromeVirtualRootFactory(),
        infos->getWindowsCommunicationsAppsVirtualRootFactory(), infos->getMicrosoftEdgeVirtualRootFactory()};
    for (const P<IVirtualRootFactory>& factory : factories)
      if (factory) addEnumToSet(&out, factory->getBaseFoldersOfContainedRealObjects());
  }
  return enumOf(out);
}

void getWindowsNetRootsFromPlanSources(std::set<String>& roots, const IBackupPlanBase* plan) {
  roots.clear();
  const auto* filePlan = dynamic_cast<const IBackupPlan*>(plan);
  if (!filePlan) return;
  P<basq::ITEnum<P<IFileSet>>> sets = createFileSetIEnumFromPlan(filePlan);
  P<IFileSet> set;
  while (sets->next(set)) getWindowsNetRootsFromFileSet(roots, set);
}

void getWindowsNetRootsFromRules(std::set<String>& roots, const IBackupRules* rules) {
  P<basq::ITEnum<P<CRule>>> rule = rules->getIEnum();
  P<CRule> r;
  while (rule && rule->next(r)) getWindowsNetRootsFromFileSet(roots, r->getFileSet());
}

}  // namespace strx
