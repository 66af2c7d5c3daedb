// The plan element of both kinds and the smart rule infos with their
// virtual file factories.

#include "basq/Error.h"
#include "basq/Log.h"
#include "strx/AppConfig.h"
#include "strx/BackupObjectsXMLSerializer.h"
#include "strx/BackupPlan.h"
#include "strx/BackupPlanUnsupportedError.h"
#include "strx/BackupRules.h"
#include "strx/EngineEnums.h"
#include "strx/ImageBackupPlan.h"
#include "strx/PathConversions.h"
#include "strx/PlanControlErrors.h"
#include "strx/SmartRuleInfos.h"
#include "strx/VirtualFileObjectFactories.h"
#include "PlanXML.h"

namespace strx {

using basq::P;
using basq::String;
using basq::TSet;
using namespace planxml;
using X = CBackupObjectsXMLSerializer;

namespace {

void addPlanAttributes(wxXmlNode* node, const IBackupPlanBase& plan) {
  addAttribute(node, "id", plan.getID());
  addAttribute(node, "name", plan.getName());
  addAttribute(node, "control-folder", plan.getControlFolder());
  addAttribute(node, "app-lang-id", plan.tryGetAppLangID());
  addAttribute(node, "net-access-type", netAccessTypeToString(plan.getNetAccessType()));
}

void readPlanAttributes(wxXmlNode* node, IBackupPlanBase& plan, bool nativeControlFolder) {
  plan.setName(attribute(node, "name"));
  const String controlFolder = attribute(node, "control-folder");
  plan.setControlFolder(nativeControlFolder ? convertAnyPathToNativePath(controlFolder) : controlFolder);
  plan.setAppLangID(attribute(node, "app-lang-id"));
  const String netAccess = attribute(node, "net-access-type");
  if (!netAccess.isEmpty()) plan.setNetAccessType(netAccessTypeToInt(netAccess));
}

// The application elements of "smart-info" in the order of the infos'
// fields.
struct SmartRoot {
  const char* element;
  P<IVirtualRootFactory> (ISmartRuleInfos::*get)() const;
  void (ISmartRuleInfos::*set)(IVirtualRootFactory*);
};
const SmartRoot kSmartRoots[] = {
    {"outlook", &ISmartRuleInfos::getOutlookVirtualRootFactory, &ISmartRuleInfos::setOutlookVirtualRootFactory},
    {"windows-contacts", &ISmartRuleInfos::getWindowsContactsVirtualRootFactory,
     &ISmartRuleInfos::setWindowsContactsVirtualRootFactory},
    {"favorites", &ISmartRuleInfos::getFavoritesVirtualRootFactory, &ISmartRuleInfos::setFavoritesVirtualRootFactory},
    {"firefox", &ISmartRuleInfos::getFirefoxVirtualRootFactory, &ISmartRuleInfos::setFirefoxVirtualRootFactory},
    {"thunderbird", &ISmartRuleInfos::getThunderbirdVirtualRootFactory,
     &ISmartRuleInfos::setThunderbirdVirtualRootFactory},
    {"googlechrome", &ISmartRuleInfos::getChromeVirtualRootFactory, &ISmartRuleInfos::setChromeVirtualRootFactory},
    {"windows-commapps", &ISmartRuleInfos::getWindowsCommunicationsAppsVirtualRootFactory,
     &ISmartRuleInfos::setWindowsCommunicationsAppsVirtualRootFactory},
    {"msedge", &ISmartRuleInfos::getMicrosoftEdgeVirtualRootFactory,
     &ISmartRuleInfos::setMicrosoftEdgeVirtualRootFactory},
};

CBackupPath backupPathAttribute(const wxXmlNode* node, const char* name) {
  return CBackupPath::fromBackupPathString(attribute(node, name));
}

P<TSet<String>> setFromChildren(wxXmlNode* node, const char* name, const char* attr) {
  P<TSet<String>> set = basq::makeP<TSet<String>>();
  forEachElement(node, [&](wxXmlNode* child) {
    if (!planxml::isNamed(child, name)) return;
    const String value = attribute(child, attr);
    if (!value.isEmpty()) set->add(value);
  });
  return set->isEmpty() ? nullptr : set;
}

void addSetChildren(wxXmlNode* node, const TSet<String>* set, const char* name, const char* attr) {
  if (!set) return;
  for (const String& value : *set) {
    NodePtr child = element(name);
    addAttribute(child.get(), attr, value);
    addChild(node, std::move(child));
  }
}

}  // namespace

// Plans.

P<IBackupPlanBase> X::createPlanFromXML(wxXmlNode* node, bool warn) {
  if (planxml::isNamed(node, "backup-plan")) return createFileBasedPlanFromXML(node, warn);
  if (planxml::isNamed(node, "image-backup-plan")) return createImageBasedPlanFromXML(node, warn);
  throw basq::CError("Invalid backup plan XML root node: '" + paneli::fromWX(node->GetName()) + "'");
}

wxXmlNode* X::createXMLNodeFromPlan(const IBackupPlanBase* plan) {
  if (auto* file = dynamic_cast<const IBackupPlan*>(plan)) return createXMLNodeFromFileBasedPlan(file);
  if (auto* image = dynamic_cast<const CImageBackupPlan*>(plan)) return createXMLNodeFromImageBasedPlan(image);
  throw CUnknownBackupPlanTypeError(plan);
}

P<IBackupPlan> X::createFileBasedPlanFromXML(wxXmlNode* node, bool warn) {
  P<CBackupPlan> plan = basq::makeP<CBackupPlan>(attribute(node, "id"));
  readPlanAttributes(node, *plan, false);
  forEachElement(node, [&](wxXmlNode* child) {
    const bool exclude = planxml::isNamed(child, "exclude");
    if (exclude || planxml::isNamed(child, "include")) {
      forEachElement(child, [&](wxXmlNode* rulesNode) {
        if (!planxml::isNamed(rulesNode, "rules")) return;
        P<IBackupRules> rules = createRulesFromXML(rulesNode, !exclude);
        if (exclude)
          plan->setExclusionRules(rules.get());
        else
          plan->setInclusionRules(rules.get());
      });
    } else if (planxml::isNamed(child, "backup-options")) {
      *plan->getOptions() = *createBackupOptionsFromXML(child);
    } else if (planxml::isNamed(child, "schedule")) {
      plan->setSchedule(createScheduleFromXML(child).get());
    } else if (planxml::isNamed(child, "location")) {
      plan->setLocation(createLocationFromXML(child).get());
    } else if (planxml::isNamed(child, "smart-info")) {
      plan->setSmartRuleInfos(createSmartRuleInfosFromXML(child, warn).get());
    } else if (planxml::isNamed(child, "user-proxy-folder-list")) {
      initUserProxyFoldersFromXML(child, *plan);
    } else if (planxml::isNamed(child, "user-command-list")) {
      plan->setUserCommands(createUserCommandsFromXML(child).get());
    }
  });
  return plan;
}

P<CImageBackupPlan> X::createImageBasedPlanFromXML(wxXmlNode* node, bool) {
  // Every image format counts: a build with only one of them must read the
  // plans it writes.
  const P<CAppConfig>& config = CAppConfig::get();
  if (!config->getVMDKImageBackupFormatEnabled() && !config->getGristImageBackupFormatEnabled() &&
      !config->getVDKEImageBackupFormatEnabled()) {
    basq::logWarning("Refusing to create image backup plan object from XML - image backup is not supported.");
    throw CBackupPlanUnsupportedError();
  }
  P<CImageBackupPlan> plan = basq::makeP<CImageBackupPlan>(attribute(node, "id"));
  readPlanAttributes(node, *plan, true);
  forEachElement(node, [&](wxXmlNode* child) {
    if (planxml::isNamed(child, "location")) {
      plan->setLocation(createLocationFromXML(child).get());
    } else if (planxml::isNamed(child, "schedule")) {
      plan->setSchedule(createScheduleFromXML(child).get());
    } else if (planxml::isNamed(child, "source-volume-list")) {
      initImageSourceVolumesFromXML(child, plan->getSourceVolumeIDs());
    } else if (planxml::isNamed(child, "image-backup-options")) {
      P<CImageBackupOptions> read = createImageBackupOptionsFromXML(child);
      *plan->getOptions() = *read;
    } else if (planxml::isNamed(child, "user-proxy-folder-list")) {
      initUserProxyFoldersFromXML(child, *plan);
    } else if (planxml::isNamed(child, "user-command-list")) {
      plan->setUserCommands(createUserCommandsFromXML(child).get());
    }
  });
  return plan;
}

wxXmlNode* X::createXMLNodeFromFileBasedPlan(const IBackupPlan* plan) {
  NodePtr node = element("backup-plan");
  addPlanAttributes(node.get(), *plan);
  NodePtr exclude = element("exclude");
  exclude->AddChild(createXMLNodeFromRules(plan->getExclusionRules().get()));
  addChild(node.get(), std::move(exclude));
  NodePtr include = element("include");
  include->AddChild(createXMLNodeFromRules(plan->getInclusionRules().get()));
  addChild(node.get(), std::move(include));
  node->AddChild(createXMLNodeFromBackupOptions(*plan->getOptions()));
  node->AddChild(createXMLNodeFromSchedule(plan->getSchedule().get()));
  node->AddChild(createXMLNodeFromLocation(plan->getLocation().get()));
  basq::PC<ISmartRuleInfos> infos = plan->getSmartRuleInfos();
  node->AddChild(infos ? createXMLNodeFromSmartRuleInfos(infos.get()) : element("smart-info").release());
  node->AddChild(createXMLNodeFromUserProxyFolders(*plan));
  node->AddChild(createXMLNodeFromUserCommands(plan->getUserCommands().get()));
  return node.release();
}

wxXmlNode* X::createXMLNodeFromImageBasedPlan(const CImageBackupPlan* plan) {
  NodePtr node = element("image-backup-plan");
  addPlanAttributes(node.get(), *plan);
  node->AddChild(createXMLNodeFromSchedule(plan->getSchedule().get()));
  node->AddChild(createXMLNodeFromLocation(plan->getLocation().get()));
  node->AddChild(createXMLNodeFromImageSourceVolumes(plan->copySourceVolumeIDs()));
  node->AddChild(createXMLNodeFromImageBackupOptions(*plan->getOptions()));
  node->AddChild(createXMLNodeFromUserCommands(plan->getUserCommands().get()));
  node->AddChild(createXMLNodeFromUserProxyFolders(*plan));
  node->AddChild(createLegacyLoadPreventionXMLNode());
  return node.release();
}

wxXmlNode* X::createLegacyLoadPreventionXMLNode() {
  NodePtr node = element("backup-options");
  addTextElement(node.get(), "format", backupFormatToString(backupFormatImage));
  addTextElement(node.get(), "compress", u"--invalid--");
  return node.release();
}

// Smart rule infos.

P<ISmartRuleInfos> X::createSmartRuleInfosFromXML(wxXmlNode* node, bool warn) {
  P<ISmartRuleInfos> infos = basq::makeP<CSmartRuleInfos>();
  forEachElement(node, [&](wxXmlNode* child) {
    for (const SmartRoot& root : kSmartRoots) {
      if (!planxml::isNamed(child, root.element)) continue;
      forEachElement(child, [&](wxXmlNode* factoryNode) {
        P<IVirtualRootFactory> factory = createVirtualRootFactoryFromXML(factoryNode, warn);
        ((*infos).*root.set)(factory.get());
      });
    }
  });
  return infos;
}

wxXmlNode* X::createXMLNodeFromSmartRuleInfos(const ISmartRuleInfos* infos) {
  NodePtr node = element("smart-info");
  for (const SmartRoot& root : kSmartRoots) {
    P<IVirtualRootFactory> factory = (infos->*root.get)();
    if (!factory) continue;
    NodePtr app = element(root.element);
    app->AddChild(createXMLNodeFromVirtualRootFactory(factory.get()));
    // Each before the ones already written.
    if (wxXmlNode* first = node->GetChildren())
      node->InsertChild(app.release(), first);
    else
      node->AddChild(app.release());
  }
  return node.release();
}

P<IVirtualRootFactory> X::createVirtualRootFactoryFromXML(wxXmlNode* node, bool warn) {
  if (planxml::isNamed(node, "root-folder")) return createVirtualRootFolderFactoryFromXML(node, warn);
  if (planxml::isNamed(node, "root-mount-point")) return createVirtualRootMountPointFactoryFromXML(node, warn);
  return nullptr;
}

wxXmlNode* X::createXMLNodeFromVirtualRootFactory(const IVirtualRootFactory* factory) {
  if (auto* mount = dynamic_cast<const CVirtualRootMountPointFactory*>(factory))
    return createXMLNodeFromVirtualRootMountPointFactory(mount);
  if (auto* folder = dynamic_cast<const CVirtualRootFolderFactory*>(factory))
    return createXMLNodeFromVirtualRootFolderFactory(folder);
  throw basq::CError("Unknown root factory type");
}

P<CVirtualRootFolderFactory> X::createVirtualRootFolderFactoryFromXML(wxXmlNode* node, bool warn) {
  P<CVirtualRootFolderFactory> factory = basq::makeP<CVirtualRootFolderFactory>(backupPathAttribute(node, "path"));
  addVirtualFileObjectFactoryChildrenFromXML(node, factory.get(), warn);
  return factory;
}

P<CVirtualRootMountPointFactory> X::createVirtualRootMountPointFactoryFromXML(wxXmlNode* node, bool) {
  const CBackupPath root = backupPathAttribute(node, "path"), base = backupPathAttribute(node, "basepath");
  P<TSet<String>> paths = createExcludeRealPathsFromChildNodes(node);
  P<TSet<String>> patterns = createExcludeNamePatternsFromChildNodes(node);
  return basq::makeP<CVirtualRootMountPointFactory>(root, base, paths.get(), patterns.get());
}

P<CVirtualFolderFactory> X::createVirtualFolderFactoryFromXML(wxXmlNode* node, bool warn) {
  P<CVirtualFolderFactory> factory = basq::makeP<CVirtualFolderFactory>(attribute(node, "name"));
  addVirtualFileObjectFactoryChildrenFromXML(node, factory.get(), warn);
  return factory;
}

P<CVirtualMountPointFactory> X::createVirtualMountPointFactoryFromXML(wxXmlNode* node, bool) {
  const String name = attribute(node, "name");
  const CBackupPath base = backupPathAttribute(node, "basepath");
  P<TSet<String>> paths = createExcludeRealPathsFromChildNodes(node);
  P<TSet<String>> patterns = createExcludeNamePatternsFromChildNodes(node);
  return basq::makeP<CVirtualMountPointFactory>(name, base, paths.get(), patterns.get());
}

P<CVirtualFileFactory> X::createVirtualFileFactoryFromXML(wxXmlNode* node) {
  const CBackupPath base = backupPathAttribute(node, "basepath");
  return basq::makeP<CVirtualFileFactory>(attribute(node, "name"), base);
}

wxXmlNode* X::createXMLNodeFromVirtualRootFolderFactory(const CVirtualRootFolderFactory* factory) {
  NodePtr node = element("root-folder");
  addAttribute(node.get(), "path", factory->getRootBackupPath().getPath());
  addVirtualFileObjectFactoryChildrenToXMLNode(node.get(), factory);
  return node.release();
}

wxXmlNode* X::createXMLNodeFromVirtualRootMountPointFactory(const CVirtualRootMountPointFactory* factory) {
  NodePtr node = element("root-mount-point");
  addAttribute(node.get(), "path", factory->getRootBackupPath().getPath());
  addAttribute(node.get(), "basepath", factory->getFolderRealBackupPath().getPath());
  addExcludeRealPathChildNodes(node.get(), factory->getExcludeRealPaths());
  addExcludeNamePatternChildNodes(node.get(), factory->getExcludeNamePatterns());
  return node.release();
}

wxXmlNode* X::createXMLNodeFromVirtualFolderFactory(const CVirtualFolderFactory* factory) {
  NodePtr node = element("folder");
  addAttribute(node.get(), "name", factory->getFolderName());
  addVirtualFileObjectFactoryChildrenToXMLNode(node.get(), factory);
  return node.release();
}

wxXmlNode* X::createXMLNodeFromVirtualMountPointFactory(const CVirtualMountPointFactory* factory) {
  NodePtr node = element("mount-point");
  addAttribute(node.get(), "name", factory->getFolderName());
  addAttribute(node.get(), "basepath", factory->getFolderRealBackupPath().getPath());
  addExcludeRealPathChildNodes(node.get(), factory->getExcludeRealPaths());
  addExcludeNamePatternChildNodes(node.get(), factory->getExcludeNamePatterns());
  return node.release();
}

wxXmlNode* X::createXMLNodeFromVirtualFileFactory(const CVirtualFileFactory* factory) {
  NodePtr node = element("file");
  addAttribute(node.get(), "name", factory->getFileName());
  addAttribute(node.get(), "basepath", factory->getFileRealBackupPath().getPath());
  return node.release();
}

void X::addVirtualFileObjectFactoryChildrenFromXML(wxXmlNode* node, CVirtualFolderFactoryBase* folder, bool warn) {
  forEachElement(node, [&](wxXmlNode* child) {
    if (planxml::isNamed(child, "folder")) {
      folder->addChildFactory(createVirtualFolderFactoryFromXML(child, warn).get());
    } else if (planxml::isNamed(child, "mount-point")) {
      folder->addChildFactory(createVirtualMountPointFactoryFromXML(child, warn).get());
    } else if (planxml::isNamed(child, "file")) {
      P<CVirtualFileFactory> file = createVirtualFileFactoryFromXML(child);
      if (file->getFileName().contains(u':')) {
        if (warn)
          basq::logWarning("Ignored virtual file factory with invalid file name (contains ':'):" + file->getFileName());
      } else {
        folder->addChildFactory(file.get());
      }
    }
  });
}

void X::addVirtualFileObjectFactoryChildrenToXMLNode(wxXmlNode* node, const CVirtualFolderFactoryBase* folder) {
  P<basq::ITEnum<P<IVirtualFileObjectFactory>>> children = folder->getChildrenIEnum();
  P<IVirtualFileObjectFactory> child;
  while (children->next(child)) {
    if (auto* sub = dynamic_cast<const CVirtualFolderFactory*>(child.get()))
      node->AddChild(createXMLNodeFromVirtualFolderFactory(sub));
    else if (auto* file = dynamic_cast<const CVirtualFileFactory*>(child.get()))
      node->AddChild(createXMLNodeFromVirtualFileFactory(file));
    else if (auto* mount = dynamic_cast<const CVirtualMountPointFactory*>(child.get()))
      node->AddChild(createXMLNodeFromVirtualMountPointFactory(mount));
    else
      throw basq::CError("Unknown virtual file object found");
  }
}

P<TSet<String>> X::createExcludeRealPathsFromChildNodes(wxXmlNode* node) {
  return setFromChildren(node, "exclude-real-path", "path");
}

P<TSet<String>> X::createExcludeNamePatternsFromChildNodes(wxXmlNode* node) {
  return setFromChildren(node, "exclude-name-pattern", "pattern");
}

void X::addExcludeRealPathChildNodes(wxXmlNode* node, const TSet<String>* paths) {
  addSetChildren(node, paths, "exclude-real-path", "path");
}

void X::addExcludeNamePatternChildNodes(wxXmlNode* node, const TSet<String>* patterns) {
  addSetChildren(node, patterns, "exclude-name-pattern", "pattern");
}

}  // namespace strx
