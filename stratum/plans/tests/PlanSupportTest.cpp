/*
 * Runs each row of a table through verifySupported twice, first only checking and then fixing. A
 * row switches features off in the configuration, builds a plan and names the error, the log lines
 * and the repaired state to expect. Settings such as schedules, mails or versioning are repaired
 * in fix mode, while formats and URIs raise in both modes. Snapshots taken before and after the
 * call show that a check, or a fix that raises, left the plan alone. A plan that was repaired must
 * then pass the plain check.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "basq/Log.h"
#include "strx/BackupPlan.h"
#include "strx/BackupPlanUnsupportedError.h"
#include "strx/FileSystemBackupLocation.h"
#include "strx/ImageBackupPlan.h"
#include "PlanConfig.h"
#include "TestPlans.h"

namespace strx {
namespace {

using basq::P;
using basq::String;
using Props = std::vector<std::pair<std::string, std::string>>;

// The callback sees the concrete plan type, so a row can reach the file plan's own setters; the
// caller gets only the base interface that verifySupported is called through.
P<IBackupPlanBase> filePlan(std::function<void(CBackupPlan&)> setUp) {
  P<CBackupPlan> plan = basq::makeP<CBackupPlan>(u"file");
  setUp(*plan);
  return plan;
}

P<IBackupPlanBase> imagePlan(std::function<void(CImageBackupPlan&)> setUp) {
  P<CImageBackupPlan> plan = basq::makeP<CImageBackupPlan>(u"image");
  setUp(*plan);
  return plan;
}

// Casting to a reference throws on the wrong kind of plan, so a row that mixes up the file and
// image helpers fails at once. The result points into the plan and is valid only while the plan
// lives.
CBackupOptions& fileOptions(IBackupPlanBase& plan) { return *dynamic_cast<IBackupPlan&>(plan).getOptions(); }
CImageBackupOptions& imageOptions(IBackupPlanBase& plan) {
  return *dynamic_cast<CImageBackupPlan&>(plan).getOptions();
}

// The parent may be a native path or a URI; the rows pass a share, a drive folder and a WebDAV
// address.
P<CFileSystemBackupLocation> locationIn(const char* parent) {
  return basq::makeP<CFileSystemBackupLocation>(u"Backups", CVolumeBasedURI(), basq::CURI(parent));
}

// Time, weekday and day of month are fixed, because the rows that use this helper depend only on
// the entry type and the step.
CScheduleEntry entry(CScheduleEntry::Type type, int step = 1) {
  return CScheduleEntry(type, 8, 0, 0, basq::CTimeFields::monday, 1, step);
}

// What a check leaves to compare: every object the fixes may change.
std::string snapshot(IBackupPlanBase& plan) {
  // A fix that touches a new field needs that field added here, or the checks for an unchanged
  // plan cannot notice the change.
  std::string s = basq::toString(static_cast<int>(plan.getSchedule()->getEntries().size())).toUTF8();
  for (const CScheduleEntry& e : plan.getSchedule()->getEntries())
    s += "," + std::to_string(e.getType()) + "/" + std::to_string(e.getOccurrenceStepSize());
  for (const auto& [slot, command] : plan.getUserCommands()->getCommandMap())
    s += ";" + slot.toUTF8() + "=" + command.getCommandLine().toUTF8();
  const CBackupOptionsBase& o = *plan.getOptionsBase();
  // The values are partly joined without separators, so the text is meant for comparing two states
  // of one plan, not for parsing.
  s += ";" + std::to_string(o.getMaxReports()) + "," + std::to_string(o.getReportMailType()) + "," +
       std::to_string(o.getReportMailOnRealTimeBackups()) + std::to_string(o.getAutoVerifyAfterBackup()) +
       std::to_string(o.getAutoShutDownAfterBackup()) + std::to_string(o.getAutoShutDownAfterDriveConnectedBackup()) +
       std::to_string(o.getSkipMissedBackups()) + std::to_string(o.getSleepManagement()) +
       std::to_string(o.getAutoStartOnFolderChange()) + std::to_string(o.getStartOnDriveConnect());
  // Options that belong to one kind of plan come last. The pointer casts give null on a mismatch,
  // so the part that does not apply is skipped.
  if (auto* file = dynamic_cast<IBackupPlan*>(&plan)) s += ";" + std::to_string(file->getOptions()->getReportType());
  if (auto* image = dynamic_cast<CImageBackupPlan*>(&plan))
    for (const auto& v : image->getOptions()->getVersioningOptionAlternatives())
      s += ";" + std::to_string(v.getMode()) + "/" + std::to_string(v.getMaxBackupsToKeep());
  return s;
}

// Picks out the repair messages by their prefix, so other log output during the call does not
// disturb the comparison. The order of logging is kept, and the rows rely on it.
std::vector<std::string> fixLines(const basq::CLogCapture& log) {
  std::vector<std::string> out;
  for (const basq::CLogRecord& r : log.records())
    if (r.message.startsWith(u"Plan fix: ")) {
      // Repairs must be logged as errors. A wrong level is reported, but the line is still
      // collected, so the comparison of texts goes on.
      EXPECT_EQ(r.level, basq::LogError) << r.message.toUTF8();
      out.push_back(r.message.toUTF8());
    }
  return out;
}

// One case of the table. It holds a factory instead of a plan because both modes need a plan that
// the other run has not touched.
struct Row {
  const char* what;
  std::vector<const char*> off;  // switches turned off
  std::function<P<IBackupPlanBase>()> plan;
  const char* feature;           // raised in check mode (null: passes)
  Props props;                   // the raised error's further properties
  bool raisesInFix;              // formats and URIs cannot be fixed
  std::vector<std::string> lines;  // fix mode's log lines
  // Extra checks on the repaired plan; null when the log lines and the final check say enough.
  std::function<void(IBackupPlanBase&)> fixed;
};

// The table is built once, on the first call. The plans themselves are made only when a row's
// factory is called.
const std::vector<Row>& rows() {
  static const std::vector<Row> r = {
      {"all on", {}, [] { return filePlan([](CBackupPlan&) {}); }, nullptr, {}, false, {}, nullptr},
      {"standard format", {"standardFormatEnabled"}, [] { return filePlan([](CBackupPlan&) {}); },
       "standard file backup", {}, true, {}, nullptr},
      {"file copy", {"fileCopyFormatEnabled"},
       [] { return filePlan([](CBackupPlan& p) { p.getOptions()->setFormat(backupFormatFileCopy); }); },
       "file copy backup", {}, true, {}, nullptr},
      {"file ZIP", {"fileZIPFormatEnabled"},
       [] {
         return filePlan([](CBackupPlan& p) {
           p.getOptions()->setFormat(backupFormatFileZIP);
           // Skipping missed backups is set as well, but its switch is not among those this row
           // turns off, so only the format is reported.
           p.getOptions()->setSkipMissedBackups(true);
         });
       },
       "file ZIP backup", {}, true, {}, nullptr},
      {"VMDK", {"vmdkImageBackupFormatEnabled"}, [] { return imagePlan([](CImageBackupPlan&) {}); },
       "VMDK image backup", {}, true, {}, nullptr},
      {"VDKE", {"vdkeImageBackupFormatEnabled"},
       [] { return imagePlan([](CImageBackupPlan& p) { p.getOptions()->setFormat(backupFormatImageVDKE); }); },
       "VDKE image backup", {}, true, {}, nullptr},
      {"hash-file image", {"gristImageBackupFormatEnabled"},
       [] { return imagePlan([](CImageBackupPlan& p) { p.getOptions()->setFormat(backupFormatImageGrist); }); },
       "Grist image backup", {}, true, {}, nullptr},
      {"location on a share", {"networkAccessEnabled"},
       [] { return filePlan([](CBackupPlan& p) { p.setLocation(locationIn("\\\\nas\\share\\plans")); }); },
       "network access", {{"uri", "file://nas/share"}}, true, {}, nullptr},
      {"local location", {"networkAccessEnabled"},
       [] { return filePlan([](CBackupPlan& p) { p.setLocation(locationIn("E:\\plans")); }); }, nullptr, {}, false,
       {}, nullptr},
      {"source on a share", {"networkAccessEnabled"},
       [] {
         return filePlan([](CBackupPlan& p) {
           p.getInclusionRules()->add(strxtest::plans::folderRule(u"\\\\srv\\docs\\ann", true));
         });
       },
       "network access", {{"uri", "file://srv/docs"}}, true, {}, nullptr},
      {"location scheme in mixed case", {"backupLocationURIScheme.webdav"},
       [] { return filePlan([](CBackupPlan& p) { p.setLocation(locationIn("WebDAV://dav.example.net/b")); }); },
       "URI scheme", {{"uri", "webdav://dav.example.net/"}, {"scheme", "webdav"}}, true, {}, nullptr},
      {"weekly every 2 weeks and a daily", {"advancedSchedulingEnabled"},
       [] {
         return filePlan([](CBackupPlan& p) {
           auto& e = p.getSchedule()->getEntries();
           // A new plan already has a schedule entry, which the monthly row below overwrites, so
           // the list is emptied to control the count.
           e.clear();
           // The step of 2 makes this entry unsupported. It is removed before entries are counted,
           // so the daily one is alone by then and no line about too many entries is logged.
           e.add(entry(CScheduleEntry::weekly, 2));
           e.add(entry(CScheduleEntry::daily));
         });
       },
       "complex schedule", {}, false, {"Plan fix: removing unsupported schedule entry"},
       [](IBackupPlanBase& p) {
         ASSERT_EQ(p.getSchedule()->getEntries().size(), 1u);
         EXPECT_EQ(p.getSchedule()->getEntries()[0].getType(), CScheduleEntry::daily);
       }},
      {"three daily entries", {"advancedSchedulingEnabled"},
       [] {
         return filePlan([](CBackupPlan& p) {
           auto& e = p.getSchedule()->getEntries();
           e.clear();
           // Each daily entry is acceptable by itself; only their number is not. The fix keeps the
           // first one, at hour 1, and its message gives the count before removal.
           for (int h : {1, 2, 3}) e.add(CScheduleEntry(CScheduleEntry::daily, h, 0, 0, {}, 0, 1));
         });
       },
       "complex schedule", {}, false, {"Plan fix: too many schedule entries (3). Removing all but the first."},
       [](IBackupPlanBase& p) {
         ASSERT_EQ(p.getSchedule()->getEntries().size(), 1u);
         EXPECT_EQ(p.getSchedule()->getEntries()[0].getHour(), 1);
       }},
      {"monthly entry", {"advancedSchedulingEnabled"},
       [] {
         // Replaces the only entry with an unsupported one. After the fix the schedule is empty,
         // and an empty schedule passes the check.
         return filePlan([](CBackupPlan& p) { p.getSchedule()->getEntries()[0] = entry(CScheduleEntry::monthly); });
       },
       "complex schedule", {}, false, {"Plan fix: removing unsupported schedule entry"},
       [](IBackupPlanBase& p) { EXPECT_TRUE(p.getSchedule()->getEntries().empty()); }},
      {"skip missed", {"missedBackupSettingsEnabled"},
       [] { return filePlan([](CBackupPlan& p) { p.getOptions()->setSkipMissedBackups(true); }); },
       "skip missed backups", {}, false, {"Plan fix: setting 'skip missed backups' to false"},
       [](IBackupPlanBase& p) { EXPECT_FALSE(p.getOptionsBase()->getSkipMissedBackups()); }},
      {"sleep and shut-down", {"powerManagementEnabled"},
       [] {
         return filePlan([](CBackupPlan& p) {
           // One switch governs both sleep management and shut-down. Check mode stops at the
           // first, so the error names sleep management, while fix mode goes on and logs two
           // repairs.
           p.getOptions()->setSleepManagement(sleepPrevent);
           p.getOptions()->setAutoShutDownAfterBackup(true);
           // Set to false so that the repair is visible: disabling auto shutdown also puts this
           // flag back to true.
           p.getOptions()->setAutoShutDownAfterDriveConnectedBackup(false);
         });
       },
       "sleep management", {}, false,
       {"Plan fix: setting sleep management to 'allow'", "Plan fix: disabling auto shutdown"},
       [](IBackupPlanBase& p) {
         EXPECT_EQ(p.getOptionsBase()->getSleepManagement(), sleepAllow);
         EXPECT_FALSE(p.getOptionsBase()->getAutoShutDownAfterBackup());
         EXPECT_TRUE(p.getOptionsBase()->getAutoShutDownAfterDriveConnectedBackup());
       }},
      {"shut-down only", {"powerManagementEnabled"},
       [] { return filePlan([](CBackupPlan& p) { p.getOptions()->setAutoShutDownAfterBackup(true); }); },
       "auto shutdown", {}, false, {"Plan fix: disabling auto shutdown"}, nullptr},
      {"disconnect command only", {"userCommandsEnabled"},
       [] {
         return filePlan([](CBackupPlan& p) {
           // Only the disconnect slot is filled, which proves that the check does not stop at the
           // commands run around the backup itself.
           p.getUserCommands()->setDisconnectCommand(CUserCommand(u"net use x: /d", true));
         });
       },
       "user commands", {}, false, {"Plan fix: disabling custom user commands"},
       [](IBackupPlanBase& p) {
         const CBackupUserCommands& c = *p.getUserCommands();
         // The fix has to leave all four slots reading as default commands. Since an unset slot
         // also reads as one, this holds whether the fix overwrites or removes them.
         for (const String& slot : {CBackupUserCommands::getConnectName(), CBackupUserCommands::getBeforeStartName(),
                                    CBackupUserCommands::getAfterStopName(), CBackupUserCommands::getDisconnectName()})
           EXPECT_EQ(c.getCommand(slot), CUserCommand()) << slot.toUTF8();
       }},
      {"empty commands are not in use", {"userCommandsEnabled"},
       [] {
         // The abort flag is set but the command line is empty. Such a command does not count as
         // used, so the plan passes and nothing is logged.
         return filePlan([](CBackupPlan& p) { p.getUserCommands()->setConnectCommand(CUserCommand(u"", true)); });
       },
       nullptr, {}, false, {}, nullptr},
      {"smtp mails", {"backupReportEmailsViaSMTPEnabled"},
       [] { return filePlan([](CBackupPlan& p) { p.getOptions()->setReportMailType(backupReportMailSMTP); }); },
       "report mails via smtp", {}, false,
       {"Plan fix: disabling backup report mails (because SMTP sending not supported)."},
       [](IBackupPlanBase& p) { EXPECT_EQ(p.getOptionsBase()->getReportMailType(), backupReportMailDisabled); }},
      {"account mails", {"backupReportEmailsViaAccountEnabled"},
       [] { return filePlan([](CBackupPlan& p) { p.getOptions()->setReportMailType(backupReportMailWebAccount); }); },
       "report mails via account", {}, false,
       {"Plan fix: disabling backup report mails (because sending via account not supported)."},
       [](IBackupPlanBase& p) { EXPECT_EQ(p.getOptionsBase()->getReportMailType(), backupReportMailDisabled); }},
      {"no mails on real-time backups", {"realTimeBackup.settings.sendReportMail"},
       [] { return filePlan([](CBackupPlan& p) { p.getOptions()->setReportMailOnRealTimeBackups(false); }); },
       "disabled report mails for real-time backups", {}, false,
       {"Plan fix: enabling backup report mails for real-time backups (because setting is not supported)."},
       [](IBackupPlanBase& p) { EXPECT_TRUE(p.getOptionsBase()->getReportMailOnRealTimeBackups()); }},
      {"verification", {"automaticVerificationAfterBackup"},
       [] { return filePlan([](CBackupPlan& p) { p.getOptions()->setAutoVerifyAfterBackup(true); }); },
       "automatic verification of new backups", {}, false, {"Plan fix: disable automatic verification"},
       [](IBackupPlanBase& p) { EXPECT_FALSE(p.getOptionsBase()->getAutoVerifyAfterBackup()); }},
      {"folder change", {"startBackupOnFolderChangeEnabled"},
       [] { return filePlan([](CBackupPlan& p) { p.getOptions()->setAutoStartOnFolderChange(true); }); },
       "automatic start on folder change of new backups", {}, false,
       {"Plan fix: disable automatic start on folder change"},
       [](IBackupPlanBase& p) { EXPECT_FALSE(p.getOptionsBase()->getAutoStartOnFolderChange()); }},
      {"drive connect", {"startOnDriveConnectEnabled"},
       [] { return filePlan([](CBackupPlan& p) { p.getOptions()->setStartOnDriveConnect(true); }); },
       "automatic start of new backups on drive connect", {}, false,
       {"Plan fix: disable automatic start on drive connect"},
       [](IBackupPlanBase& p) { EXPECT_FALSE(p.getOptionsBase()->getStartOnDriveConnect()); }},
      {"file reports, none kept", {"backupReportsEnabled"},
       [] {
         return filePlan([](CBackupPlan& p) {
           // With no reports kept, the report type has no effect: even full reports pass, and fix
           // mode leaves the plan as it is.
           p.getOptions()->setMaxReports(0);
           p.getOptions()->setReportType(reportTypeFull);
         });
       },
       nullptr, {}, false, {}, nullptr},
      {"file reports, five kept", {"backupReportsEnabled"},
       [] {
         return filePlan([](CBackupPlan& p) {
           // Keeping five makes the report type count, so the check now fails.
           p.getOptions()->setMaxReports(5);
           p.getOptions()->setReportType(reportTypeFull);
         });
       },
       "backup reports", {}, false, {"Plan fix: report type to 'none'"},
       [](IBackupPlanBase& p) {
         EXPECT_EQ(fileOptions(p).getReportType(), reportTypeNone);
         // For a file plan the repair switches the type to none and leaves the count at 5. An
         // image plan is repaired the other way, by setting its count to 0.
         EXPECT_EQ(fileOptions(p).getMaxReports(), 5);
       }},
      {"image reports, unlimited", {"backupReportsEnabled"}, [] { return imagePlan([](CImageBackupPlan&) {}); },
       nullptr, {}, false, {}, nullptr},
      {"image reports, three", {"backupReportsEnabled"},
       [] { return imagePlan([](CImageBackupPlan& p) { p.getOptions()->setMaxReports(3); }); }, "backup reports", {},
       false, {"Plan fix: setting backup report count to 0"},
       [](IBackupPlanBase& p) { EXPECT_EQ(imageOptions(p).getMaxReports(), 0); }},
      {"only infinite incremental, 12 kept", {"infiniteIncrementalImageBackupEnabled"},
       [] {
         return imagePlan([](CImageBackupPlan& p) {
           auto& v = p.getOptions()->getVersioningOptionAlternatives();
           v[0].initInfiniteIncremental();
           // The count is meant to survive: the only alternative is removed, and the standard one
           // added in its place takes over the 12.
           v[0].setMaxBackupsToKeep(12);
         });
       },
       "versioning type", {}, false,
       {"Plan fix: removed unsupported versioning option.",
        "Plan fix: adding new standard versioning option (maxBackups: 12)"},
       [](IBackupPlanBase& p) {
         const auto& v = imageOptions(p).getVersioningOptionAlternatives();
         ASSERT_EQ(v.size(), 1u);
         // The replacement is more than a changed mode; it also comes with two desired full
         // backups.
         EXPECT_EQ(v[0].getMode(), CImageBackupOptions::desiredFull);
         EXPECT_EQ(v[0].getDesiredFullBackups(), 2);
         EXPECT_EQ(v[0].getMaxBackupsToKeep(), 12);
       }},
      {"infinite incremental first, keeping 0", {"infiniteIncrementalImageBackupEnabled"},
       [] {
         return imagePlan([](CImageBackupPlan& p) {
           auto& v = p.getOptions()->getVersioningOptionAlternatives();
           v[0].initInfiniteIncremental();
           // A count of 0 is not carried over. The replacement falls back to 28, the same number
           // used when the list has no alternatives at all.
           v[0].setMaxBackupsToKeep(0);
           v.add(v[0]);
           // The second alternative is a copy of the first, so it is infinite incremental as well.
           // Its 9 must not be picked up: only the first removed alternative supplies the count,
           // and that one holds 0.
           v[1].setMaxBackupsToKeep(9);
         });
       },
       "versioning type", {}, false,
       {"Plan fix: removed unsupported versioning option.", "Plan fix: removed unsupported versioning option.",
        "Plan fix: adding new standard versioning option (maxBackups: 28)"},
       [](IBackupPlanBase& p) {
         const auto& v = imageOptions(p).getVersioningOptionAlternatives();
         ASSERT_EQ(v.size(), 1u);
         EXPECT_EQ(v[0].getMaxBackupsToKeep(), 28);
       }},
      {"infinite incremental, then desired full", {"infiniteIncrementalImageBackupEnabled"},
       [] {
         return imagePlan([](CImageBackupPlan& p) {
           auto& v = p.getOptions()->getVersioningOptionAlternatives();
           // Puts a copy of the default alternative in front and then turns it into infinite
           // incremental, giving one unsupported and one supported alternative. A single supported
           // one is enough to pass the check, yet fix mode still removes the other and has no need
           // to add a new one.
           v.insert(0, v[0]);
           v[0].initInfiniteIncremental();
         });
       },
       nullptr, {}, false, {"Plan fix: removed unsupported versioning option."},
       [](IBackupPlanBase& p) {
         const auto& v = imageOptions(p).getVersioningOptionAlternatives();
         ASSERT_EQ(v.size(), 1u);
         EXPECT_EQ(v[0].getMode(), CImageBackupOptions::desiredFull);
       }},
      {"no alternatives at all", {"infiniteIncrementalImageBackupEnabled"},
       [] { return imagePlan([](CImageBackupPlan& p) { p.getOptions()->getVersioningOptionAlternatives().clear(); }); },
       "versioning type", {}, false, {"Plan fix: adding new standard versioning option (maxBackups: 28)"},
       [](IBackupPlanBase& p) { EXPECT_EQ(imageOptions(p).getVersioningOptionAlternatives().size(), 1u); }},
  };
  return r;
}

TEST(PlanSupportTest, EverySwitchInBothModes) {
  for (const Row& row : rows()) {
    // A new configuration for each row keeps switches turned off by one row from affecting the
    // next.
    CAppConfig config = strxtest::plans::planConfig(true);
    // This must come before the loop over the row's switches, because the mixed-case scheme row
    // turns the same key off again.
    config.setValueNonPersistent("backupLocationURIScheme.webdav", "1");
    for (const char* key : row.off) config.setValueNonPersistent(key, "0");

    // Check mode: the first unsupported feature, nothing changed.
    {
      P<IBackupPlanBase> plan = row.plan();
      const std::string before = snapshot(*plan);
      // The capture has to exist before the call, or the messages logged by it would be missed.
      basq::CLogCapture log;
      try {
        plan->verifySupported(config, false);
        // Reached only if nothing was raised, which is right just for rows without a feature.
        EXPECT_EQ(row.feature, nullptr) << row.what << ": passed";
      } catch (const CBackupPlanUnsupportedError& e) {
        // Has to be a fatal assertion: the feature is turned into a string further down, which
        // must not happen with a null pointer.
        ASSERT_NE(row.feature, nullptr) << row.what << ": " << e.getProps().toString().toUTF8();
        EXPECT_EQ(e.getMessage(), u"Backup plan uses unsupported features.");
        EXPECT_EQ(e.getDomain(), u"basqbck");
        EXPECT_EQ(e.getCode(), 13);
        // The feature comes first, followed by the row's own properties. Both sides are ordered
        // lists, so an extra, missing or reordered property fails the row.
        Props props{{"features", row.feature}};
        props.insert(props.end(), row.props.begin(), row.props.end());
        Props got;
        for (const auto& [k, v] : e.getProps()) got.emplace_back(k.toUTF8(), v.toUTF8());
        EXPECT_EQ(got, props) << row.what;
      }
      // Applies whether the check passed or raised: check mode may neither change the plan nor log
      // a repair.
      EXPECT_EQ(snapshot(*plan), before) << row.what;
      EXPECT_TRUE(fixLines(log).empty()) << row.what;
    }
    // Fix mode: the same plan made supported, each change logged.
    {
      // Built anew, so fix mode starts from the same state as the check did.
      P<IBackupPlanBase> plan = row.plan();
      const std::string before = snapshot(*plan);
      basq::CLogCapture log;
      bool raised = false;
      try {
        plan->verifySupported(config, true);
      } catch (const CBackupPlanUnsupportedError& e) {
        raised = true;
        // A null feature is replaced by an empty text, so an unexpected error shows up as a failed
        // comparison instead of a crash.
        EXPECT_EQ(e.getProps().get("features").toUTF8(), row.feature ? row.feature : "") << row.what;
      }
      // Catches both mistakes: an error where a repair was due, and silence where the format or
      // URI cannot be repaired.
      EXPECT_EQ(raised, row.raisesInFix) << row.what;
      EXPECT_EQ(fixLines(log), row.lines) << row.what;
      if (row.raisesInFix) {
        // What cannot be repaired has to raise before other settings are touched, so the caller
        // never gets a half-repaired plan.
        EXPECT_EQ(snapshot(*plan), before) << row.what << ": a raising fix changes nothing";
      }
      if (row.fixed) row.fixed(*plan);
      // A fixed plan passes the check.
      if (!row.raisesInFix) {
        // Uses the same configuration with the switches still off. It would fail if a repair
        // replaced one unsupported setting with another, or if fix mode overlooked something that
        // the check reports.
        EXPECT_NO_THROW(plan->verifySupported(config, false)) << row.what;
      }
    }
  }
}

}  // namespace
}  // namespace strx
