// Value equality and hash: pairs of records that differ in one member each
// are unequal; a record equals its copy, with the same hash.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "ModelTestSupport.h"
#include "lampwick/RequestRecords.h"
#include "lampwick/StatusRecords.h"

namespace {

using LampwickLib::Util::ModelUtil;
using namespace LampwickLib::Model;

template <class R>
struct Change {
  const char* what;
  std::function<void(R&)> apply;
};

template <class R>
void expectEachChangeUnequal(const R& base, const std::vector<Change<R>>& changes) {
  const R copy = base;
  EXPECT_TRUE(copy == base);
  EXPECT_EQ(copy.HashCode(), base.HashCode());
  for (const auto& change : changes) {
    R changed = base;
    change.apply(changed);
    EXPECT_FALSE(changed == base) << change.what;
    EXPECT_FALSE(base == changed) << change.what;
    const R again = changed;
    EXPECT_TRUE(again == changed) << change.what;
    EXPECT_EQ(again.HashCode(), changed.HashCode()) << change.what;
  }
}

Plan filledPlan() {
  return ModelUtil::ParseModelJson<Plan>(
      R"({"id":"p","name":"Docs","planType":"file","storageFormat":"fileStandard","appLangId":"de",)"
      R"("schedule":{"enableTime":"2024-01-01T00:00:00","entries":[{"entryType":"weekly","hour":1,"minute":2,)"
      R"("second":3,"stepSize":1,"monthlyParams":null,"weeklyParams":{"weekDay":"friday"}}]},)"
      R"("compressed":true,"encrypted":false,"maxReports":5,"reportSendType":"disabled","reportSendParams":null,)"
      R"("shutdownAfterBackup":false,"skipMissedBackups":true,"sleepManagement":"prevent","verifyAfterBackup":true,)"
      R"("realtimeBackupEnabled":false,"realtimeBackupParams":null,"startOnDriveConnect":false,)"
      R"("startOnDriveConnectParams":null,"fileBackupParams":{"backupSubType":"standard","includes":[{"fileSet":)"
      R"({"baseFolderSelector":"C:\\Users","recursive":true,"namePattern":"*"},"id1":null,"id2":null}],)"
      R"("excludes":[],"smartRules":[],"reportLevelOfDetail":"full","dataRetentionSeconds":0},)"
      R"("imageBackupParams":null,"sourceUriLogins":[]})");
}

TEST(ModelEquality, PlansThatDifferInOneMember) {
  expectEachChangeUnequal<Plan>(
      filledPlan(),
      {
          {"id null", [](Plan& p) { p.Id.reset(); }},
          {"id case", [](Plan& p) { p.Id = "P"; }},
          {"plan type", [](Plan& p) { p.PlanType = BackupPlanType::Image; }},
          {"enum without member", [](Plan& p) { p.StorageFormat = BackupStorageFormat{9}; }},
          {"compressed null", [](Plan& p) { p.Compressed.reset(); }},
          {"encrypted true", [](Plan& p) { p.Encrypted = true; }},
          {"max reports", [](Plan& p) { p.MaxReports = 6; }},
          {"boolean", [](Plan& p) { p.SkipMissedBackups = false; }},
          {"schedule null", [](Plan& p) { p.Schedule.reset(); }},
          {"schedule entries absent", [](Plan& p) { p.Schedule->Entries.reset(); }},
          {"schedule entries empty", [](Plan& p) { p.Schedule->Entries->clear(); }},
          {"week day", [](Plan& p) { p.Schedule->Entries->at(0).WeeklyParams->WeekDay = ScheduleWeekDay::Monday; }},
          {"nested rule", [](Plan& p) { p.FileBackupParams->Includes->at(0).FileSet->Recursive = false; }},
          {"rule id set", [](Plan& p) { p.FileBackupParams->Includes->at(0).Id1 = ""; }},
          {"list longer", [](Plan& p) { p.FileBackupParams->Excludes->push_back({}); }},
          {"logins absent", [](Plan& p) { p.SourceUriLogins.reset(); }},
          {"report params empty", [](Plan& p) { p.ReportSendParams.emplace(); }},
      });
}

TEST(ModelEquality, NaNProgressEqualsItself) {
  ZaravoZedgress a;
  a.Action = ZaravoZedgressAction::Working;
  a.Progress = std::nan("");
  const ZaravoZedgress b = a;
  EXPECT_TRUE(a == b);
  EXPECT_EQ(a.HashCode(), b.HashCode());
  ZaravoZedgress zero = a, negativeZero = a;
  zero.Progress = 0.0;
  negativeZero.Progress = -0.0;
  EXPECT_FALSE(a == zero);
  EXPECT_TRUE(zero == negativeZero);
  EXPECT_EQ(zero.HashCode(), negativeZero.HashCode());
  expectEachChangeUnequal<ZaravoZedgress>(a, {{"progress", [](ZaravoZedgress& z) { z.Progress = 0.5; }},
                                              {"size", [](ZaravoZedgress& z) { z.TotalSourceSize = -1; }}});
}

// The plan-status stream sends a status that differs in one log entry.
TEST(ModelEquality, StatusesThatDifferInOneLogEntry) {
  BackupStatus status;
  status.RunState = BackupRunState::Interrupted;
  status.InterruptedDetails.emplace();
  status.InterruptedDetails->Reason = BackupInterruptReason::NotEnoughSpace;
  status.InterruptedDetails->LogSinceLastResume = std::vector<LogEntry>{{10, "started"}, {20, "disk full"}};
  expectEachChangeUnequal<BackupStatus>(
      status,
      {
          {"entry text", [](BackupStatus& s) { s.InterruptedDetails->LogSinceLastResume->at(1).Text = "disk ful"; }},
          {"entry time", [](BackupStatus& s) { s.InterruptedDetails->LogSinceLastResume->at(0).UnixTime = 11; }},
          {"entry added", [](BackupStatus& s) { s.InterruptedDetails->LogSinceLastResume->push_back({30, "x"}); }},
          {"entries swapped",
           [](BackupStatus& s) {
             auto& log = *s.InterruptedDetails->LogSinceLastResume;
             std::swap(log[0], log[1]);
           }},
          {"text null", [](BackupStatus& s) { s.InterruptedDetails->LogSinceLastResume->at(0).Text.reset(); }},
          {"reason", [](BackupStatus& s) { s.InterruptedDetails->Reason = BackupInterruptReason::Error; }},
          {"idle details", [](BackupStatus& s) { s.IdleDetails.emplace(); }},
      });
}

// Members are hashed in order from 41 (texts by their own hash, an absent
// one skipped), so a moved value changes the hash.
TEST(ModelEquality, HashFollowsTheMembersInOrder) {
  const LogEntry entry{7, "x"};
  EXPECT_EQ(entry.HashCode(), (41u * 59 + 7) * 59 + std::hash<std::string_view>()("x"));
  EXPECT_EQ((LogEntry{7, std::nullopt}).HashCode(), 41u * 59 + 7);
  NameValuePair ab{"a", "b"}, ba{"b", "a"};
  EXPECT_NE(ab.HashCode(), ba.HashCode());
}

}  // namespace
