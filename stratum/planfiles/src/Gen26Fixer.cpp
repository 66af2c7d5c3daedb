/*
 * Repairs plans whose registered storage folder does not carry the plan's ID as its name. A caller
 * first asks for a fallback location, with the same parent folder but the ID as folder name, and
 * once that has worked has the plan file rewritten to point there. Both methods expect file system
 * locations.
 */
#include "strx/Gen26Fixer.h"

#include "basq/Error.h"
#include "basq/Log.h"
#include "basq/StagedFileUpdate.h"
#include "strx/BackupPlanDirectory.h"
#include "strx/DefaultFolders.h"
#include "strx/FileSystemBackupLocation.h"
#include "strx/PlanDocument.h"

namespace strx {

using basq::P;
using basq::String;

namespace {

// Only the folder name changes, both parent URIs are kept: for plan ID 'p1', a folder
// 'Backups/Old' becomes 'Backups/p1'. The ID is checked first because it turns into a path
// component.
P<CFileSystemBackupLocation> locationNamedAfterPlan(const CFileSystemBackupLocation& location, const String& planID) {
  checkPlanIDUsableAsName(planID);
  return basq::makeP<CFileSystemBackupLocation>(planID, location.getDynamicParentFolderURI(),
                                                location.getStaticParentFolderURI());
}

}  // namespace

CGen26Fixer::CGen26Fixer(const basq::TPathImpl<basq::CWindowsPathTraits>& planFolder) : m_planFolder(planFolder) {}

P<IBackupLocation> CGen26Fixer::getFallbackLocationIfNecessary(IBackupLocation* location, const String& planID) {
  if (!location) throw basq::CInvalidArgError("CGen26Fixer::getFallbackLocationIfNecessary", "no location");
  const CFileSystemBackupLocation* fs = basq::castTo<CFileSystemBackupLocation>(location);
  // Null tells the caller that the folder already has the plan's name, so there is nothing else to
  // try.
  if (fs->getBackupFolderURI().getName() == planID) return nullptr;
  return locationNamedAfterPlan(*fs, planID);
}

P<IBackupPlanBase> CGen26Fixer::permanentlyFixPlanForWhichFallbackWasSuccessful(const String& planID) {
  try {
    const basq::TPathImpl<basq::CWindowsPathTraits> path =
        m_planFolder << CBackupPlanDirectory::getPlanFileName(planID);
    basq::logInfo("Fallback for plan " + planID + " was successful. Fixing plan registration in " + path.toString());
    P<IBackupPlanBase> plan = loadBackupPlanFromFileSystem(path.toString(), kWarnOnLoad, kPlanMayBeMissing);
    if (!plan) {
      basq::logWarning("Plan file '" + path.toString() + "' does not seem to exist. Cannot fix it.");
      return nullptr;
    }
    basq::logInfo("Successfully loaded plan.");
    P<IBackupLocation> oldLocation = plan->getLocation();
    P<CFileSystemBackupLocation> newLocation =
        locationNamedAfterPlan(*basq::castTo<CFileSystemBackupLocation>(oldLocation.get()), planID);
    basq::logInfo("Backup storage folder was registered as '" + oldLocation->getDescription() +
                  "' but is actually '" + newLocation->getDescription() + "'.");
    plan->setLocation(newLocation.get());
    // The new content is written under a separate name in the plan folder. If saving throws,
    // finish is not reached, and the outer handler turns the error into a null result.
    const basq::TPathImpl<basq::CWindowsPathTraits> temp =
        m_planFolder << ("tmp-" + CBackupPlanDirectory::getPlanFileName(planID));
    basq::CStagedFileUpdate update(path, false, temp);
    try {
      saveBackupPlanToStream(*update.getOutStream(), plan.get());
    } catch (const std::exception& e) {
      basq::logError(e, "Error storing plan to temp file: " + temp.toString());
      throw;
    }
    update.finish(true);
    basq::logInfo("Plan file successfully updated");
    return plan;
  } catch (const std::exception& e) {
    basq::logError(e, "Exception while fixing plan. Ignoring.");
    return nullptr;
  }
}

}  // namespace strx
