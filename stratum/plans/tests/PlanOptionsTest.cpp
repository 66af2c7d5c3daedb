#include <gtest/gtest.h>

#include "basq/Error.h"
#include "strx/BackupOptions.h"
#include "strx/ImageBackupOptions.h"
#include "strx/SmtpParams.h"
#include "PlanConfig.h"

namespace strx {
namespace {

using basq::CTimeSpan;
using VO = CImageBackupOptions::CVersioningOptions;

TEST(BackupOptionsTest, Defaults) {
  CBackupOptions o;
  EXPECT_EQ(o.getMaxReports(), -1);
  EXPECT_EQ(o.getReportMailType(), backupReportMailDisabled);
  EXPECT_TRUE(o.getReportMailOnRealTimeBackups());
  EXPECT_EQ(o.getReportMailSMTPParams().getPort(), 0);
  EXPECT_TRUE(o.getReportMailSMTPParams().getRecipients().empty());
  EXPECT_EQ(o.getReportMailWebAccountParams().getUserName(), u"");
  EXPECT_FALSE(o.getAutoVerifyAfterBackup());
  EXPECT_FALSE(o.getAutoShutDownAfterBackup());
  EXPECT_TRUE(o.getAutoShutDownAfterDriveConnectedBackup());
  EXPECT_FALSE(o.getSkipMissedBackups());
  EXPECT_EQ(o.getSleepManagement(), sleepAllow);
  EXPECT_FALSE(o.getAutoStartOnFolderChange());
  EXPECT_EQ(o.getAutoStartMinTimeBetweenBackups(), CTimeSpan::fromMinutes(10));
  EXPECT_EQ(o.getAutoStartMinTimeBeforeStart(), CTimeSpan::fromMinutes(1));
  EXPECT_FALSE(o.getStartOnDriveConnect());
  EXPECT_EQ(o.getStartOnDriveConnectMinTimeBeforeStart(), CTimeSpan::fromMinutes(1));
  EXPECT_EQ(o.getNotificationType(), notificationAll);
  EXPECT_EQ(o.getCompressID(), compressZLib);
  EXPECT_EQ(o.getCipherID(), cipherAES256CBC);
  EXPECT_EQ(o.getReportType(), reportTypeNone);
  EXPECT_EQ(o.getFormat(), backupFormatStandard);
  EXPECT_EQ(o.getDataRetentionPeriod(true), CTimeSpan::fromDays(0));
  EXPECT_FALSE(o.getDataRetentionPeriod(false).isValid());
  o.setDataRetentionPeriod(CTimeSpan::fromDays(3));
  EXPECT_EQ(o.getDataRetentionPeriod(true), CTimeSpan::fromDays(3));

  CImageBackupOptions image;
  EXPECT_EQ(image.getFormat(), backupFormatImage);
  EXPECT_TRUE(image.getCompressNewFullRevisions());
  EXPECT_FALSE(image.getAutoStartOnFolderChange());
  ASSERT_EQ(image.getVersioningOptionAlternatives().size(), 1u);
  const VO& v = image.getVersioningOptionAlternatives()[0];
  EXPECT_EQ(v.getMode(), CImageBackupOptions::desiredFull);
  EXPECT_EQ(v.getMaxBackupsToKeep(), 28);
  EXPECT_EQ(v.getDesiredFullBackups(), 2);
  EXPECT_FALSE(v.getAllowToDeleteBackupBeforeCreatingNextOne());
  EXPECT_EQ(v.getMaxReverseIncrementalBackupsBeforeMostRecentFull(), 26);
}

CBackupOptionsBase::CReportMailSMTPParams smtp(const char* host, basq::TArray<basq::String> to = {u"a@b"}) {
  return CBackupOptionsBase::CReportMailSMTPParams(host, 25, CSmtpParams::connectStartTLS, u"login", u"from@b", to);
}

// Only the mail parameters of the selected mail type take part.
TEST(BackupOptionsTest, EqualityFollowsTheMailType) {
  struct Case {
    BackupReportMailType type;
    void (*change)(CBackupOptions&);
    bool equal;
  };
  const Case cases[] = {
      {backupReportMailDisabled, [](CBackupOptions& o) { o.setReportMailSMTPParams(smtp("other")); }, true},
      {backupReportMailWebAccount, [](CBackupOptions& o) { o.setReportMailSMTPParams(smtp("other")); }, true},
      {backupReportMailSMTP, [](CBackupOptions& o) { o.setReportMailSMTPParams(smtp("other")); }, false},
      {backupReportMailSMTP, [](CBackupOptions& o) { o.setReportMailSMTPParams(smtp("h", {u"a@b", u"c@d"})); },
       false},
      {backupReportMailSMTP,
       [](CBackupOptions& o) {
         o.setReportMailWebAccountParams(CBackupOptionsBase::CReportMailWebAccountParams(u"u", {}));
       },
       true},
      {backupReportMailWebAccount,
       [](CBackupOptions& o) {
         o.setReportMailWebAccountParams(CBackupOptionsBase::CReportMailWebAccountParams(u"u", {}));
       },
       false},
      {backupReportMailDisabled, [](CBackupOptions& o) { o.setNotificationType(notificationErrors); }, false},
      {backupReportMailDisabled,
       [](CBackupOptions& o) { o.setStartOnDriveConnectMinTimeBeforeStart(CTimeSpan::fromMinutes(2)); }, false},
      {backupReportMailDisabled, [](CBackupOptions& o) { o.setFormat(backupFormatFileCopy); }, false},
      {backupReportMailDisabled, [](CBackupOptions& o) { o.setDataRetentionPeriod(CTimeSpan::zero()); }, false},
  };
  for (const Case& c : cases) {
    CBackupOptions a;
    a.setReportMailType(c.type);
    a.setReportMailSMTPParams(smtp("h"));
    CBackupOptions b(a);
    EXPECT_EQ(a, b);
    c.change(b);
    EXPECT_EQ(a == b, c.equal) << int(&c - cases);
    EXPECT_EQ(a != b, !c.equal) << int(&c - cases);
  }
}

TEST(BackupOptionsTest, CopiesAreIndependent) {
  CBackupOptions a;
  a.setReportMailSMTPParams(smtp("h", {u"x@y"}));
  CBackupOptions b = a;
  b.setReportMailSMTPParams(smtp("h", {u"z@y"}));
  EXPECT_EQ(a.getReportMailSMTPParams().getRecipients()[0], u"x@y");
}

TEST(ImageBackupOptionsTest, EqualityIgnoresTheFormat) {
  CImageBackupOptions a, b;
  b.setFormat(backupFormatImageVDKE);
  EXPECT_EQ(a, b);
  b.setCompressNewFullRevisions(false);
  EXPECT_NE(a, b);
  CImageBackupOptions c;
  c.getVersioningOptionAlternatives().add(VO());
  EXPECT_NE(a, c);
  CImageBackupOptions d;
  d.getVersioningOptionAlternatives()[0].setMaxBackupsToKeep(5);
  EXPECT_NE(a, d);
}

VO desiredFull(int keep, int full) {
  VO v;
  v.setMaxBackupsToKeep(keep);
  v.initDesiredFull(full, true);
  return v;
}

TEST(VersioningOptionsTest, ReverseIncrementalCount) {
  struct Case {
    int keep, full, expected;
  };
  // Fewer backups kept than full ones wanted: the formula's -1 (no limit)
  // where it gives it, for options the backuper refuses.
  for (Case c : {Case{28, 2, 26}, Case{10, 3, 4}, Case{28, 3, 13}, Case{28, 1, 27}, Case{5, 5, 0}, Case{10, 1, 9},
                 Case{10, 0, 9}, Case{1, 3, -1}, Case{1, 2, -1}, Case{2, 5, 0}, Case{0, 1, -1}, Case{3, 3, 0}}) {
    EXPECT_EQ(desiredFull(c.keep, c.full).getMaxReverseIncrementalBackupsBeforeMostRecentFull(), c.expected)
        << c.keep << "/" << c.full;
  }
  VO v;
  v.initIncrementalBetweenFull(6);
  EXPECT_EQ(v.getMode(), CImageBackupOptions::incrementalBetweenFull);
  EXPECT_EQ(v.getDesiredFullBackups(), -1);
  EXPECT_EQ(v.getMaxReverseIncrementalBackupsBeforeMostRecentFull(), 6);
  v.initInfiniteIncremental();
  EXPECT_EQ(v.getMode(), CImageBackupOptions::infiniteIncremental);
  EXPECT_EQ(v.getMaxReverseIncrementalBackupsBeforeMostRecentFull(), -1);
  EXPECT_EQ(v.getMaxBackupsToKeep(), 28);  // untouched by the init functions
  VO d = desiredFull(28, 4);
  EXPECT_EQ(d.getDesiredFullBackups(), 4);
  EXPECT_TRUE(d.getAllowToDeleteBackupBeforeCreatingNextOne());
}

TEST(VersioningOptionsTest, Equality) {
  EXPECT_EQ(desiredFull(10, 3), desiredFull(10, 3));
  EXPECT_NE(desiredFull(10, 3), desiredFull(11, 3));
  EXPECT_NE(desiredFull(10, 3), desiredFull(10, 2));
  VO a, b;
  a.initIncrementalBetweenFull(3);
  b.initIncrementalBetweenFull(4);
  EXPECT_NE(a, b);  // differs only in the count behind the reverse incremental number
}

TEST(ImageBackupOptionsTest, ActiveVersioningOptions) {
  VO infinite;
  infinite.initInfiniteIncremental();
  CImageBackupOptions only;
  only.setVersioningOptions(infinite);
  EXPECT_EQ(only.getActiveVersioningOptions(false), infinite);
  EXPECT_EQ(only.getActiveVersioningOptions(true), infinite);

  CImageBackupOptions two;
  two.setVersioningOptions(desiredFull(10, 3));
  two.getVersioningOptionAlternatives().add(infinite);
  EXPECT_EQ(two.getActiveVersioningOptions(false), desiredFull(10, 3));
  EXPECT_EQ(two.getActiveVersioningOptions(true), infinite);

  CImageBackupOptions none;
  none.getVersioningOptionAlternatives().clear();
  EXPECT_EQ(none.getActiveVersioningOptions(true), VO());
}

TEST(ImageBackupOptionsTest, VersioningModeTexts) {
  for (auto m : {CImageBackupOptions::desiredFull, CImageBackupOptions::incrementalBetweenFull,
                 CImageBackupOptions::infiniteIncremental})
    EXPECT_EQ(CImageBackupOptions::versioningModeFromString(CImageBackupOptions::versioningModeToString(m)), m);
  EXPECT_EQ(CImageBackupOptions::versioningModeToString(CImageBackupOptions::infiniteIncremental),
            u"infiniteIncremental");
  try {
    CImageBackupOptions::versioningModeToString(static_cast<CImageBackupOptions::VersioningMode>(3));
    ADD_FAILURE();
  } catch (const basq::CInvalidArgError& e) {
    EXPECT_EQ(e.getLocation(), u"CImageBackupOptions::versioningModeToString");
    EXPECT_EQ(e.getMessage(), u"Invalid versioning mode: 3");
  }
  try {
    CImageBackupOptions::versioningModeFromString(u"DesiredFull");
    ADD_FAILURE();
  } catch (const basq::CInvalidArgError& e) {
    EXPECT_EQ(e.getLocation(), u"CImageBackupOptions::versioningModeFromString");
    EXPECT_EQ(e.getMessage(), u"Invalid versioning mode: 'DesiredFull'");
  }
}

TEST(SmtpParamsTest, FieldsAndConnectTypeTexts) {
  CSmtpParams d;
  EXPECT_EQ(d.getHost(), u"");
  EXPECT_EQ(d.getPort(), 0);
  EXPECT_EQ(d.getConnectType(), CSmtpParams::connectUnencrypted);
  CSmtpParams p(u"mail", 587, CSmtpParams::connectStartTLS, u"me", u"pw");
  EXPECT_EQ(p.getHost(), u"mail");
  EXPECT_EQ(p.getPort(), 587);
  EXPECT_EQ(p.getLoginName(), u"me");
  EXPECT_EQ(p.getLoginPassword(), u"pw");
  CSmtpParams copy(p);
  EXPECT_EQ(copy, p);

  EXPECT_EQ(CSmtpParams::connectTypeToString(CSmtpParams::connectSSL), u"ssl");
  EXPECT_EQ(CSmtpParams::connectTypeToInt(u"starttls"), CSmtpParams::connectStartTLS);
  EXPECT_EQ(CSmtpParams::connectTypeToInt(u"unencrypted"), CSmtpParams::connectUnencrypted);
  try {
    CSmtpParams::connectTypeToInt(u"STARTTLS");
    ADD_FAILURE();
  } catch (const basq::CInvalidArgError& e) {
    EXPECT_EQ(e.getLocation(), u"CSmtpParams::connectTypeToInt");
    EXPECT_EQ(e.getMessage(), u"invalid connect type: STARTTLS");
  }
  try {
    CSmtpParams::connectTypeToString(static_cast<CSmtpParams::ConnectType>(-1));
    ADD_FAILURE();
  } catch (const basq::CInvalidArgError& e) {
    EXPECT_EQ(e.getLocation(), u"CSmtpParams::connectTypeToString");
    EXPECT_EQ(e.getMessage(), u"invalid connect type: -1");
  }
}

}  // namespace
}  // namespace strx

namespace strx {
namespace {

// The four switches of a new plan's defaults, each way; the report count,
// mail type and mail parameters stay as they were.
TEST(BackupOptionsTest, DefaultsForANewPlanFollowTheConfiguration) {
  struct Case {
    bool reports, versioning, zip, power;
    ReportType reportType;
    int maxReports;
    int retentionDays;
    CompressID compress;
    SleepManagement sleep;
  } cases[] = {
      {true, true, false, true, reportTypeShort, 10, 30, compressNull, sleepAllowInBatteryMode},
      {false, false, false, false, reportTypeNone, -1, 0, compressNull, sleepAllow},
      {false, false, true, false, reportTypeNone, -1, 0, compressZLib, sleepAllow},
      {true, false, true, false, reportTypeShort, 10, 0, compressZLib, sleepAllow},
  };
  for (const Case& c : cases) {
    CAppConfig config = strxtest::plans::planConfig(false);
    strxtest::plans::set(config, {"backupReportsEnabled"}, c.reports);
    strxtest::plans::set(config, {"versioningEnabled"}, c.versioning);
    strxtest::plans::set(config, {"fileZIPFormatEnabled"}, c.zip);
    strxtest::plans::set(config, {"powerManagementEnabled"}, c.power);
    CBackupOptions o;
    o.setFormat(backupFormatFileCopy);
    o.setCipherID(cipherNull);
    o.setReportMailType(backupReportMailSMTP);
    o.setAutoVerifyAfterBackup(true);
    o.setAutoShutDownAfterBackup(true);
    o.setAutoShutDownAfterDriveConnectedBackup(false);
    o.setSkipMissedBackups(true);
    o.setAutoStartOnFolderChange(true);
    o.setAutoStartMinTimeBeforeStart(CTimeSpan::fromMinutes(7));
    o.setStartOnDriveConnect(true);
    o.setNotificationType(notificationNone);
    o.setReportMailOnRealTimeBackups(false);
    o.setReportMailSMTPParams(smtp("kept"));
    o.initWithDefaultsForNewPlan(&config);
    const int row = int(&c - cases);
    EXPECT_EQ(o.getReportType(), c.reportType) << row;
    EXPECT_EQ(o.getMaxReports(), c.maxReports) << row;
    EXPECT_EQ(o.getDataRetentionPeriod(false), CTimeSpan::fromDays(c.retentionDays)) << row;
    EXPECT_TRUE(o.getDataRetentionPeriod(false).isValid()) << row << ": a set period";
    EXPECT_EQ(o.getCompressID(), c.compress) << row;
    EXPECT_EQ(o.getSleepManagement(), c.sleep) << row;
    EXPECT_EQ(o.getFormat(), backupFormatStandard);
    EXPECT_EQ(o.getCipherID(), cipherAES256CBC);
    EXPECT_EQ(o.getReportMailType(), backupReportMailDisabled);
    EXPECT_EQ(o.getReportMailSMTPParams().getHost(), u"kept");
    EXPECT_FALSE(o.getAutoVerifyAfterBackup());
    EXPECT_FALSE(o.getAutoShutDownAfterBackup());
    EXPECT_TRUE(o.getAutoShutDownAfterDriveConnectedBackup());
    EXPECT_FALSE(o.getSkipMissedBackups());
    EXPECT_FALSE(o.getAutoStartOnFolderChange());
    EXPECT_EQ(o.getAutoStartMinTimeBeforeStart(), CTimeSpan::fromMinutes(1));
    EXPECT_EQ(o.getAutoStartMinTimeBetweenBackups(), CTimeSpan::fromMinutes(10));
    EXPECT_FALSE(o.getStartOnDriveConnect());
    EXPECT_EQ(o.getNotificationType(), notificationAll);
    EXPECT_TRUE(o.getReportMailOnRealTimeBackups());

    // The shared part alone leaves the report count and type.
    CImageBackupOptions image;
    image.setMaxReports(3);
    image.setSleepManagement(sleepPrevent);
    image.CBackupOptionsBase::initWithDefaultsForNewPlan(&config);
    EXPECT_EQ(image.getMaxReports(), 3);
    EXPECT_EQ(image.getSleepManagement(), c.sleep);
  }
}

// The whole image options of a new plan: reports follow the
// configuration, versioning is one alternative with a new plan's values.
TEST(ImageBackupOptionsTest, DefaultsForANewPlan) {
  for (bool reports : {false, true})
    for (bool infinite : {false, true}) {
      CAppConfig config = strxtest::plans::planConfig(false);
      strxtest::plans::set(config, {"backupReportsEnabled"}, reports);
      strxtest::plans::set(config, {"infiniteIncrementalImageBackupEnabled"}, infinite);
      CImageBackupOptions o;
      o.setFormat(backupFormatImageGrist);
      o.setCompressNewFullRevisions(false);
      o.setReportMailType(backupReportMailSMTP);
      o.setAutoVerifyAfterBackup(true);
      o.setAutoStartOnFolderChange(true);
      o.setMaxReports(3);
      VO two;
      two.initIncrementalBetweenFull(4);
      o.getVersioningOptionAlternatives().add(two);
      o.initWithDefaultsForNewPlan(&config);
      EXPECT_EQ(o.getFormat(), backupFormatImage);
      EXPECT_TRUE(o.getCompressNewFullRevisions());
      EXPECT_EQ(o.getMaxReports(), reports ? 28 : 0);
      EXPECT_EQ(o.getReportMailType(), backupReportMailDisabled);
      EXPECT_FALSE(o.getAutoVerifyAfterBackup());
      EXPECT_FALSE(o.getAutoStartOnFolderChange());
      ASSERT_EQ(o.getVersioningOptionAlternatives().size(), 1u);
      VO expected;
      expected.initWithDefaultsForNewPlan(&config);
      EXPECT_EQ(o.getVersioningOptionAlternatives()[0], expected);
      EXPECT_EQ(o.getVersioningOptionAlternatives()[0].getMode(),
                infinite ? CImageBackupOptions::infiniteIncremental : CImageBackupOptions::desiredFull);
    }
}

TEST(VersioningOptionsTest, DefaultsForANewPlan) {
  for (bool infinite : {false, true}) {
    CAppConfig config = strxtest::plans::planConfig(!infinite);
    strxtest::plans::set(config, {"infiniteIncrementalImageBackupEnabled"}, infinite);
    VO v;
    v.initIncrementalBetweenFull(4);
    v.setMaxBackupsToKeep(3);
    v.initWithDefaultsForNewPlan(&config);
    EXPECT_EQ(v.getMaxBackupsToKeep(), 28);
    EXPECT_EQ(v.getMode(), infinite ? CImageBackupOptions::infiniteIncremental : CImageBackupOptions::desiredFull);
    EXPECT_EQ(v.getDesiredFullBackups(), infinite ? -1 : 2);
    EXPECT_EQ(v.getMaxReverseIncrementalBackupsBeforeMostRecentFull(), infinite ? -1 : 26);
    EXPECT_FALSE(v.getAllowToDeleteBackupBeforeCreatingNextOne());
  }
}

}  // namespace
}  // namespace strx
