#pragma once
// The file work behind the plan operations: the plan store writes a new,
// imported or changed plan into its control folder, its storage and the
// client plan directory; the plan deleter takes a plan out again. Both are
// made on the stack for one operation. And the repair of plans that an
// older version stored with a wrong backup folder.

#include <string>

#include "basq/Base.h"
#include "basq/FileSystem.h"
#include "basq/FileSystemLogin.h"
#include "basq/Path.h"
#include "hgwy/Lists.h"
#include "hgwy/LoginRecords.h"

namespace strx {
class CBackupChestFactory;
class CConfiguration;
class CFileSystemBackupLocation;
class CVolumeBasedURI;
class IBackupDaemonController;
class IBackupPlanBase;
class IBackupPlanDirectory;
class IChestResources;
}  // namespace strx

namespace hgwy {

using WindowsPath = basq::TPathImpl<basq::CWindowsPathTraits>;

// A plan on a local drive whose registered backup folder is missing while a
// folder named after the plan's id lies beside it gets that folder as its
// location, stored in the plan directory. Never fails for the repair: its
// errors are logged. Null for a plan without a location.
basq::P<strx::CFileSystemBackupLocation> fixPlanLocationAndRegistration(basq::IFileSystem& fileSystem,
                                                                        strx::IBackupPlanBase& plan,
                                                                        strx::IBackupPlanDirectory& directory);
basq::P<strx::CFileSystemBackupLocation> makeBackupLocationWithFolderName(const basq::String& subFolderName,
                                                                          const strx::CVolumeBasedURI& dynamicParent,
                                                                          const basq::CURI& staticParent);
// The passwords kept in a control folder; empty text without the file.
std::string readEncryptionPasswordFile(const WindowsPath& controlFolder);
std::string readSmtpPasswordFile(const WindowsPath& controlFolder);
// One login (empty) per root of the plan's sources that needs one, in
// normal form.
Ziza::UriLoginList getNeededSourceLoginsOfPlan(const strx::IBackupPlanBase& plan);

class PlanStore {
 public:
  PlanStore(strx::IBackupPlanDirectory* directory, strx::IBackupDaemonController* serviceController,
            strx::CConfiguration* configuration);
  // Out of line: the members' types are complete only there.
  ~PlanStore();

  // A new plan in its storage, its control folder (the default one when it
  // has none) and the directory.
  void createPlan(strx::IBackupPlanBase& plan, const std::string& encryptionPassword,
                  basq::CFileSystemLoginManager& logins, const std::string& smtpPassword);
  // A plan read from a storage: always the default control folder, its
  // passwords and logins there, then the directory; the storage's copy is
  // not written again.
  void importPlan(strx::IBackupPlanBase& plan, const std::string& encryptionPassword,
                  basq::CFileSystemLoginManager& logins, const std::string& smtpPassword);
  // A changed plan: logins and the SMTP password in its control folder, the
  // plan in its storage (the password read from there) and the directory.
  void updatePlan(strx::CFileSystemBackupLocation* location, strx::IBackupPlanBase& plan,
                  basq::CFileSystemLoginManager& logins, const std::string& smtpPassword);

  basq::P<strx::CBackupChestFactory> makeChestFactory() const;
  basq::P<strx::IChestResources> reserveChest(strx::CBackupChestFactory& factory,
                                              strx::CFileSystemBackupLocation* location,
                                              const WindowsPath& controlFolder, int backupFormat) const;

 private:
  void giveDefaultControlFolder(strx::IBackupPlanBase& plan) const;

  basq::P<strx::IBackupPlanDirectory> m_directory;
  basq::P<strx::IBackupDaemonController> m_serviceController;
  basq::P<strx::CConfiguration> m_configuration;
};

class PlanDeleter {
 public:
  PlanDeleter(strx::IBackupPlanDirectory* directory, const WindowsPath& plansFolder,
              strx::IBackupDaemonController* serviceController, strx::CConfiguration* configuration);

  // The plan leaves the directory, its backup data goes with the flag, then
  // its control folder. A failure before the control folder puts the plan
  // back and is rethrown. A control folder outside the user's plan folders
  // (a plan file can name any folder) loses only the files the store
  // writes there.
  void deletePlan(strx::IBackupPlanBase& plan, bool deleteBackupData);

 private:
  void removeControlFolder(const WindowsPath& controlFolder);

  basq::P<strx::IBackupPlanDirectory> m_directory;
  WindowsPath m_plansFolder;
  basq::P<strx::IBackupDaemonController> m_serviceController;
  basq::P<strx::CConfiguration> m_configuration;
};

}  // namespace hgwy
