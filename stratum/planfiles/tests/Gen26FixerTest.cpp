/*
 * Checks how a plan whose registered storage folder differs from its ID gets a fallback location,
 * and how that location is written into the plan's file for good. The first test works on location
 * objects alone; the other two store a real plan file in a temporary folder, let CGen26Fixer
 * rewrite it, and load the file again to see what reached the disk. A plan has to be stored before
 * the fixer can succeed for it: the folder name "My Backup" marks the state before the rewrite and
 * "plan-1" the state after. The last test kills the rewrite midway and accepts either state, but
 * no third.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "basq/Error.h"
#include "basq/Log.h"
#include "strx/BackupPlan.h"
#include "strx/FileSystemBackupLocation.h"
#include "strx/Gen26Fixer.h"
#include "strx/PlanDocument.h"
#include "strxtest/CrashDuring.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

namespace strx {
namespace {

using basq::CURI;
using basq::P;
using basq::String;

const char* const kVolume = "\\\\?\\Volume{12345678-0000-0000-0000-000000000000}\\";

// The parent folder is the same for every call, given once relative to a volume and once as a
// fixed path. Two locations made here therefore differ only in folderName, and their parents can
// be compared.
P<CFileSystemBackupLocation> location(const String& folderName) {
  return basq::makeP<CFileSystemBackupLocation>(
      folderName, CVolumeBasedURI(basq::CVolumeID::fromString(kVolume), CURI(u"Backups")),
      CURI(CNativePath(u"E:\\Backups"), false));
}

// A location that is not a CFileSystemBackupLocation. It has no subfolder name to compare or
// replace, so asking for a fallback ends in a CCastError.
class CForeignLocation : public basq::CBase, public virtual IBackupLocation {
 public:
  bool isEqual(IBackupLocation*) const override { return false; }
  String getDescription() const override { return u"elsewhere"; }
  String getLocationIDString() const override { return u"x"; }
  P<IBackupLocation> cloneLocation() const override { return new CForeignLocation(); }
};

TEST(Gen26FixerTest, TheFallbackIsTheFolderNamedAfterThePlanInTheSameParent) {
  // The folder already bears the plan's ID, so there is nothing to fall back to and the result is
  // null.
  EXPECT_EQ(CGen26Fixer::getFallbackLocationIfNecessary(location(u"plan-1").get(), u"plan-1"), nullptr);
  P<IBackupLocation> fallback = CGen26Fixer::getFallbackLocationIfNecessary(location(u"My Backup").get(), u"plan-1");
  auto* fs = dynamic_cast<CFileSystemBackupLocation*>(fallback.get());
  ASSERT_NE(fs, nullptr);
  EXPECT_EQ(fs->getSubFolderName(), String(u"plan-1"));
  EXPECT_EQ(fs->getStaticParentFolderURI(), location(u"x")->getStaticParentFolderURI());
  EXPECT_TRUE(fs->getDynamicParentFolderURI() == location(u"x")->getDynamicParentFolderURI());
  P<IBackupLocation> foreign = basq::makeP<CForeignLocation>();
  EXPECT_THROW(CGen26Fixer::getFallbackLocationIfNecessary(foreign.get(), u"plan-1"), basq::CCastError);
  // The plan ID becomes a folder name: one that climbs out is refused.
  EXPECT_THROW(CGen26Fixer::getFallbackLocationIfNecessary(location(u"a").get(), u".."), basq::CBadPathError);
  EXPECT_THROW(CGen26Fixer::getFallbackLocationIfNecessary(location(u"a").get(), u"..\\x"), basq::CBadPathError);
}

// A folder of plan files. temp must stay declared before plans, because members are initialized in
// that order and plans is built from temp's path.
struct Folder {
  strxtest::TempDir temp;
  basq::TPathImpl<basq::CWindowsPathTraits> plans{String(temp.str())};
  std::string planFile(const char* id) { return temp / (std::string("backupplan-") + id + ".xml"); }
  void store(const char* id, const String& folderName, const String& name = u"plan") {
    P<CBackupPlan> p = basq::makeP<CBackupPlan>(String(id));
    p->setName(name);
    p->setLocation(location(folderName).get());
    saveBackupPlanToFileSystem(String(planFile(id)), p.get());
  }
  // Loads the plan from disk each time, so it shows what was really written and not what the fixer
  // returned.
  String folderNameIn(const char* id) {
    P<IBackupPlanBase> p = loadBackupPlanFromFileSystem(String(planFile(id)), false, true);
    return basq::castTo<CFileSystemBackupLocation>(p->getLocation())->getSubFolderName();
  }
};

TEST(Gen26FixerTest, TheFixRewritesThePlanFileOrChangesNothing) {
  Folder f;
  CGen26Fixer fixer(f.plans);
  {
    basq::CLogCapture log;
    EXPECT_EQ(fixer.permanentlyFixPlanForWhichFallbackWasSuccessful(u"missing"), nullptr);
    EXPECT_TRUE(log.contains("Plan file '" + (f.plans << "backupplan-missing.xml").toString() + "' does not seem to exist. Cannot fix it.",
                             basq::LogWarning));
    EXPECT_FALSE(std::filesystem::exists(f.planFile("missing")));
  }
  f.store("plan-1", u"My Backup");
  {
    basq::CLogCapture log;
    P<IBackupPlanBase> fixed = fixer.permanentlyFixPlanForWhichFallbackWasSuccessful(u"plan-1");
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(basq::castTo<CFileSystemBackupLocation>(fixed->getLocation())->getSubFolderName(), String(u"plan-1"));
    EXPECT_TRUE(log.contains(u"Backup storage folder was registered as '", basq::LogInfo));
    EXPECT_TRUE(log.contains(u"Plan file successfully updated", basq::LogInfo));
  }
  EXPECT_EQ(f.folderNameIn("plan-1"), String(u"plan-1"));
  // The new plan is written under a "tmp-" name first; after a success that file must be gone.
  EXPECT_FALSE(std::filesystem::exists(f.temp / "tmp-backupplan-plan-1.xml"));

  // A broken plan file and an ID that cannot be a name fail, are logged and
  // leave everything as it was.
  strxtest::writeFile(f.planFile("broken"), "<backup-plan");
  for (const String& id : {String(u"broken"), String(u"../plan-1")}) {
    basq::CLogCapture log;
    EXPECT_EQ(fixer.permanentlyFixPlanForWhichFallbackWasSuccessful(id), nullptr);
    EXPECT_TRUE(log.contains(u"Exception while fixing plan. Ignoring.", basq::LogError)) << id.toUTF8();
  }
  EXPECT_EQ(strxtest::readFile(f.planFile("broken")), "<backup-plan");
}

// The rewrite killed at random moments: the plan file always parses, with
// the old location or the new one.
TEST(Gen26FixerTest, AKilledRewriteLeavesTheOldOrTheNewPlan) {
  Folder f;
  for (unsigned round = 0; round < 10; ++round) {
    // Storing again resets the location to "My Backup" for the round. The name grows from 20,000
    // characters in round 0 to 65,000 in round 9, which varies how much each rewrite has to write.
    f.store("plan-1", u"My Backup", String(std::string(20000 + round * 5000, 'n')));
    const strxtest::CrashOutcome outcome = strxtest::crashDuringAtRandom(
        [&] {
          CGen26Fixer fixer(f.plans);
          strxtest::crashPointReached();
          // The loop never ends by itself, so the action stops only when it is killed, which
          // outcome.killed confirms.
          for (;;) fixer.permanentlyFixPlanForWhichFallbackWasSuccessful(u"plan-1");
        },
        std::chrono::microseconds(20000), round);
    EXPECT_TRUE(outcome.killed);
    // Loading parses the whole file, so a plan cut off in the middle would fail here before the
    // name is compared.
    const String name = f.folderNameIn("plan-1");
    EXPECT_TRUE(name == u"plan-1" || name == u"My Backup") << name.toUTF8();
  }
}

}  // namespace
}  // namespace strx
