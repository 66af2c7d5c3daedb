// The virtual roots of the applications whose smart rules a file plan
// includes: one root factory per application, built over the user's real
// profile now, with a warning in the log when the application has no data.

#include <set>

#include "basq/LocalFileSystem.h"
#include "basq/Log.h"
#include "hgwy/SmartRuleRoots.h"
#include "strx/AppDataFileSystems.h"
#include "strx/BackupFileSystem.h"
#include "strx/BackupRulesBuilder.h"
#include "strx/OutlookFileSystemFactory.h"
#include "strx/PathToURIMapper.h"
#include "strx/SmartRuleInfos.h"
#include "strx/VirtualFolder.h"

namespace hgwy {

using basq::P;
using basq::String;

namespace {

P<strx::IBackupFileSystem> localBackupFileSystem() {
  P<basq::CFileSystem> local(new basq::CFileSystem());
  strx::CPathToURIMapper mapper;
  return new strx::CBackupFileSystem(local.get(), &mapper);
}

void warnNoSourceData(const String& displayName) {
  basq::logWarning(u"No source data found for smart rule '" + displayName + u"'.");
}

P<strx::IVirtualRootFactory> rootFactoryOf(strx::IVirtualFolder& root) {
  return basq::castTo<strx::IVirtualRootFactory>(root.createFactory());
}

// Data within the depths: 1..1 is a file directly inside a folder of the
// root, 0..1 also a file in the root itself.
bool hasSourceData(strx::IVirtualFolder& folder, int minDepth, int maxDepth) {
  for (P<basq::ITEnum<P<strx::CVirtualFileObject>>> e = folder.getIEnum(); e->hasMore();) {
    const P<strx::CVirtualFileObject> item = e->next();
    if (item->getType() == basq::IFileInfoBase::typeFolder) {
      if (maxDepth <= 0) continue;
      auto* sub = dynamic_cast<strx::IVirtualFolder*>(item.get());
      if (sub && hasSourceData(*sub, std::max(minDepth - 1, 0), maxDepth - 1)) return true;
    } else if (minDepth == 0) {
      return true;
    }
  }
  return false;
}

struct DataCheck {
  int minDepth, maxDepth;
};

template <class FileSystem>
P<strx::IVirtualRootFactory> makeAppDataRootFactory(const String& displayName, const DataCheck* check) {
  P<strx::IBackupFileSystem> real = localBackupFileSystem();
  P<FileSystem> fileSystem(new FileSystem(real.get()));
  P<strx::IVirtualFolder> root = fileSystem->getRoot();
  if (check && !hasSourceData(*root, check->minDepth, check->maxDepth)) warnNoSourceData(displayName);
  return rootFactoryOf(*root);
}

P<strx::IVirtualRootFactory> makeOutlookRootFactory() {
  P<strx::IBackupFileSystem> real = localBackupFileSystem();
  P<strx::COutlookFileSystem> outlook = strx::createOutlookFileSystem64BitSafe(real.get(), false);
  P<strx::IVirtualFolder> root = outlook->getRoot();
  auto* folder = dynamic_cast<strx::CVirtualFolder*>(root.get());
  if (!folder || !removeOutlookOfflineCaches(*folder)) warnNoSourceData(u"Outlook");
  return rootFactoryOf(*root);
}

}  // namespace

void addSmartRuleVirtualRoots(strx::ISmartRuleInfos& infos, const strx::IBackupRules& inclusionRules) {
  std::set<String> included;
  for (P<basq::ITEnum<P<strx::CRule>>> e = inclusionRules.getIEnum(); e->hasMore();) {
    const P<strx::CRule> rule = e->next();
    if (!rule->getID1().empty()) included.insert(rule->getID1());
    if (!rule->getID2().empty()) included.insert(rule->getID2());
  }
  auto has = [&](const String& id) { return included.count(id) > 0; };
  using Builder = strx::CBackupRulesBuilder;
  static constexpr DataCheck kInsideAFolder{1, 1}, kAtMostOneDown{0, 1};

  if (has(Builder::getInclusionOutlookId())) infos.setOutlookVirtualRootFactory(makeOutlookRootFactory().get());
  if (has(Builder::getInclusionFirefoxId()))
    infos.setFirefoxVirtualRootFactory(
        makeAppDataRootFactory<strx::CFirefoxFileSystem>(u"Firefox", &kInsideAFolder).get());
  if (has(Builder::getInclusionThunderbirdId()))
    infos.setThunderbirdVirtualRootFactory(
        makeAppDataRootFactory<strx::CThunderbirdFileSystem>(u"Thunderbird", &kInsideAFolder).get());
  if (has(Builder::getInclusionChromeId()))
    infos.setChromeVirtualRootFactory(
        makeAppDataRootFactory<strx::CChromeFileSystem>(u"Chrome", &kInsideAFolder).get());
  if (has(Builder::getInclusionWindowsCommunicationsAppsId()))
    infos.setWindowsCommunicationsAppsVirtualRootFactory(
        makeAppDataRootFactory<strx::CWindowsCommunicationsAppsFileSystem>(u"Windows Communications Apps",
                                                                           &kAtMostOneDown)
            .get());
  if (has(Builder::getInclusionMicrosoftEdgeId()))
    infos.setMicrosoftEdgeVirtualRootFactory(
        makeAppDataRootFactory<strx::CMicrosoftEdgeFileSystem>(u"Microsoft Edge", &kAtMostOneDown).get());
  if (has(Builder::getInclusionWindowsContactsId()))
    infos.setWindowsContactsVirtualRootFactory(
        makeAppDataRootFactory<strx::CWindowsContactsFileSystem>(u"Windows Contacts", nullptr).get());
  if (has(Builder::getInclusionFavoritesId()))
    infos.setFavoritesVirtualRootFactory(
        makeAppDataRootFactory<strx::CFavoritesFileSystem>(u"Favorites", nullptr).get());
}

bool removeOutlookOfflineCaches(strx::CVirtualFolder& root) {
  bool foundPst = false;
  for (const P<strx::CVirtualFileObject>& child : root.listChildren()) {
    auto* profile = dynamic_cast<strx::CVirtualFolder*>(child.get());
    if (!profile) continue;
    // Offline caches are copies of server mail: they are not backed up.
    std::vector<String> offlineCaches;
    for (const P<strx::CVirtualFileObject>& file : profile->listChildren()) {
      if (!dynamic_cast<strx::CVirtualFile*>(file.get())) continue;
      const String name = file->getBackupName();
      const String lower = name.toLower();
      basq::logInfo(u"Found Outlook data file: " + lower);
      if (lower.endsWith(u".pst")) foundPst = true;
      if (lower.endsWith(u".ost")) offlineCaches.push_back(name);
    }
    for (const String& name : offlineCaches) profile->removeChild(name);
  }
  return foundPst;
}

}  // namespace hgwy
