// The parts of an image run below the plan controller: revision names that
// keep their order across a clock change, the preparer with its state file
// and its persistent sets, and the pass counts.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "basq/Error.h"
#include "basq/LocalFileSystem.h"
#include "strx/ImageBackupErrors.h"
#include "strx/ImageBackupInfo.h"
#include "strx/ImageBackupManager.h"
#include "strx/ImageBackupPreparer.h"
#include "strx/ImageBackuper.h"
#include "strx/StorageSystem.h"
#include "strxtest/HostPaths.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"
#include "strxtest/TestMachine.h"

using basq::CURI;
using basq::P;
using basq::String;
using namespace strx;
namespace fs = std::filesystem;

using strxtest::localFS;
namespace {

CURI driveURI(const std::string& host) { return CURI(String::fromUTF8("C:" + host)); }

struct RunTimeZone {
  // Has to be in place before a revision name is made or read, as both go through local time.
  explicit RunTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved = old, hadOld = true;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~RunTimeZone() {
    if (hadOld) ::setenv("TZ", saved.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  std::string saved;
  bool hadOld = false;
};

struct TestClock {
  explicit TestClock(basq::CTime* now) {
    // Captures the pointer, not the time: moving now on in the test moves the clock, and now must
    // outlive this object.
    basq::CTime::setClock([now] { return *now; });
  }
  // Takes out the function, which would otherwise read a variable that is gone.
  ~TestClock() { basq::CTime::setClock(nullptr); }
};

// Runs every half hour on a test clock across the Berlin fall-back of 2024
// (03:00 CEST -> 02:00 CET on 27 October): the local names of the repeated
// hour come again, yet each new revision sorts after the one before.
TEST(ImageRevisionNames, RunsAcrossTheFallBackHourKeepTheirOrder) {
  RunTimeZone berlin("Europe/Berlin");
  strxtest::CTestMachine machine;
  machine.write("drives.ini", "[drives]\nC=/\n");
  // Done after the machine is set up and before its first use, so that no value cached by an
  // earlier test is used here.
  basq::CCachedEnvVars::clear();
  strxtest::TempDir dir;
  const std::string backup = dir.file("backup");
  fs::create_directories(backup);
  basq::CTime now = basq::CTime::fromCTime(1729980000);  // 26 Oct 2024 22:00 UTC, 00:00 CEST
  TestClock clock(&now);
  CImageBackupManager manager(localFS(), driveURI(backup), backupFormatImage, String());
  std::vector<std::string> made;
  // Twelve runs from 00:00 CEST: run 5 is at 02:30 CEST, run 6 at 02:00 CET and run 11 at 04:30
  // CET. The time moves on only after a run, so it stands still within one.
  for (int i = 0; i < 12; ++i, now = now + basq::CTimeSpan::fromSeconds(1800)) {
    const CURI revision = manager.createNewRevision();
    made.push_back(revision.getName().toUTF8());
    // The mark of a finished revision; without it the next createNewRevision would throw.
    localFS()->ensureFileExists(revision << "Finished");
  }
  CImageBackupInfo info(localFS(), driveURI(backup), false);
  ASSERT_EQ(info.getRevisionInfos().size(), made.size());
  // The list comes back in order of start time, which has to be the order in which the revisions
  // were made.
  for (size_t i = 0; i < made.size(); ++i) {
    EXPECT_EQ(info.getRevisionInfos()[i]->getFolderURI().getName().toUTF8(), made[i]) << i;
    if (i > 0) {
      EXPECT_LT(info.getRevisionInfos()[i - 1]->getStartTime(), info.getRevisionInfos()[i]->getStartTime());
    }
  }
  // 02:00 CET (01:00 UTC) would read as 02:00 CEST, before the newest.
  EXPECT_EQ(made[5], "2024-10-27 02-30-00");
  // One second after the newest, 02-30-00, in place of the clock's 02-00-00. By 04:30 CET the
  // clock is ahead of the newest name again and its time is used unchanged.
  EXPECT_EQ(made[6], "2024-10-27 02-30-01");
  EXPECT_EQ(made[11], "2024-10-27 04-30-00");
}

TEST(ImageRevisionNames, ANewRevisionIsRefusedBesideAnUnfinishedOneAndSortsAfterTheNewest) {
  strxtest::CTestMachine machine;
  machine.write("drives.ini", "[drives]\nC=/\n");
  basq::CCachedEnvVars::clear();
  strxtest::TempDir dir;
  const std::string backup = dir.file("backup");
  fs::create_directories(backup);
  CImageBackupManager manager(localFS(), driveURI(backup), backupFormatImage, String());
  const CURI first = manager.createNewRevision();
  EXPECT_THROW(manager.createNewRevision(), basq::CError);
  localFS()->ensureFileExists(first << "Finished");
  // No test clock runs here: both revisions may fall in the same second, and this one must still
  // get a later name.
  const CURI second = manager.createNewRevision();
  EXPECT_LT(CImageBackupRevisionInfo::parseRevisionFolderName(first.getName()),
            CImageBackupRevisionInfo::parseRevisionFolderName(second.getName()));
}

// ---- preparer ----

const char* kVolume = "\\\\?\\Volume{00000058-0000-0000-0000-0000000000f1}\\";

struct Preparer : ::testing::Test {
  void SetUp() override {
    disk = dir.file("disk.img");
    strxtest::mustRunTool("truncate -s 32M " + strxtest::shellQuote(disk));
    // The partition, given in sectors of 512 bytes, has to agree with the bytes in devices.ini:
    // 2048 sectors are the offset 1048576, and 32768 sectors the length 16777216.
    strxtest::mustRunTool("printf 'label: dos\\nstart=2048, size=32768, type=7\\n' | sfdisk -q " +
                          strxtest::shellQuote(disk));
    machine.write("drives.ini", "[drives]\nC=/\n");
    machine.write("devices.ini", "[disk.0]\npath=" + disk + "\n[volume.a]\nid=" + std::string(kVolume) +
                                     "\ndisk=0\noffset=1048576\nlength=16777216\nfilesystem=NTFS\nclusterBytes=4096\n"
                                     "snapshot=1\n");
    basq::CCachedEnvVars::clear();
    statePath = CImageBackupPreparer::WindowsPath(String::fromUTF8("C:" + dir.file("preparerState")));
  }
  // With hashFile true the shadow copy set is persistent. Preparers made here share storage and
  // statePath, so what one records in the state file is met by the next. Without ids the one
  // volume of devices.ini is taken.
  P<CImageBackupPreparer> make(bool hashFile, basq::TArray<basq::CVolumeID> ids = {}) {
    if (ids.empty()) ids.add(basq::CVolumeID::fromString(kVolume));
    return new CImageBackupPreparer(storage.get(), ids, hashFile, statePath);
  }
  static void waitReady(CImageBackupPreparer& p) {
    // A call returns false if the work is not done within its time, so it is repeated. beginInit
    // must have been called before, or the wait throws.
    while (!p.waitInitialized(500)) {
    }
  }

  strxtest::CTestMachine machine;
  strxtest::TempDir dir;
  std::string disk;
  CImageBackupPreparer::WindowsPath statePath;
  // Declared last and so released first, while the machine and the folder still exist.
  P<CStorageSystem> storage = new CStorageSystem();
};

TEST_F(Preparer, AVolumeWithoutMountPointsIsReadLiveWithItsDisksMetadataAndTheStateRecordsNoSet) {
  P<CImageBackupPreparer> p = make(false);
  // Before beginInit neither asking for the objects nor waiting is allowed, not even a wait of
  // length 0.
  EXPECT_THROW(p->getSourceObjects(), basq::CBadStateError);
  EXPECT_THROW(make(false)->waitInitialized(0), basq::CBadStateError);
  p->beginInit();
  waitReady(*p);
  ASSERT_EQ(p->getSourceVolumeInfos().size(), 1u);
  EXPECT_TRUE(p->getSourceVolumeInfos()[0].shadowCopyOptional);
  const auto& objects = p->getSourceObjects();
  // The volume asked for comes first, then what the preparer added by itself, beginning with the
  // disk's metadata.
  ASSERT_EQ(objects.size(), 3u);
  EXPECT_EQ(objects[0]->getID(), String(kVolume));
  EXPECT_FALSE(objects[0]->getAutoAdded());
  EXPECT_TRUE(objects[1]->getAutoAdded());
  EXPECT_TRUE(objects[1]->getID().startsWith(u"dm:"));
  EXPECT_TRUE(p->getLeftOutInaccessibleSourceVolumeIDs().empty());
  // Version 1, an empty set ID, no entries (the data streams' encoding).
  const std::string bytes = strxtest::readFile(dir.file("preparerState"));
  // The constructor loads the file. A state is written even though there is no persistent set,
  // with both parts empty.
  CImageBackupPreparerState state(statePath);
  EXPECT_TRUE(state.getPersistentShadowCopySetID().isEmpty());
  EXPECT_TRUE(state.getPersistentShadowCopyVolumeMap().empty());
  ASSERT_GE(bytes.size(), 4u);
}

TEST_F(Preparer, UnreachableVolumesAreLeftOutAndNoneReachableIsTheInaccessibleError) {
  basq::TArray<basq::CVolumeID> ids;
  ids.add(basq::CVolumeID::fromString("\\\\?\\Volume{00000058-0000-0000-0000-0000000000f9}\\"));
  ids.add(basq::CVolumeID::fromString(kVolume));
  P<CImageBackupPreparer> p = make(false, ids);
  p->beginInit();
  waitReady(*p);
  ASSERT_EQ(p->getLeftOutInaccessibleSourceVolumeIDs().size(), 1u);
  EXPECT_EQ(p->getLeftOutInaccessibleSourceVolumeIDs()[0], ids[0]);
  basq::TArray<basq::CVolumeID> none;
  none.add(ids[0]);
  try {
    make(false, none)->beginInit();
    ADD_FAILURE();
  } catch (const CImageBackupAllSourceVolumesInaccessibleError& e) {
    EXPECT_EQ(e.getCode(), 5);
  }
}

// The hash-file format's persistent set is recorded, reused by the next
// preparer while it is listed, and deleting the state deletes it too;
// another format never reuses a recorded set.
TEST_F(Preparer, APersistentSetIsReusedUntilTheStateIsDeletedWithIt) {
  P<CImageBackupPreparer> first = make(true);
  first->beginInit();
  waitReady(*first);
  const String setID = CImageBackupPreparerState(statePath).getPersistentShadowCopySetID();
  ASSERT_FALSE(setID.isEmpty());
  auto listed = [&] {
    for (const auto& s : CPersistentShadowCopySets::list())
      if (s.setID == setID) return true;
    return false;
  };
  EXPECT_TRUE(listed());
  P<CImageBackupPreparer> resumed = make(true);
  resumed->beginInit();
  // No wait comes before this: a recorded set that is still listed needs no new snapshot, so the
  // state is 2 as soon as beginInit returns.
  EXPECT_EQ(resumed->getInitState(), 2) << "reused within beginInit";
  EXPECT_EQ(CImageBackupPreparerState(statePath).getPersistentShadowCopySetID(), setID);

  CImageBackupPreparer::deleteState(statePath);
  EXPECT_FALSE(fs::exists(dir.file("preparerState")));
  EXPECT_FALSE(listed()) << "the set goes with its state";

  // A plain image plan deletes a recorded set and makes a fresh,
  // non-persistent one.
  P<CImageBackupPreparer> again = make(true);
  again->beginInit();
  waitReady(*again);
  const String second = CImageBackupPreparerState(statePath).getPersistentShadowCopySetID();
  // An empty ID here would let the loop at the end pass without having shown anything.
  ASSERT_FALSE(second.isEmpty());
  P<CImageBackupPreparer> plain = make(false);
  plain->beginInit();
  waitReady(*plain);
  EXPECT_TRUE(CImageBackupPreparerState(statePath).getPersistentShadowCopySetID().isEmpty());
  for (const auto& s : CPersistentShadowCopySets::list()) {
    EXPECT_NE(s.setID, second);
  }
}

TEST_F(Preparer, AStateOfAnotherVersionOrCutShortIsIgnored) {
  {
    CImageBackupPreparerState state(statePath);
    state.setPersistentShadowCopySetID(u"{set}");
    state.getPersistentShadowCopyVolumeMap().set(String(kVolume), u"\\\\?\\GLOBALROOT\\Device\\Copy1");
    state.store();
  }
  const std::string good = strxtest::readFile(dir.file("preparerState"));
  CImageBackupPreparerState back(statePath);
  EXPECT_EQ(back.getPersistentShadowCopySetID(), String(u"{set}"));
  ASSERT_EQ(back.getPersistentShadowCopyVolumeMap().size(), 1u);
  std::string other = good;
  // The version takes four bytes. Changing the first and the last makes it another number
  // whichever end comes first, and the choice between 2 and 3 makes sure that each of the two
  // bytes really changes.
  other[0] = other[0] == '\x02' ? '\x03' : '\x02';
  other[3] = other[3] == '\x02' ? '\x03' : '\x02';
  // Cut by three bytes, the set ID near the front is still whole, yet it must not be used: a state
  // is taken entire or not at all.
  for (const std::string& bytes : {other, good.substr(0, good.size() - 3), std::string()}) {
    strxtest::writeFile(dir.file("preparerState"), bytes);
    CImageBackupPreparerState state(statePath);
    EXPECT_TRUE(state.getPersistentShadowCopySetID().isEmpty());
    EXPECT_TRUE(state.getPersistentShadowCopyVolumeMap().empty());
  }
}

// ---- pass counts and free space ----

TEST(ImageBackupPassStats, EachPassTypeCountsInItsFieldAndTheTotal) {
  CImageBackupPassStats s;
  // One pass of each full type and two reverse incremental ones: the total 5 is 1 + 1 + 1 + 2, and
  // the reverse incremental count is the last argument below.
  for (auto t : {CVolumeBackuper::PassTypeFullInitial, CVolumeBackuper::PassTypeFullSecondary,
                 CVolumeBackuper::PassTypeReverseIncremental, CVolumeBackuper::PassTypeReverseIncremental,
                 CVolumeBackuper::PassTypeFullUnknown})
    s.onVolumePassMade(t);
  EXPECT_TRUE(s == CImageBackupPassStats(5, 1, 1, 1, 2));
  // 4 is no pass type here. The throw has to come before the total is raised, or the comparison
  // below would find 6.
  EXPECT_THROW(s.onVolumePassMade(static_cast<CVolumeBackuper::PassType>(4)), basq::CInvalidArgError);
  EXPECT_TRUE(s == CImageBackupPassStats(5, 1, 1, 1, 2));
}

}  // namespace
