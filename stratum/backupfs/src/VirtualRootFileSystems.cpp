#include "strx/VirtualRootFileSystems.h"

namespace strx {

using basq::P;

P<CAggregateFileSystem> aggregateFileSystemWithVirtualFileSystems(IBackupFileSystem* fileSystem,
                                                                  const IBackupPlan* plan) {
  P<CAggregateFileSystemDescription> description(new CAggregateFileSystemDescription());
  basq::PC<ISmartRuleInfos> infos = plan ? plan->getSmartRuleInfos() : nullptr;
  if (infos) {
    const P<IVirtualRootFactory> factories[] = {
        infos->getOutlookVirtualRootFactory(),   infos->getWindowsContactsVirtualRootFactory(),
        infos->getFavoritesVirtualRootFactory(), infos->getFirefoxVirtualRootFactory(),
        infos->getThunderbirdVirtualRootFactory(), infos->getChromeVirtualRootFactory(),
        infos->getWindowsCommunicationsAppsVirtualRootFactory(), infos->getMicrosoftEdgeVirtualRootFactory()};
    for (const P<IVirtualRootFactory>& factory : factories) {
      if (!factory) continue;
      P<IVirtualFolder> root = factory->createRootFolder(fileSystem);
      description->add(factory->getRootBackupPath().getPath(), new CVirtualRootFileSystem(fileSystem, root));
    }
  }
  description->add(basq::String(), fileSystem);
  return P<CAggregateFileSystem>(new CAggregateFileSystem(description));
}

}  // namespace strx
