/*
 * Puts backup plans into the client's plan directory, changes them there and takes them out, along
 * with the passwords and logins that sit in a plan's control folder. PlanStore writes secrets and
 * plan data first and registers the plan last, so a step that throws leaves the directory as it
 * was. PlanDeleter goes the other way: it deregisters first, deletes the backup data if asked, and
 * clears the control folder last, because the logins for the storage are read from it. The free
 * functions read stored secrets and repair a location whose folder name is not the plan's id.
 */
#include "hgwy/PlanStore.h"

#include <set>

#include "basq/Buffer.h"
#include "basq/Error.h"
#include "basq/Files.h"
#include "basq/Log.h"
#include "hgwy/ApiCoreError.h"
#include "hgwy/ApiCoreHelpers.h"
#include "strx/BackupChestFactory.h"
#include "strx/BackupDaemonController.h"
#include "strx/BackupLocations.h"
#include "strx/BackupOptionsBase.h"
#include "strx/BackupPlanDirectory.h"
#include "strx/DefaultFolders.h"
#include "strx/FileSystemBackupLocation.h"
#include "strx/LocalStorage.h"
#include "strx/PlanFiles.h"
#include "strx/PlanInterfaces.h"
#include "strx/PlanLogins.h"
#include "strx/SecretFiles.h"
#include "strx/ServiceConfiguration.h"
#include "strx/StorageInterfaces.h"
#include "strx/StoragePlanOwner.h"

namespace hgwy {

using basq::CURI;
using basq::P;
using basq::String;

namespace {

// Control folders hold the plan's passwords and logins: the user's only.
constexpr int kFolderMode = 0700;

// A missing file gives an empty string, so callers cannot tell a password that was never stored
// from an empty one.
std::string readPasswordFile(const WindowsPath& path) {
  if (!basq::fileExists(path)) return std::string();
  basq::TCryptBuffer<char> password;
  strx::loadPasswordFromFile(password, path);
  // Built from pointer and length, so the buffer needs no terminating zero.
  return std::string(password.data(), password.size());
}

// Only SMTP mailing keeps its password beside the plan.
void writeOrDeleteSmtpPassword(const strx::IBackupPlanBase& plan, const basq::TCryptBuffer<char>& smtpPassword) {
  // The plan's present mail type decides, not the password passed in: a plan switched from SMTP to
  // another type loses its old file here, and the given password is ignored.
  const WindowsPath path = strx::getMailReportSMTPPasswordFilePath(WindowsPath(plan.getControlFolder()));
  if (plan.getOptionsBase()->getReportMailType() == strx::backupReportMailSMTP)
    strx::storePasswordInFile(smtpPassword, path);
  else
    basq::deleteFile(path, basq::kIgnoreNotFound, basq::kStateFileRetries, basq::kClearReadOnly);
}

}  // namespace

// --- locations

P<strx::CFileSystemBackupLocation> makeBackupLocationWithFolderName(const String& subFolderName,
                                                                    const strx::CVolumeBasedURI& dynamicParent,
                                                                    const CURI& staticParent) {
  return new strx::CFileSystemBackupLocation(subFolderName, dynamicParent, staticParent);
}

// Returns the location to use from now on, or null for a plan that has none. A repair is tried
// only for a file URI whose last part differs from the plan's id, ignoring case. It goes through
// only if the registered folder is missing and a sibling named by the id exists: with id Docs and
// registered folder /backups/Temp, that sibling is /backups/Docs. The repair changes the caller's
// plan in place and registers it again, so callers must use the returned location, not one they
// fetched before.
P<strx::CFileSystemBackupLocation> fixPlanLocationAndRegistration(basq::IFileSystem& fileSystem,
                                                                  strx::IBackupPlanBase& plan,
                                                                  strx::IBackupPlanDirectory& directory) {
  P<strx::IBackupLocation> current = plan.getLocation();
  if (!current) return nullptr;
  P<strx::CFileSystemBackupLocation> location = basq::castTo<strx::CFileSystemBackupLocation>(current);
  location->tryUpdateParentFolder();
  const CURI folder = location->getBackupFolderURI();
  const String id = plan.getID();
  if (!folder.isFileURI() || folder.getName().toLower() == id.toLower()) return location;
  try {
    // A folder that exists wins whatever its name is; a name other than the id is not an error by
    // itself.
    if (fileSystem.pathExists(folder)) return location;
    CURI alternative = folder.getParent();
    // The id is escaped because it becomes part of a URI path, and the slash is added only where
    // the parent lacks one: "/b/" and "/b" both lead to "/b/Docs".
    alternative.setPath(alternative.getPath().endsWith(u"/") ? alternative.getPath() + CURI::escape(id)
                                                             : alternative.getPath() + u"/" + CURI::escape(id));
    if (!fileSystem.pathExists(alternative)) return location;
    basq::logWarning(u"Found potential bad Gen26 plan with incorrect location path. Iid: " + id +
                     u". Registered location: " + folder.toString(true) +
                     u" does not exist, but a folder with the plan name does exist: " + alternative.toString(true) +
                     u". Updating location and plan registration.");
    // Both parent URIs are carried over, so just the folder's own name changes.
    P<strx::CFileSystemBackupLocation> repaired = makeBackupLocationWithFolderName(
        id, location->getDynamicParentFolderURI(), location->getStaticParentFolderURI());
    // Set before the plan and the directory are touched: if registering throws, the error is
    // logged below and the caller still gets the repaired location.
    location = repaired;
    plan.setLocation(repaired.get());
    basq::logInfo(u"Updating plan in plan directory.");
    directory.add(&plan);
    basq::logInfo(u"Plan location successfully updated.");
  } catch (const std::exception& e) {
    basq::logWarning(e, u"Unexpected exception while processing Gen26 workaround for plan " + id + u". Ignoring.");
  }
  return location;
}

std::string readEncryptionPasswordFile(const WindowsPath& controlFolder) {
  return readPasswordFile(strx::getControlFolderEncryptPasswordFilePath(controlFolder));
}

std::string readSmtpPasswordFile(const WindowsPath& controlFolder) {
  return readPasswordFile(strx::getMailReportSMTPPasswordFilePath(controlFolder));
}

// Gives one entry per root URI, with nothing but the base URI filled in; the credentials are for
// the caller to add. The set drops roots that are named twice and puts the entries in sorted
// order.
Ziza::UriLoginList getNeededSourceLoginsOfPlan(const strx::IBackupPlanBase& plan) {
  std::set<String> roots;
  strx::getRootURIsNeedingLoginForPlanSources(roots, &plan);
  Ziza::UriLoginList logins;
  for (const String& root : roots) {
    Ziza::UriLogin login;
    login.setBaseUri(CURI(root).toNormalized().toString(false).toUTF8());
    logins.AddLast(login);
  }
  return logins;
}

// --- the plan store

PlanStore::PlanStore(strx::IBackupPlanDirectory* directory, strx::IBackupDaemonController* serviceController,
                     strx::CConfiguration* configuration)
    : m_directory(directory), m_serviceController(serviceController), m_configuration(configuration) {}

PlanStore::~PlanStore() = default;

// The remote client settings are read anew on each call, so a factory should serve one operation
// and not be kept.
P<strx::CBackupChestFactory> PlanStore::makeChestFactory() const {
  return new strx::CBackupChestFactory(m_configuration->getRemoteClientSettings().get(), strx::kNoChestCreatorsFlag);
}

// The chest object is local to this call; what counts is the returned reservation, which the
// caller must hold for as long as it works on the chest.
P<strx::IChestResources> PlanStore::reserveChest(strx::CBackupChestFactory& factory,
                                                 strx::CFileSystemBackupLocation* location,
                                                 const WindowsPath& controlFolder, int backupFormat) const {
  P<strx::IBackupChest> chest =
      factory.createChestObject(location, controlFolder, static_cast<strx::BackupFormat>(backupFormat));
  return chest->syncReserveResources();
}

// Replaces whatever control folder the plan named and creates the new one on disk. It must run
// before a password or login path is derived from the plan, as those paths start from
// getControlFolder.
void PlanStore::giveDefaultControlFolder(strx::IBackupPlanBase& plan) const {
  const WindowsPath folder = strx::getDefaultUserPlanControlFolder(m_configuration->getIDForPaths(), &plan);
  basq::ensureFolderExists(folder, kFolderMode);
  plan.setControlFolder(folder.toString());
}

// A control folder that the plan already names is kept, and only an empty one is filled in;
// importPlan differs in this. The plan reaches the directory only if createBackupPlan did not
// throw.
void PlanStore::createPlan(strx::IBackupPlanBase& plan, const std::string& encryptionPassword,
                           basq::CFileSystemLoginManager& logins, const std::string& smtpPassword) {
  const auto password = basq::TCryptBuffer<char>::fromString(encryptionPassword);
  const auto smtp = basq::TCryptBuffer<char>::fromString(smtpPassword);
  P<strx::CBackupChestFactory> chests = makeChestFactory();
  if (plan.getControlFolder().isEmpty()) giveDefaultControlFolder(plan);
  strx::createBackupPlan(&plan, &logins, &password, &smtp, chests.get());
  m_directory->add(&plan);
}

// Takes in a plan whose backup already exists: it stores the secrets locally and registers the
// plan, without making a chest. The control folder in the plan is always replaced, since the
// imported value may belong to another user or computer.
void PlanStore::importPlan(strx::IBackupPlanBase& plan, const std::string& encryptionPassword,
                           basq::CFileSystemLoginManager& logins, const std::string& smtpPassword) {
  const auto password = basq::TCryptBuffer<char>::fromString(encryptionPassword);
  const auto smtp = basq::TCryptBuffer<char>::fromString(smtpPassword);
  giveDefaultControlFolder(plan);
  const WindowsPath controlFolder(plan.getControlFolder());
  strx::storePasswordInFile(password, strx::getControlFolderEncryptPasswordFilePath(controlFolder));
  strx::storeBackupLogins(logins, controlFolder);
  writeOrDeleteSmtpPassword(plan, smtp);
  m_directory->add(&plan);
}

// Saves a changed plan that is already set up. The plan must name its control folder, as no
// default is given here, and location must be the one the plan is to use from now on. The
// encryption password is not a parameter: it is looked up from the location and the control
// folder.
void PlanStore::updatePlan(strx::CFileSystemBackupLocation* location, strx::IBackupPlanBase& plan,
                           basq::CFileSystemLoginManager& logins, const std::string& smtpPassword) {
  const strx::BackupFormat format = plan.getBackupFormat();
  P<basq::IFileSystem> fileSystem = makeStorageFileSystem(&logins);
  P<strx::CBackupChestFactory> chests = makeChestFactory();
  const WindowsPath controlFolder(plan.getControlFolder());
  basq::ensureFolderExists(controlFolder, kFolderMode);
  strx::storeBackupLogins(logins, controlFolder);
  writeOrDeleteSmtpPassword(plan, basq::TCryptBuffer<char>::fromString(smtpPassword));
  // Kept in a local variable until after the registration, so the chest stays reserved while the
  // password is read, the check file written and the plan saved.
  P<strx::IChestResources> reservation = reserveChest(*chests, location, controlFolder, format);

  basq::TCryptBuffer<char> password;
  // For file copy and image plans the password stays empty and is handed to the save that way.
  if (format != strx::backupFormatFileCopy && format != strx::backupFormatImage) {
    strx::loadEncryptPasswordFromLocation(password, location, controlFolder, chests.get());
    if (format == strx::backupFormatStandard && location) {
      const CURI folder = location->getBackupFolderURI();
      // Only the standard format has this check file in its folder. An existing one is left alone;
      // a missing one is made from the password just loaded.
      if (!fileSystem->fileExists(strx::CLocalStorage::getEncryptPasswordCheckFileURI(folder))) {
        basq::logInfo(u"Local storage passCheck file does not exist. Creating it.");
        strx::CLocalStorage::initEncryptPasswordCheckFile(
            fileSystem.get(), folder, String::fromUTF8(std::string_view(password.data(), password.size())));
      }
    }
  }
  try {
    strx::saveBackupPlanInItsLocation(&plan, chests.get(), password);
  } catch (const strx::CStorageOfAnotherPlanError& e) {
    // The API's answer to a location that holds other backups.
    throw ApiCoreError::folderNotEmpty(e.getMessage().toUTF8());
  }
  m_directory->add(&plan);
  // Released only now that the plan is saved and registered. When a step above throws, the P's
  // destructor releases it instead.
  reservation = nullptr;
}

// --- the plan deleter

PlanDeleter::PlanDeleter(strx::IBackupPlanDirectory* directory, const WindowsPath& plansFolder,
                         strx::IBackupDaemonController* serviceController, strx::CConfiguration* configuration)
    : m_directory(directory),
      m_plansFolder(plansFolder),
      m_serviceController(serviceController),
      m_configuration(configuration) {}

// Throws only while the plan can still be kept. Once the first block is through, trouble with the
// control folder is logged and the deletion counts as done.
void PlanDeleter::deletePlan(strx::IBackupPlanBase& plan, bool deleteBackupData) {
  bool removed = false;
  try {
    basq::logInfo(u"Removing backup plan from client directory...");
    m_directory->remove(&plan);
    // Marks that there is something to undo: if remove itself throws, the handler must not add the
    // plan.
    removed = true;
    if (deleteBackupData) {
      basq::logInfo(u"Deleting backup data...");
      // The logins lie in the control folder, which is why that folder may not go before the
      // backup data.
      P<basq::CFileSystemLoginManager> logins = strx::loadBackupLogins(WindowsPath(plan.getControlFolder()));
      P<basq::IFileSystem> fileSystem = makeStorageFileSystem(logins.get());
      P<strx::CFileSystemBackupLocation> location =
          fixPlanLocationAndRegistration(*fileSystem, plan, *m_directory);
      strx::deleteBackupLocation(location.get(), fileSystem.get(), m_configuration->getRemoteClientSettings().get());
      basq::logInfo(u"Done deleting backup data.");
    }
  } catch (const basq::CError& e) {
    basq::logError(e, u"Error deleting backup. Undoing deregistration if necessary.");
    // The plan goes back into the directory and the control folder stays, so the user still sees
    // the plan and can try the deletion again.
    if (removed) {
      basq::logInfo(u"Re-registering plan with client...");
      m_directory->add(&plan);
    }
    throw;
  }
  basq::logInfo(u"Removing plan control folder.");
  try {
    if (!plan.getControlFolder().isEmpty()) removeControlFolder(WindowsPath(plan.getControlFolder()));
  } catch (const basq::CError& e) {
    basq::logError(e, u"Error deleting plan control folder. Ignoring.");
  }
  basq::logInfo(u"Finished backup deletion.");
}

void PlanDeleter::removeControlFolder(const WindowsPath& controlFolder) {
  // A plan file names its control folder, and a plan file can come from
  // anywhere: a whole folder goes only when it is one of this user's plan
  // folders.
  const WindowsPath plansParent = strx::getDefaultUserPlansParentFolder(m_configuration->getIDForPaths());
  const WindowsPath folder = controlFolder.toAbsolute();
  // The common parent is ruled out as well: a plan naming it as its control folder would otherwise
  // take the folders of all the user's plans along.
  if (!plansParent.contains(folder) || folder.toNormalized() == plansParent.toNormalized()) {
    basq::logWarning(u"The plan's control folder is not among the user's plan folders; deleting only the plan's "
                     u"passwords and logins in it: " +
                     folder.toString());
    // Outside the plan folders just these four files are removed, by name; other content and the
    // folder itself stay.
    for (const WindowsPath& file :
         {strx::getControlFolderEncryptPasswordFilePath(folder), strx::getMailReportSMTPPasswordFilePath(folder),
          strx::getNonNetLoginFilePath(folder), strx::getLegacyNetLoginsFilePath(folder)})
      basq::deleteFile(file, basq::kIgnoreNotFound, basq::kStateFileRetries, basq::kClearReadOnly);
    return;
  }
  // Has to come before the test of the parent below, which cannot be empty while this folder is in
  // it.
  basq::unlinkFolder(folder);
  const WindowsPath parent = folder.getParent();
  const WindowsPath grandparent = parent.getParent();
  // The parent goes only if it lies directly in the plans folder, compared without regard to case.
  // With plans folder P and control folder P/x/y, the parent P/x is removed once empty; with
  // control folder P/y, the parent is P itself, its own parent is not P, and it stays.
  if (grandparent.toAbsolute().toString().toLower() == m_plansFolder.toAbsolute().toString().toLower()) {
    if (basq::isFolderEmpty(parent)) {
      basq::logInfo(u"Deleting plan control folder parent: " + parent.toString());
      basq::deleteEmptyFolder(parent, true);
    } else {
      basq::logWarning(u"Not deleting plan control folder parent (it is not empty): " + parent.toString());
    }
  } else {
    basq::logWarning(u"Not deleting plan control folder parent (it is not in the client's plan directory): " +
                     parent.toString());
  }
}

}  // namespace hgwy
