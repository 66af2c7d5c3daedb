/*
 * Exercises the small value records that a backup plan carries: user commands, the slot map that
 * holds them, and schedules with their entries. Apart from the slot name test, the tests fill a
 * record, read it back, then alter a copy and assert that the other object kept its values. That
 * independence is the main rule held here, since a shared string, map or entry list would let an
 * edit of one plan leak into another.
 */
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
  // Reading an unset slot gives a default command and must not insert one, or the map would no
  // longer be empty on the next line.
  EXPECT_EQ(cmds.getBeforeStartCommand(), CUserCommand());
  EXPECT_TRUE(cmds.getCommandMap().empty());
  cmds.setAfterStopCommand(CUserCommand(u"a", true));
  // Setting the same slot twice replaces the command: the map stays at one entry, and "b" wins
  // over "a".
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
  // Storing an empty command is enough to make the two unequal, while the source still holds "net
  // use".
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
  // Two clock readings bracket the construction, so the default enable time can be checked without
  // knowing its exact value.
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
  // Assignment must have copied the entries, so moving this one from 8 to 10 leaves the hour in
  // the other schedule at 8.
  s.getEntries()[0].setHour(10);
  EXPECT_EQ(other.getEntries()[0].getHour(), 8);
}

}  // namespace
}  // namespace strx
