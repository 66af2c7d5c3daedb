#include <gtest/gtest.h>

#include "strx/BackupUserCommands.h"
#include "strx/ImageBackupPlan.h"
#include "strx/Schedule.h"

namespace strx {
namespace {

using basq::CTime;
using basq::CTimeFields;

TEST(UserCommandTest, DefaultsAndFields) {
  CUserCommand d;
  EXPECT_TRUE(d.isEmpty());
  EXPECT_FALSE(d.getAbortIfFails());
  CUserCommand c(u"run.cmd", true);
  EXPECT_FALSE(c.isEmpty());
  EXPECT_EQ(c.getCommandLine(), u"run.cmd");
  EXPECT_TRUE(c.getAbortIfFails());
  CUserCommand copy(c);
  copy.setCommandLine(u"x");
  EXPECT_EQ(c.getCommandLine(), u"run.cmd");
}

TEST(BackupUserCommandsTest, SlotNames) {
  EXPECT_EQ(CBackupUserCommands::getBeforeStartName(), u"beforeStart");
  EXPECT_EQ(CBackupUserCommands::getAfterStopName(), u"afterStop");
  EXPECT_EQ(CBackupUserCommands::getConnectName(), u"connect");
  EXPECT_EQ(CBackupUserCommands::getDisconnectName(), u"disconnect");
}

TEST(BackupUserCommandsTest, GetDoesNotAddSetReplaces) {
  CBackupUserCommands cmds;
  EXPECT_EQ(cmds.getBeforeStartCommand(), CUserCommand());
  EXPECT_TRUE(cmds.getCommandMap().empty());
  cmds.setAfterStopCommand(CUserCommand(u"a", true));
  cmds.setAfterStopCommand(CUserCommand(u"b", false));
  ASSERT_EQ(cmds.getCommandMap().size(), 1u);
  EXPECT_EQ(cmds.getCommand(u"afterStop"), CUserCommand(u"b", false));
  cmds.setConnectCommand(CUserCommand(u"net use", false));
  cmds.setDisconnectCommand(CUserCommand(u"net use /d", true));
  cmds.setBeforeStartCommand(CUserCommand(u"pre", true));
  EXPECT_EQ(cmds.getConnectCommand().getCommandLine(), u"net use");
  EXPECT_TRUE(cmds.getDisconnectCommand().getAbortIfFails());
  EXPECT_EQ(cmds.getBeforeStartCommand().getCommandLine(), u"pre");
  // Ordered by slot name.
  EXPECT_EQ(cmds.getCommandMap().getKeys(),
            (basq::TArray<basq::String>{u"afterStop", u"beforeStart", u"connect", u"disconnect"}));

  CBackupUserCommands copy(cmds);
  EXPECT_EQ(copy, cmds);
  copy.setConnectCommand(CUserCommand());
  EXPECT_NE(copy, cmds);
  EXPECT_EQ(cmds.getConnectCommand().getCommandLine(), u"net use");
}

TEST(ScheduleTest, EntryFieldsAndCopies) {
  CScheduleEntry e(CScheduleEntry::monthly, 1, 2, 3, CTimeFields::friday, 15, 2);
  EXPECT_EQ(e.getType(), CScheduleEntry::monthly);
  EXPECT_EQ(e.getHour(), 1);
  EXPECT_EQ(e.getMinute(), 2);
  EXPECT_EQ(e.getSecond(), 3);
  EXPECT_EQ(e.getWeekDay(), CTimeFields::friday);
  EXPECT_EQ(e.getDayOfMonth(), 15);
  EXPECT_EQ(e.getOccurrenceStepSize(), 2);
  CScheduleEntry copy(e);
  EXPECT_EQ(copy, e);
  copy.setDayOfMonth(1);
  EXPECT_NE(copy, e);
  EXPECT_EQ(e.getDayOfMonth(), 15);
}

TEST(ScheduleTest, NewScheduleIsEnabledNowAndAssignmentCopiesAll) {
  const CTime before = CTime::now();
  CSchedule s;
  EXPECT_GE(s.getEnableTime(), before);
  EXPECT_LE(s.getEnableTime(), CTime::now());
  EXPECT_TRUE(s.getEntries().empty());

  CSchedule other;
  other.setEnableTime(CTime::fromMicros(5));
  other.getEntries().add(CScheduleEntry(CScheduleEntry::daily, 8, 0, 0, CTimeFields::none, 0, 1));
  other.getEntries().add(CScheduleEntry(CScheduleEntry::weekly, 9, 30, 0, CTimeFields::monday, 0, 2));
  s = other;
  EXPECT_EQ(s.getEnableTime(), CTime::fromMicros(5));
  EXPECT_EQ(s.getEntries(), other.getEntries());
  s.getEntries()[0].setHour(10);
  EXPECT_EQ(other.getEntries()[0].getHour(), 8);
}

// The plan-kind operations come from elsewhere; here they only need to exist.
class TestImagePlan : public CImageBackupPlan {
 public:
  using CImageBackupPlan::CImageBackupPlan;
  TestImagePlan(const TestImagePlan&) = default;
  void setLocation(IBackupLocation*) override {}
  basq::String getBackupLocationDescription() const override { return {}; }
  void ensureDefaultRulesInitialized() override {}
  void restoreDefaultRules() override {}
  basq::P<IBackupPlanBase> clonePlanBase() const override { return basq::makeP<TestImagePlan>(*this); }
  void verifySupported(CAppConfig&, bool) override {}
  bool flag() const { return m_flag; }
  void setFlag(bool f) { m_flag = f; }
  size_t uncopiedCount() const { return m_uncopiedVolumeIDs.size(); }
  void addUncopied() { m_uncopiedVolumeIDs.add(basq::CVolumeID()); }
};

TEST(ImageBackupPlanTest, NewPlan) {
  TestImagePlan plan;
  EXPECT_FALSE(plan.getID().empty());
  EXPECT_NE(TestImagePlan().getID(), plan.getID());
  EXPECT_EQ(TestImagePlan(u"my-id").getID(), u"my-id");
  EXPECT_EQ(plan.getName(), u"");
  EXPECT_EQ(plan.tryGetAppLangID(), u"");
  EXPECT_EQ(plan.getControlFolder(), u"");
  EXPECT_EQ(plan.getNetAccessType(), netAccessLogin);
  EXPECT_EQ(plan.getBackupFormat(), backupFormatImage);
  EXPECT_EQ(*plan.getOptions(), CImageBackupOptions());
  ASSERT_TRUE(plan.getUserCommands());
  EXPECT_TRUE(plan.getUserCommands()->getCommandMap().empty());
  ASSERT_TRUE(plan.getLocation());
  EXPECT_TRUE(plan.getSourceVolumeIDs().empty());
  ASSERT_EQ(plan.getSchedule()->getEntries().size(), 1u);
  EXPECT_EQ(plan.getSchedule()->getEntries()[0],
            CScheduleEntry(CScheduleEntry::weekly, 0, 0, 0, static_cast<CTimeFields::WeekDay>(0), 0, 1));
  basq::TArray<CNativePath> folders{CNativePath(u"x")};
  plan.getUserProxyFolders(folders);
  EXPECT_TRUE(folders.empty());
}

TEST(ImageBackupPlanTest, AccessorsAndSetters) {
  TestImagePlan plan(u"id");
  plan.setName(u"Daily image");
  plan.setAppLangID(u"de");
  plan.setControlFolder(u"C:\\ctl");
  plan.setNetAccessType(netAccessUserProxy);
  plan.setUserProxyFolders({CNativePath(u"C:\\a"), CNativePath(u"C:\\b")});
  auto schedule = basq::makeP<CSchedule>();
  plan.setSchedule(schedule);
  auto commands = basq::makeP<CBackupUserCommands>();
  plan.setUserCommands(commands);
  plan.getOptions()->setFormat(backupFormatImageVDKE);

  EXPECT_EQ(plan.getName(), u"Daily image");
  EXPECT_EQ(plan.tryGetAppLangID(), u"de");
  EXPECT_EQ(plan.getControlFolder(), u"C:\\ctl");
  EXPECT_EQ(plan.getNetAccessType(), netAccessUserProxy);
  EXPECT_EQ(plan.getSchedule().get(), schedule.get());
  EXPECT_EQ(plan.getUserCommands().get(), commands.get());
  EXPECT_EQ(plan.getBackupFormat(), backupFormatImageVDKE);
  EXPECT_EQ(plan.getOptionsBase().get(), static_cast<CBackupOptionsBase*>(plan.getOptions().get()));
  basq::TArray<CNativePath> folders;
  plan.getUserProxyFolders(folders);
  EXPECT_EQ(folders.size(), 2u);
  // The setters hold a reference of their own.
  EXPECT_EQ(schedule->getRefCount(), 2);
}

TEST(ImageBackupPlanTest, CopyKeepsTheFlagSharesMembersAndLeavesTheSecondArrayEmpty) {
  TestImagePlan plan(u"id");
  plan.setName(u"n");
  plan.setFlag(true);
  plan.addUncopied();
  plan.getSourceVolumeIDs().add(basq::CVolumeID());
  TestImagePlan copy(plan);
  EXPECT_EQ(copy.getID(), u"id");
  EXPECT_EQ(copy.getName(), u"n");
  EXPECT_TRUE(copy.flag());
  EXPECT_EQ(copy.uncopiedCount(), 0u);
  EXPECT_EQ(copy.getSourceVolumeIDs().size(), 1u);
  EXPECT_EQ(copy.getOptions().get(), plan.getOptions().get());
  EXPECT_EQ(copy.getSchedule().get(), plan.getSchedule().get());
  copy.setName(u"other");
  EXPECT_EQ(plan.getName(), u"n");
}

}  // namespace
}  // namespace strx
