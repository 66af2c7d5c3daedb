/*
 * Runs file system chests against real folders in a temporary directory and checks what they leave
 * on disk, return or throw. The fixture names a chest folder but does not create it, so a test
 * either builds the contents it wants or leaves the folder missing to play a lost storage. Format
 * detection comes first, since verification, storage creation and repair depend on what the folder
 * is found to hold. Reservation and free-space tests swap in a scripted file system, and the
 * permission wrapper is tested over a counting chest. The last tests cover folder-name parsing
 * and, when run as root, the repair of ownership and modes.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "basq/Files.h"
#include "basq/LocalFileSystem.h"
#include "basq/Log.h"
#include "basq/Signal.h"
#include "netloom/NetRequestError.h"
#include "strx/BackupChestFactory.h"
#include "strx/BackupStorageProperties.h"
#include "strx/FileCopyStorage.h"
#include "strx/FileSystemBackupChest.h"
#include "strx/BackupPlan.h"
#include "strx/ImageBackupPlan.h"
#include "strx/PlanDocument.h"
#include "strx/ImageBackupFolderNames.h"
#include "strx/PermissionFixingBackupChest.h"
#include "strx/StorageLocations.h"
#include "strx/WindowsFileSystemAccessManager.h"
#include "strxtest/TempDir.h"

using basq::CURI;
using basq::P;
using basq::String;
using namespace strx;
namespace fs = std::filesystem;

namespace {

// Serves in two directions: as the format detection reports when it recognises nothing, and as the
// constructor argument of a chest that is to take its format from the folder.
constexpr BackupFormat kNone = static_cast<BackupFormat>(-1);

// Members are initialised in the order of declaration, so dir must stay ahead of folder, whose
// initialiser reads dir.path().
struct Chest : ::testing::Test {
  strxtest::TempDir dir;
  P<basq::IFileSystem> files = new basq::CFileSystem();
  fs::path folder = dir.path() / "chest";

  CURI uri(const fs::path& p) const { return CURI(basq::fromHostPath(p.string()), false); }
  // Creates the parents too, so a table row can name a deep path in one call. The content is a
  // single "x", so a format found from such a file comes from its name and place, not from valid
  // data in it.
  void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }
  // Format and version are set independently, so a test can pair a known format with a version the
  // chest must refuse. A second call replaces the earlier values.
  void writeProperties(const char* format, int version) {
    CBackupStorageProperties properties;
    properties.setBackupFormat(backupFormatToInt(format));
    properties.setDataVersion(version);
    properties.storeInFile(files, uri(folder / "__storageProperties__"));
  }
  // Built from the parent directory plus the name "chest", which together lead to the same path as
  // folder. A chest made from this location therefore sees what the tests put in folder.
  CFileSystemBackupLocation location() const {
    return CFileSystemBackupLocation(String("chest"), CVolumeBasedURI(), uri(dir.path()));
  }
};

TEST_F(Chest, FormatsAreFoundFromTheFolderAsTheTableSays) {
  // A row whose format is kNone also expects the call to return false. The version still differs
  // in that case: -1 for an empty folder, 0 for one that holds something unrecognised.
  struct Case {
    const char* what;
    std::function<void(Chest&)> make;
    BackupFormat format;
    int version;
  };
  const Case cases[] = {
      {"empty", [](Chest&) {}, kNone, -1},
      {"data and dataz", [](Chest& c) { fs::create_directories(c.folder / "data"), fs::create_directories(c.folder / "dataz"); },
       backupFormatFileCopy, 0},
      {"the properties file wins", [](Chest& c) {
         // A data folder alone would give backupFormatFileCopy, so the fileZIP result shows that
         // the stored properties are preferred to the layout.
         fs::create_directories(c.folder / "data");
         c.writeProperties("fileZIP", 0);
       }, backupFormatFileZIP, 0},
      {"only an index", [](Chest& c) { c.touch(c.folder / "index"); }, backupFormatStandard, 0},
      {"a write cache", [](Chest& c) { fs::create_directories(c.folder / "writeCache"); }, backupFormatStandard, 0},
      {"vmdk before vdke", [](Chest& c) {
         // Both disk files lie in the same volume folder, so the outcome depends on precedence
         // alone: the vmdk decides and the format is backupFormatImage.
         c.touch(c.folder / "2024-03-01 10-20-30" / "Disk 0 -- C=)" / "disk.vdke");
         c.touch(c.folder / "2024-03-01 10-20-30" / "Disk 0 -- C=)" / "disk.vmdk");
       }, backupFormatImage, 0},
      {"a hash-file disk under base", [](Chest& c) { c.touch(c.folder / "base" / "Disk 1 -- D=)" / "disk.gristdisk"); },
       backupFormatImageGrist, 0},
      {"a folder that is no revision", [](Chest& c) { c.touch(c.folder / "2024-13-01 10-20-30" / "Disk 0 -- C" / "disk.vmdk"); },
       kNone, 0},
      {"unrelated files", [](Chest& c) { c.touch(c.folder / "notes.txt"); }, kNone, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row starts from an empty folder, otherwise the files of the row before would take part
    // in the detection.
    fs::remove_all(folder);
    fs::create_directories(folder);
    c.make(*this);
    // Left uninitialised because detection has to fill in both outputs even when it returns false;
    // the checks below read them in every row.
    BackupFormat format;
    int32_t version;
    bool properties = true;
    const bool found = CFileSystemBackupChest::tryDetectChestFormatAndDataVersion(files, uri(folder), format, version,
                                                                                   &properties);
    EXPECT_EQ(found, c.format != kNone);
    EXPECT_EQ(format, c.format);
    EXPECT_EQ(version, c.version);
  }
  // A missing folder is not treated like an empty one: it throws a lost-storage error instead of
  // returning false, so an unreachable chest cannot be mistaken for a new one.
  fs::remove_all(folder);
  BackupFormat format;
  int32_t version;
  try {
    CFileSystemBackupChest::tryDetectChestFormatAndDataVersion(files, uri(folder), format, version);
    FAIL();
  } catch (const CStorageLostError& e) {
    EXPECT_EQ(e.getCode(), CStorageLostError::storageUnavailable);
    EXPECT_TRUE(e.getTrace().contains(String("tryDetectChestFormatAndDataVersion")));
  }
}

// The last argument of verifyOrInitChestFormat says whether the chest may be written. With true an
// empty folder gets its properties file, with false the folder is left as it was. The steps build
// on one another, so their order matters.
TEST_F(Chest, VerificationWritesThePropertiesOfANewChestAndRefusesAnother) {
  fs::create_directories(folder);
  CFileSystemBackupChest::verifyOrInitChestFormat(files, uri(folder), backupFormatStandard, 0, true);
  ASSERT_TRUE(fs::exists(folder / "__storageProperties__"));
  EXPECT_EQ(CBackupStorageProperties::loadFromFile(files, uri(folder / "__storageProperties__"))->getBackupFormat(),
            backupFormatStandard);
  // The call above has just stored the standard format, so asking for file copy is a mismatch. The
  // error carries the expected format as a property in text form, which is why it is compared with
  // a string.
  try {
    CFileSystemBackupChest::verifyOrInitChestFormat(files, uri(folder), backupFormatFileCopy, 0, true);
    FAIL();
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(), String("Internal error: backup chest has an unexpected format."));
    EXPECT_EQ(e.getProp("expectedFormat"), String("2"));
  }
  // The format now matches again and the version alone is wrong, so the refusal below comes from
  // the version check.
  writeProperties("standard", 1);
  // Has to exist before the calls whose messages are looked for. It stays in scope to the end of
  // the test, where the read-only message is checked as well.
  basq::CLogCapture log;
  try {
    CFileSystemBackupChest::verifyOrInitChestFormat(files, uri(folder), backupFormatStandard, 0, true);
    FAIL();
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(), String("Internal error: backup chest data has an unsupported version: 1"));
  }
  EXPECT_TRUE(log.contains("Base folder contents:"));
  // A file-copy storage that keeps folders aside is of the next version;
  // one of a version after it is refused as before.
  for (const char* format : {"fileCopy", "fileZIP"}) {
    const BackupFormat expected = std::string(format) == "fileCopy" ? backupFormatFileCopy : backupFormatFileZIP;
    writeProperties(format, CFileSystemBackupChest::kFoldersKeptAsideDataVersion);
    EXPECT_NO_THROW(CFileSystemBackupChest::verifyOrInitChestFormat(files, uri(folder), expected, 0, true)) << format;
    writeProperties(format, 2);
    EXPECT_THROW(CFileSystemBackupChest::verifyOrInitChestFormat(files, uri(folder), expected, 0, true), basq::CError)
        << format;
  }

  // A standard chest known by its index keeps working without properties; a
  // read-only chest never writes them.
  fs::remove_all(folder);
  touch(folder / "index");
  CFileSystemBackupChest::verifyOrInitChestFormat(files, uri(folder), backupFormatStandard, 0, true);
  EXPECT_FALSE(fs::exists(folder / "__storageProperties__"));
  // The index must go first: with it no properties file would be written even in writable mode,
  // and the check below would not show the effect of passing false.
  fs::remove_all(folder);
  fs::create_directories(folder);
  CFileSystemBackupChest::verifyOrInitChestFormat(files, uri(folder), backupFormatImage, 0, false);
  EXPECT_FALSE(fs::exists(folder / "__storageProperties__"));
  EXPECT_TRUE(log.contains("read-only mode"));
}

TEST_F(Chest, AChestKeepsTheFormatItFoundAndRefusesAnother) {
  fs::create_directories(folder / "data");
  // With kNone given, the data folder alone decides that this is a file-copy chest.
  P<CFileSystemBackupChest> chest = new CFileSystemBackupChest(files, location(), CNativePath(), kNone, false, false);
  EXPECT_EQ(chest->getBackupFormat(), backupFormatFileCopy);
  try {
    // A writable storage object does not fit a chest found to be file copy. The refusal has to
    // come before the work folder is prepared, which the check for a missing postponedOps below
    // confirms.
    chest->createWritableStorageObject(basq::fromHostPath((dir.path() / "work").string()), basq::TFlags<int>());
    FAIL();
  } catch (const basq::CError& e) {
    EXPECT_TRUE(e.getMessage().contains(String("CFileSystemBackupChest::verifyOrInitChestFormat called")));
  }
  EXPECT_FALSE(fs::exists(dir.path() / "work" / "postponedOps"));
  fs::remove_all(folder);
  fs::create_directories(folder);
  // With nothing in the folder to go by and no format given, getBackupFormat throws rather than
  // handing kNone to its caller.
  P<CFileSystemBackupChest> empty = new CFileSystemBackupChest(files, location(), CNativePath(), kNone, false, false);
  EXPECT_THROW(empty->getBackupFormat(), basq::CError);
}

// The repair makes a missing plan file again with the writer of the plan's
// kind: an image plan's staged as an image folder's, a file-copy plan's by
// the file-copy storage; a plan of the other kind is a cast error.
TEST_F(Chest, TheRepairWritesAMissingPlanFileOfThePlansKindAndRefusesAnother) {
  // The chest is built before its folder exists; construction does not need the folder, while the
  // repair below does.
  P<CFileSystemBackupChest> chest = new CFileSystemBackupChest(files, location(), CNativePath(), kNone, false, false);
  fs::create_directories(folder);
  P<CImageBackupPlan> image = new CImageBackupPlan(u"img");
  image->setName(u"the image plan");
  chest->detectAndFixChestProblems(image.get());
  P<CImageBackupPlan> back = loadBackupPlanFromImageBackupFolder(files.get(), uri(folder), false, true);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->getName(), String(u"the image plan"));
  // The pattern ends in a dot, so the finished file "__plan__" does not match, but a staged copy
  // with a suffix after that dot does.
  for (const auto& e : fs::directory_iterator(folder))
    EXPECT_EQ(e.path().filename().string().find("__plan__."), std::string::npos) << "a staged copy was left";

  // A file plan that claims an image format, and an image plan that
  // claims a file-copy one.
  struct Case {
    const char* what;
    P<IBackupPlanBase> plan;
    const char* format;
  };
  P<CBackupPlan> file = new CBackupPlan(u"file");
  // The claimed format selects the writer, and the writer then needs a plan of its own kind. A
  // file plan claiming backupFormatImage therefore reaches the image writer and fails in the cast.
  file->getOptions()->setFormat(backupFormatImage);
  P<CImageBackupPlan> copyImage = new CImageBackupPlan(u"img2");
  copyImage->getOptions()->setFormat(backupFormatFileCopy);
  for (const Case& c : {Case{"file plan", file, "image"}, Case{"image plan", copyImage, "fileCopy"}}) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder);
    fs::create_directories(folder);
    EXPECT_THROW(chest->detectAndFixChestProblems(c.plan.get()), basq::CCastError);
    // The cast fails before anything is stored under the final name, so a refused repair leaves no
    // plan file that a later load could pick up.
    EXPECT_FALSE(fs::exists(folder / "__plan__"));
  }
}

TEST_F(Chest, AFileCopyChestBuildsItsStorage) {
  // Lays out the storage first, because the chest below is given no format and has to recognise
  // fileZIP from the folder.
  CFileCopyStorage::ensureStorageFolderInitialized(files, uri(folder), backupFormatFileZIP, true, false);
  P<CFileSystemBackupChest> chest = new CFileSystemBackupChest(files, location(), CNativePath(), kNone, false, false);
  P<IFileCopyStorage> storage =
      chest->createFileCopyStorageObject(uri(dir.path() / "tmp"), backupFormatFileZIP, true, String());
  ASSERT_TRUE(storage);
  // The storage reports its folder in normalised form, so the expected URI is normalised before
  // the comparison.
  EXPECT_EQ(storage->getStorageFolderURI(), uri(folder).toNormalized());
  EXPECT_TRUE(fs::is_directory(folder / "dataz"));
  // Differs from the successful call above in the password alone: an empty one was accepted for
  // this storage, a non-empty one is refused.
  EXPECT_THROW(chest->createFileCopyStorageObject(uri(dir.path() / "tmp"), backupFormatFileZIP, true, String(u"pw")),
               basq::CError);
}

TEST_F(Chest, AvailabilityNeedsAStorageInTheFolder) {
  P<CFileSystemBackupChest> chest = new CFileSystemBackupChest(files, location(), CNativePath(), kNone, false, false);
  P<IChestResources> reserved;
  // Starts as an unrelated code, so the check after the call proves that isAvailable really wrote
  // the reason.
  CStorageLostError::ErrorCode reason = CStorageLostError::storageSpeedLimitExceeded;
  EXPECT_FALSE(chest->isAvailable(&reserved, &reason));  // gone
  EXPECT_EQ(reason, CStorageLostError::storageUnavailable);
  EXPECT_FALSE(reserved);
  fs::create_directories(folder);
  touch(folder / "other");
  // Reservation and availability are separate answers. The folder exists, so the resources are
  // handed out, yet a file named "other" does not make it a storage and the result is false.
  EXPECT_FALSE(chest->isAvailable(&reserved, &reason));  // reserved, but holds no storage
  EXPECT_TRUE(reserved);
  touch(folder / "index");
  // Both output pointers may be null when the caller wants just the answer.
  EXPECT_TRUE(chest->isAvailable(nullptr, nullptr));
  EXPECT_TRUE(isBackupLocation(files, uri(folder)));
  fs::remove(folder / "index");
  // With the index removed, passCheck by itself is enough for the folder to count as a backup
  // location.
  touch(folder / "passCheck");
  EXPECT_TRUE(isBackupLocation(files, uri(folder)));

  P<IChestResources> running = chest->beginReserveResources();
  EXPECT_TRUE(running->waitReserved(10000));
  fs::remove_all(folder);
  // Starting a reservation on a missing folder does not throw; the failure is held and comes out
  // of waitReserved. Callers that skip the wait do not learn of it.
  P<IChestResources> failing = chest->beginReserveResources();
  EXPECT_THROW(failing->waitReserved(10000), CStorageLostError);
  EXPECT_THROW(failing->waitReserved(0), CStorageLostError);  // the kept error again
}

// Reports a set free space, or fails the question, and can hold the
// accessibility check back.
class CScriptedFileSystem : public basq::CFileSystem {
 public:
  int64_t freeSpace = 0;
  bool failWithProblem6 = false;
  // Starts open, so the accessibility check runs straight through unless a test resets the gate
  // first.
  P<basq::CSignal> accessGate = new basq::CSignal(true);
  int64_t getFreeSpaceInFolder(const CURI&) override {
    if (failWithProblem6) throw basq::CFileSystemError(basq::CFileSystemError::notSupported, String("no free space"));
    return freeSpace;
  }
  // The quick check's failure: an HTTP status, -1 for a connection that
  // failed, -2 for an answer that broke off; 0 for none.
  int32_t quickCheckFailure = 0;
  CURI checkedFolder;  // whose folderExists calls are counted
  int folderChecks = 0;
  bool quickCheckFolderAccessible(const CURI& u) override {
    accessGate->wait(int64_t(-1));
    // An HTTP failure is wrapped in a file system error of code unspecified, with the status in
    // the cause. The broken-off answer below uses the same outer code, so the two can be told
    // apart only by their cause.
    if (quickCheckFailure > 0) {
      netloom::CNetRequestError answer(quickCheckFailure, "Failing", String(), u.toString(), "PROPFIND");
      throw basq::CFileSystemError(basq::CFileSystemError::unspecified, answer.getMessage(), basq::CProps(), &answer);
    }
    // Must be tested before the general negative case, which would otherwise turn -2 into a plain
    // connection failure.
    if (quickCheckFailure == -2) {
      basq::CError broke("The connection with the server was reset", "sys", 12030);
      throw basq::CFileSystemError(basq::CFileSystemError::unspecified, broke.getMessage(), basq::CProps(), &broke);
    }
    if (quickCheckFailure < 0)
      throw basq::CFileSystemError(basq::CFileSystemError::networkFailure, String("cannot connect"));
    return basq::CFileSystem::quickCheckFolderAccessible(u);
  }
  bool folderExists(const CURI& u) override {
    // Calls for other paths pass through uncounted, so the total reflects checks of the chest
    // folder itself.
    if (u == checkedFolder) ++folderChecks;
    return basq::CFileSystem::folderExists(u);
  }
};

// The quick check of a reservation fails at once; a server that answered
// with a passing failure of its own is asked again with the retries of
// every request, so one such answer does not fail a run's ready check. An
// answer that broke off is the storage not available now, whatever
// problem the file system gave it.
TEST_F(Chest, AReservationAsksAgainWhereTheServerAnsweredAPassingFailure) {
  // The unavailable flag matters only where askedAgain is false; for the other failing rows it is
  // enough that some basq::CError is thrown.
  struct Case {
    int32_t failure;
    bool askedAgain;
    bool unavailable;
  };
  fs::create_directories(folder);
  for (const Case& c : {Case{500, true, false}, Case{503, true, false}, Case{429, true, false},
                        Case{403, false, false}, Case{404, false, false}, Case{-1, false, false},
                        Case{-2, false, true}}) {
    SCOPED_TRACE(c.failure);
    P<CScriptedFileSystem> scripted = new CScriptedFileSystem();
    scripted->quickCheckFailure = c.failure;
    // Set before the reservation starts, since a check made earlier would be missed by the
    // counter.
    scripted->checkedFolder = uri(folder);
    P<CFileSystemBackupChest> chest =
        new CFileSystemBackupChest(scripted, location(), CNativePath(), kNone, false, false);
    P<IChestResources> reservation = chest->beginReserveResources();
    if (c.askedAgain) {
      // The quick check keeps failing for the whole row. The reservation succeeds because the
      // second attempt goes through folderExists, which the script does not make fail, and one
      // such call is enough.
      EXPECT_TRUE(reservation->waitReserved(-1));
      EXPECT_EQ(scripted->folderChecks, 1);
      // Comes after the count has been checked, because this reservation may ask for the folder
      // again.
      EXPECT_NO_THROW(chest->syncReserveResources());
    } else {
      try {
        reservation->waitReserved(-1);
        // A non-fatal failure, so the remaining statuses are still tried.
        ADD_FAILURE() << "reserved";
      } catch (const basq::CError& e) {
        if (c.unavailable) {
          EXPECT_EQ(e.getDomain(), String(CStorageLostError::errorCodeDomain()));
          EXPECT_EQ(e.getCode(), CStorageLostError::storageUnavailable);
        }
      }
      EXPECT_EQ(scripted->folderChecks, 0) << "only the quick check, at once";
    }
  }
}

TEST_F(Chest, FreeSpaceThresholdsByFormat) {
  P<CScriptedFileSystem> scripted = new CScriptedFileSystem();
  fs::create_directories(folder);
  // The limits are inclusive. 20971520 is 20 * 1024 * 1024 and suffices for the standard format,
  // while one less does not; for the image formats the edge lies at 10485760, half of that. A free
  // space of -1 counts as enough.
  struct Case {
    BackupFormat format;
    int64_t free;
    bool enough;
  };
  const Case cases[] = {{backupFormatStandard, 20971519, false}, {backupFormatStandard, 20971520, true},
                        {backupFormatFileCopy, 20971519, false}, {backupFormatImage, 10485760, true},
                        {backupFormatImageVDKE, 10485759, false}, {backupFormatStandard, -1, true}};
  for (const Case& c : cases) {
    scripted->freeSpace = c.free;
    EXPECT_EQ(CFileSystemBackupChest::hasReasonableFreeSpaceForFormat(scripted, uri(folder), c.format), c.enough)
        << c.format << " " << c.free;
  }
  // A file system that cannot tell its free space must not block a backup, so the notSupported
  // error is turned into "enough".
  scripted->failWithProblem6 = true;
  EXPECT_TRUE(CFileSystemBackupChest::hasReasonableFreeSpaceForFormat(scripted, uri(folder), backupFormatImage));
  // The free-space question still fails at this point, yet an unknown format is refused with an
  // error instead of sharing the lenient answer above.
  EXPECT_THROW(CFileSystemBackupChest::hasReasonableFreeSpaceForFormat(scripted, uri(folder), kNone), basq::CError);
}

TEST_F(Chest, AReservationStillRunningIsNotWaitedFor) {
  P<CScriptedFileSystem> scripted = new CScriptedFileSystem();
  fs::create_directories(folder);
  // Closed before the reservation begins; otherwise the check could finish before the first wait
  // and the false result would depend on timing.
  scripted->accessGate->reset();
  P<CFileSystemBackupChest> chest = new CFileSystemBackupChest(scripted, location(), CNativePath(), kNone, false, false);
  P<IChestResources> running = chest->beginReserveResources();
  // A wait of 0 on an unfinished reservation returns false without throwing, and the same object
  // can be waited on again once the gate opens.
  EXPECT_FALSE(running->waitReserved(0));
  scripted->accessGate->set();
  EXPECT_TRUE(running->waitReserved(10000));
}

TEST_F(Chest, StartingAfreshClearsTheWorkFolderState) {
  fs::create_directories(folder);
  const fs::path work = dir.path() / "work";
  // Leaves the remains of an earlier run: one queued operation and a state file whose content
  // cannot be read as a state.
  auto seed = [&] {
    fs::create_directories(work / "postponedOps");
    std::ofstream(work / "postponedOps" / "postponed_1") << "x";
    std::ofstream(work / "storageState") << "not a state";
  };
  seed();
  P<CFileSystemBackupChest> chest = new CFileSystemBackupChest(files, location(), CNativePath(), kNone, false, false);
  // Without the bit the old state is read (and refused here: it is no state).
  EXPECT_THROW(chest->createWritableStorageObject(basq::fromHostPath(work.string()), basq::TFlags<int>()),
               basq::CError);
  // The refused attempt must leave the old state in place. The call below also relies on this, as
  // the folder is seeded just once.
  EXPECT_TRUE(fs::exists(work / "storageState"));
  P<IBackupStorage> storage = chest->createWritableStorageObject(
      basq::fromHostPath(work.string()), basq::TFlags<int>(CFileSystemBackupChest::startAfresh));
  // Starting afresh empties the queue folder but leaves one in place for the new storage to use.
  EXPECT_TRUE(fs::is_directory(work / "postponedOps"));
  EXPECT_FALSE(fs::exists(work / "postponedOps" / "postponed_1"));
  // Dropping the reference destroys the storage, and the state file is written then, so the check
  // has to follow this line.
  storage = nullptr;  // writes an empty queue
  EXPECT_TRUE(fs::exists(work / "storageState"));
}

TEST_F(Chest, TheFactoryMakesFileSystemChestsOnly) {
  P<CBackupChestFactory> factory = new CBackupChestFactory(nullptr, true);
  for (const IBackupLocation* location : {static_cast<const IBackupLocation*>(nullptr)}) {
    try {
      // A null location ends in the same error as an unknown kind of location, with the factory
      // method named in the trace.
      factory->createChestObject(location, CNativePath(), kNone);
      FAIL();
    } catch (const basq::CError& e) {
      EXPECT_EQ(e.getMessage(), String("Unknown location type"));
      EXPECT_TRUE(e.getTrace().contains(String("CBackupChestFactory::createChestObject")));
    }
  }
  fs::create_directories(folder);
  touch(folder / "index");
  P<CFileSystemBackupLocation> where = new CFileSystemBackupLocation(location());
  P<IBackupChest> chest = factory->createChestObject(where, CNativePath(), kNone);
  EXPECT_EQ(chest->getBackupFormat(), backupFormatStandard);

  P<CBackupChestInfo> info = new CBackupChestInfo(where, "first");
  P<CBackupChestInfo> copy = info->clone();
  copy->setName("second");
  EXPECT_EQ(info->getName(), String("first"));
  // A clone has its own name but shares the location object, so pointer equality is expected here.
  EXPECT_EQ(copy->getLocation().get(), info->getLocation().get());
  EXPECT_TRUE(info->hasSameLocation(*copy));
}

// Counts what reaches the wrapped chest.
class CCountingChest : public basq::CBase, public virtual IBackupChest {
 public:
  int reservations = 0, formats = 0;
  bool failReserve = false;
  P<CFileSystemBackupLocation> location;
  P<IChestResources> beginReserveResources() const override { return new CDummyChestResources(); }
  P<IChestResources> syncReserveResources() const override {
    // The interface method is const, so the counter is reached through const_cast; this is well
    // defined because the test creates the object as non-const. Counting precedes the throw, so
    // failed attempts are included.
    ++const_cast<CCountingChest*>(this)->reservations;
    if (failReserve) throw basq::CError("no reservation");
    return new CDummyChestResources();
  }
  basq::PC<IBackupLocation> getLocation() const override { return location; }
  P<basq::IFileSystem> getFileSystem() const override { return nullptr; }
  BackupFormat getBackupFormat() const override {
    ++const_cast<CCountingChest*>(this)->formats;
    return backupFormatStandard;
  }
  void detectAndFixChestProblems(IBackupPlanBase*) override {}
  bool isAvailable(P<IChestResources>*, CStorageLostError::ErrorCode*) const override { return true; }
  bool hasReasonableFreeSpace() const override { return true; }
  P<IBackupStorage> createWritableStorageObject(const CNativePath&, basq::TFlags<int>) override { return nullptr; }
  P<IReadOnlyBackupStorage> createReadOnlyStorageObject() const override { return nullptr; }
  P<IFileCopyStorage> createFileCopyStorageObject(const CURI&, BackupFormat, bool, const String&) const override {
    return nullptr;
  }
  P<CImageBackupAccessor> createImageBackupAccessor(BackupFormat) const override { return nullptr; }
  [[noreturn]] void throwStorageLostError(CStorageLostError::ErrorCode, const String&, const basq::CError*) const override {
    // Has to throw, since returning from a noreturn function is undefined behaviour.
    throw basq::CError("lost");
  }
};

TEST_F(Chest, PermissionsAreRepairedOnceBeforeTheFirstOperationThatNeedsThem) {
  P<CCountingChest> inner = new CCountingChest();
  inner->location = new CFileSystemBackupLocation(location());
  fs::create_directories(folder);
  P<CPermissionFixingBackupChest> chest = new CPermissionFixingBackupChest(inner);
  // These two getters do not need access to the folder's contents, so they must not set off the
  // repair; the zero count below checks that.
  chest->getLocation();
  chest->getFileSystem();
  EXPECT_EQ(inner->reservations, 0);

  inner->failReserve = true;
  EXPECT_TRUE(chest->isAvailable(nullptr, nullptr));  // a failed repair does not change the answer
  // Here the failed repair does reach the caller, and the wrapped chest is not asked for its
  // format, as the zero count shows.
  EXPECT_THROW(chest->getBackupFormat(), basq::CError);
  EXPECT_EQ(inner->formats, 0);
  inner->failReserve = false;
  // A failed repair is not remembered as done: the next operation tries again and, once it
  // succeeds, goes on to the wrapped chest.
  EXPECT_EQ(chest->getBackupFormat(), backupFormatStandard);
  // Taken as a baseline instead of a fixed number, because the failed attempts above were counted
  // too. What matters is that later operations add nothing.
  const int afterRepair = inner->reservations;
  chest->hasReasonableFreeSpace();
  chest->getBackupFormat();
  EXPECT_EQ(inner->reservations, afterRepair);
}

TEST(ImageBackupFolderNames, RevisionAndVolumeFolders) {
  EXPECT_NO_THROW(CImageBackupFolderNames::parseRevisionFolderName("2024-03-01 10-20-30"));
  // The name has to match the pattern completely and be a real date: a suffix, missing seconds,
  // day 32 and an empty name are each refused.
  for (const char* bad : {"2024-03-01 10-20-30 (2)", "base", "2024-03-01 10-20", "2024-03-32 10-20-30", ""})
    EXPECT_THROW(CImageBackupFolderNames::parseRevisionFolderName(bad), basq::CError) << bad;
  String first, second;
  // The volume part is decoded piece by piece: "=)" becomes ":\", "!" becomes "/" and "#41"
  // becomes the character with hex code 41, "A". So "C=)a!b#41" gives "C:\a/bA".
  ASSERT_TRUE(CImageBackupFolderNames::tryParseVolumeFolderName("Disk 0 -- C=)a!b#41", first, second));
  EXPECT_EQ(first, String("0"));
  EXPECT_EQ(second, String("C:\\a/bA"));
  EXPECT_FALSE(CImageBackupFolderNames::tryParseVolumeFolderName("Disk 0 - C", first, second));
  // An escape needs two hex digits after the "#", so a cut-off "#4" makes the whole name invalid.
  EXPECT_FALSE(CImageBackupFolderNames::tryParseVolumeFolderName("Disk 0 -- #4", first, second));
}

TEST(PermissionRepair, GivesTheServiceUserAccessWithoutWideningOrFollowingLinks) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files of another user";
  strxtest::TempDir dir;
  const fs::path store = dir.path() / "store";
  const fs::path outside = dir.path() / "outside.txt";
  fs::create_directories(store / "sub");
  std::ofstream(store / "sub" / "f") << "data";
  std::ofstream(outside) << "system";
  // The link leads out of the store to a file with another owner. A repair that followed it would
  // change that file, which the comparison at the end would show.
  fs::create_symlink(outside, store / "link");
  auto own = [](const fs::path& p, uid_t uid, mode_t mode) {
    ASSERT_EQ(::chown(p.c_str(), uid, uid), 0);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  };
  own(store, 1234, 0750);
  own(store / "sub", 1234, 0500);
  // The owner has no rights at all here while the group may read, which shows whether the repair
  // adds owner rights without touching the group bits.
  own(store / "sub" / "f", 1234, 0040);
  own(outside, 4321, 0600);
  struct stat before {};
  ::stat(outside.c_str(), &before);

  CWindowsFileSystemAccessManager manager(CWindowsFileSystemAccessManager::getDefaultRegKeyPath());
  EXPECT_GT(manager.forceGrantFolderAccess(basq::fromHostPath(store.string()), -1, basq::CTime()), 0);
  auto modeOf = [](const fs::path& p) {
    // lstat describes the entry itself, not the target of a link, and the mask drops the file type
    // so that the result compares with a plain mode.
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return std::pair<uid_t, mode_t>(st.st_uid, st.st_mode & 07777);
  };
  EXPECT_EQ(modeOf(store), (std::pair<uid_t, mode_t>(0, 0750)));
  // Only owner bits are added: the folder goes from 0500 to 0700, and the file below from 0040 to
  // 0640, without an execute bit. The store already had full owner rights, so just its owner
  // changes.
  EXPECT_EQ(modeOf(store / "sub"), (std::pair<uid_t, mode_t>(0, 0700)));
  EXPECT_EQ(modeOf(store / "sub" / "f"), (std::pair<uid_t, mode_t>(0, 0640)));  // group read kept, not widened
  struct stat after {};
  ::stat(outside.c_str(), &after);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_mode, before.st_mode);
  // Nothing left to change.
  EXPECT_EQ(manager.forceGrantFolderAccess(basq::fromHostPath(store.string()), -1, basq::CTime()), 0);
}

}  // namespace
