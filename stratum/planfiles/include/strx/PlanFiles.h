#pragma once
// A plan in its storage location and its control folder: the plan copy a
// location keeps (the envelope "P" of a standard storage, "__plan__" of
// plain XML in file-copy and image backup folders), the set-up of a new
// plan's control folder and storage, the deletion of a plan's local state
// and the "installed" marker.
//
// A plan copy in a location is outside input: anyone who can write there
// can write it, and plain XML needs no password. The loaders therefore
// hand a plan out without its user commands (commands run programs); they
// log that and give the commands apart, for a caller that asks the user.

#include "basq/Buffer.h"
#include "basq/FileSystem.h"
#include "basq/FileSystemLogin.h"
#include "basq/Path.h"
#include "reliq/PasswordKeyCache.h"
#include "strx/BackupParams.h"
#include "strx/BackupUserCommands.h"
#include "strx/ImageBackupPlan.h"
#include "strx/PlanDocument.h"
#include "strx/PlanInterfaces.h"
#include "strx/StorageInterfaces.h"

namespace strx {

using ControlFolder = basq::TPathImpl<basq::CWindowsPathTraits>;


// Stores the plan's envelope with parameters made for it: the password,
// the cipher and compressor its options name, and a fresh salt and session
// key each time.
void saveBackupPlanToStorage(IBackupStorage* storage, const basq::TCryptBuffer<char>& password,
                             const IBackupPlan* plan);
// Uploads the plan file made with these parameters and waits for every
// upload.
void saveBackupPlanToStorage(IBackupStorage* storage, const CBackupParams* params, const IBackupPlanBase* plan);
// Null when the storage has no plan file unless mustExist (then
// CSerializeError finding "backupplan"). wasEncrypted: whether the plan
// file's cipher was not null (plain XML is not). userCommands receives the
// copy's user commands, which the returned plan does not have.
basq::P<IBackupPlan> loadBackupPlanFromStorage(IReadOnlyBackupStorage* storage, reliq::CPasswordKeyCache& keys,
                                               bool warn, bool mustExist, bool* wasEncrypted = nullptr,
                                               basq::P<CBackupUserCommands>* userCommands = nullptr);
// By the format the location's chest detects; the text argument is not
// read. userCommands as above.
basq::P<IBackupPlanBase> loadBackupPlanFromLocation(const IBackupLocation* location, const ControlFolder& controlFolder,
                                                    IBackupChestFactory* chestFactory, reliq::CPasswordKeyCache& keys,
                                                    const basq::String& unused, bool warn, bool mustExist,
                                                    basq::P<CBackupUserCommands>* userCommands = nullptr);
// In the location the plan names, by the plan's format.
void saveBackupPlanInItsLocation(const IBackupPlanBase* plan, IBackupChestFactory* chestFactory,
                                 const basq::TCryptBuffer<char>& password);

// Sets up a new plan: its storage folder (which must be empty if it
// exists), its control folder with logins, SMTP password and backup
// password, the storage's password check file and the first plan copy. A
// failure removes what the call made in the storage folder (the folder
// itself when it made it) and the password file it wrote, so that a
// retry finds the folder as it was. Folders are made for their owner only.
void createBackupPlan(IBackupPlanBase* plan, basq::CFileSystemLoginManager* logins,
                      const basq::TCryptBuffer<char>* password, const basq::TCryptBuffer<char>* smtpPassword,
                      IBackupChestFactory* chestFactory);
// The same on a given destination file system in place of the one made
// for backups (the chest factory still makes the chest of the plan copy).
void createBackupPlan(basq::IFileSystem* destination, IBackupPlanBase* plan, basq::CFileSystemLoginManager* logins,
                      const basq::TCryptBuffer<char>* password, const basq::TCryptBuffer<char>* smtpPassword,
                      IBackupChestFactory* chestFactory);

// The state the plan controllers keep in a control folder: those of file
// plans (their own, the data-based and the file-copy backup's), then those
// of image plans.
basq::TArray<basq::String> getBackupPlanStateObjectNames();
// Deletes those items and empties the structured log; every error is
// logged and passed over. Links are left alone.
void deleteBackupPlanStateAndCache_IgnoreErrors(const ControlFolder& controlFolder);

// The empty file "installed" of the control folder: the plan is activated
// with the backup service.
bool getBackupPlanCachedInstalledFlag(const ControlFolder& controlFolder);
void setBackupPlanCachedInstalledFlag(const ControlFolder& controlFolder, bool installed);

}  // namespace strx
