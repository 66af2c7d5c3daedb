// Whole stored plans: the plan document of either kind, read as a plan
// file or a storage's plan copy gives it, written again and read back.

#include "../FuzzSupport.h"
#include "strx/AppConfig.h"
#include "strx/BackupPlan.h"
#include "strx/ImageBackupPlan.h"
#include "strx/PlanDocument.h"
#include "strx/SmartRuleInfos.h"
#include "strx/VirtualFileObjectFactories.h"

namespace {

void readDocument(const uint8_t* data, size_t size) {
  const basq::String text = basq::String::fromUTF8(std::string_view(reinterpret_cast<const char*>(data), size));
  basq::P<strx::IBackupPlanBase> plan = strx::loadBackupPlanFromXMLString(text, true);
  strx::loadBackupPlanFromXMLString(strx::saveBackupPlanToXMLString(plan.get()), false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool configured = [] {
    strx::CAppConfig::get()->setValueNonPersistent("vmdkImageBackupFormatEnabled", "1");
    return true;
  }();
  (void)configured;
  // The selector leaves room for the other stored forms of a plan.
  strxfuzz::selector(data, size);
  strxfuzz::tolerate([&] { readDocument(data, size); });
  return 0;
}

extern "C" void StrxFuzzSeeds(strxfuzz::SeedPut put) {
  auto seed = [&](const char* name, unsigned which, const strx::IBackupPlanBase* plan) {
    const std::string text = strx::saveBackupPlanToXMLString(plan).toUTF8();
    strxfuzz::putSeed(put, std::string("ours-") + name, which, text.data(), text.size());
  };
  basq::P<strx::CBackupPlan> file = basq::makeP<strx::CBackupPlan>(u"seed");
  file->setName(u"Documents");
  file->getInclusionRules()->add(basq::makeP<strx::CRule>(
      basq::makeP<strx::CFileSet>(strx::CBackupPathSet(basq::String(u"C:\\Users")), u"*.doc",
                                  strx::CFileSet::Recursive, strx::CFileSet::FoldersTransparent,
                                  strx::CFileSet::CaseInsensitive).get(),
      true, u"id"));
  basq::P<strx::CVirtualRootFolderFactory> root =
      basq::makeP<strx::CVirtualRootFolderFactory>(strx::CBackupPath(basq::String(u"|$outlook|/")));
  basq::P<strx::CVirtualFolderFactory> folder = basq::makeP<strx::CVirtualFolderFactory>(u"Mail");
  folder->addChildFactory(
      basq::makeP<strx::CVirtualFileFactory>(u"a.pst", strx::CBackupPath(basq::String(u"C:\\a.pst"))).get());
  root->addChildFactory(folder.get());
  basq::TSet<basq::String> patterns{u"*.tmp"};
  root->addChildFactory(basq::makeP<strx::CVirtualMountPointFactory>(
                            u"Sig", strx::CBackupPath(basq::String(u"C:\\Sig")), nullptr, &patterns)
                            .get());
  file->getSmartRuleInfos()->setOutlookVirtualRootFactory(root.get());
  file->getSmartRuleInfos()->setFirefoxVirtualRootFactory(
      basq::makeP<strx::CVirtualRootMountPointFactory>(strx::CBackupPath(basq::String(u"|$firefox|/")),
                                                       strx::CBackupPath(basq::String(u"C:\\Firefox")), &patterns,
                                                       nullptr)
          .get());
  file->getUserCommands()->setBeforeStartCommand(strx::CUserCommand(u"run.cmd", true));
  seed("file-plan", 0, file.get());
  basq::P<strx::CImageBackupPlan> image = basq::makeP<strx::CImageBackupPlan>(u"seed-image");
  image->getSourceVolumeIDs().add(
      basq::CVolumeID::fromString(u"\\\\?\\Volume{12345678-0000-0000-0000-000000000000}\\"));
  seed("image-plan", 0, image.get());
}
