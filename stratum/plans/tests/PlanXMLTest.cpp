/*
 * Exercises CBackupObjectsXMLSerializer in both directions, for options, locations, schedules,
 * user commands and, when reading, rules. Golden tests build an object, write it as a node and
 * compare the saved text, which fixes element order, spelling and escaping. Reading tests parse
 * short XML snippets and check defaults, tolerated oddities and exact error messages. The random
 * tests join both halves: an object is written, checked by the external tools, parsed again and
 * compared with the original. The last test reads a stored fixture of older forms. The fixture and
 * the python script are opened by relative paths, so the tests must run from the directory that
 * contains plans/.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "basq/Error.h"
#include "strx/BackupObjectsXMLSerializer.h"
#include "strx/BackupPlan.h"
#include "strx/FileSystemBackupLocation.h"
#include "strx/ImageBackupPlan.h"
#include "PlanXMLCheck.h"

namespace strx {
namespace {

using basq::CTimeSpan;
using basq::CURI;
using basq::P;
using basq::String;
using X = CBackupObjectsXMLSerializer;
using strxtest::plans::checkWithTools;
using strxtest::plans::expectError;
using strxtest::plans::loadXML;
using strxtest::plans::saveXML;
using Versioning = CImageBackupOptions::CVersioningOptions;

// The golden comparisons cover the complete document text, so each expected string starts with
// this line, including its line break.
const std::string kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
// Used both as input and as expected output. The backslashes are doubled for C++ only; XML needs
// no escape for them, so the stored text is the plain volume path with its closing backslash.
const char* const kVolume = "\\\\?\\Volume{12345678-0000-0000-0000-000000000000}\\";

// The elements that file and image options have in common, with the values of a freshly
// constructed object. Only the mailing line is passed in. The golden tests compare whole text, so
// the order here must match the order of writing. The odd spelling in automatic-startnFolderChange
// is what gets stored, and the reader accepts only that one, so correcting it would lose the
// setting in existing plans.
std::string commonElements(const std::string& mailing) {
  return "  <max-reports>-1</max-reports>\n" + mailing +
         "  <shutdown-after-backup enabled=\"false\" driveConnected=\"true\"/>\n"
         "  <skip-missed-backups enabled=\"false\"/>\n"
         "  <automatic-verification enabled=\"false\"/>\n"
         "  <sleep-management>allow</sleep-management>\n"
         "  <automatic-startnFolderChange enabled=\"false\" minTimeBetweenBackups=\"00:10:00\" "
         "minTimeBeforeStart=\"00:01:00\"/>\n"
         "  <notifications type=\"all\"/>\n"
         "  <startOnDriveConnect enabled=\"false\" minTimeBeforeStart=\"00:01:00\"/>\n";
}
// With mailing disabled neither SMTP nor web account attributes are written, only the type and the
// two flags.
const std::string kNoMail = "  <report-mailing enabled=\"false\" type=\"disabled\" sendOnRealtimeBackup=\"true\"/>\n";

TEST(OptionsXMLTest, GoldenElements) {
  CBackupOptions file;
  // The period is stored in whole days, rounded down: 36 hours becomes 1 in the expected text, and
  // reading that gives 24 hours, not 36.
  file.setDataRetentionPeriod(CTimeSpan::fromHours(36));
  EXPECT_EQ(checkWithTools(X::createXMLNodeFromBackupOptions(file)),
            kDeclaration + "<backup-options>\n  <format>standard</format>\n  <compress>zlib</compress>\n" +
                "  <cipher>aes256cbc</cipher>\n  <report-type>none</report-type>\n" + commonElements(kNoMail) +
                "  <data-retention-days>1</data-retention-days>\n</backup-options>\n");

  // Mail over SMTP, with the parameters of the web account filled in as well, to show that the
  // chosen type decides which set is written.
  CBackupOptions smtp;
  smtp.setReportMailType(backupReportMailSMTP);
  smtp.setReportMailSMTPParams(CBackupOptionsBase::CReportMailSMTPParams(
      u"mail.example.net", 587, CSmtpParams::connectStartTLS, u"ann", u"ann@example.net", {u"a@x", u"b@x"}));
  // Must leave no trace in the text: the expected element below closes directly after recipients,
  // without username or userprofilepath.
  smtp.setReportMailWebAccountParams(CBackupOptionsBase::CReportMailWebAccountParams(u"web", CNativePath(u"C:\\u")));
  // More than a day on purpose: hours are not carried into days, so 26 hours and 5 seconds are
  // written as 26:00:05.
  smtp.setAutoStartMinTimeBetweenBackups(CTimeSpan::fromHours(26) + CTimeSpan::fromSeconds(5));
  const std::string text = checkWithTools(X::createXMLNodeFromBackupOptions(smtp));
  // The enabled attribute is false although the type is smtp; among the types tested here it is
  // true just for webAccount. A reader that knows only enabled therefore sees SMTP mailing as
  // switched off.
  EXPECT_NE(text.find("  <report-mailing enabled=\"false\" type=\"smtp\" sendOnRealtimeBackup=\"true\" "
                      "host=\"mail.example.net\" port=\"587\" connecttype=\"starttls\" loginname=\"ann\" "
                      "sender=\"ann@example.net\" recipients=\"a@x,b@x\"/>\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("minTimeBetweenBackups=\"26:00:05\""), std::string::npos) << text;
  EXPECT_EQ(text.find("data-retention-days"), std::string::npos) << "an unset period is not written";

  // The counterpart of the SMTP case: the same element now carries the account name and profile
  // path, and enabled turns true.
  CBackupOptions web;
  web.setReportMailType(backupReportMailWebAccount);
  web.setReportMailWebAccountParams(CBackupOptionsBase::CReportMailWebAccountParams(u"web", CNativePath(u"C:\\u")));
  EXPECT_NE(checkWithTools(X::createXMLNodeFromBackupOptions(web))
                .find("  <report-mailing enabled=\"true\" type=\"webAccount\" sendOnRealtimeBackup=\"true\" "
                      "username=\"web\" userprofilepath=\"C:\\u\"/>\n"),
            std::string::npos);

  CImageBackupOptions image;
  // New image options already hold one alternative, so index 0 exists without an add.
  image.getVersioningOptionAlternatives()[0].initIncrementalBetweenFull(6);
  // The expected desired-full-backups of 3 is derived, not set: 21 backups in groups of one full
  // and 6 incrementals make 21 / (6 + 1) = 3.
  image.getVersioningOptionAlternatives()[0].setMaxBackupsToKeep(21);
  // A second alternative is written with the same element names plus the suffix -2, while the
  // first has no suffix. Its 28 backups and 1 full backup are not set by the test, and it has no
  // incremental-backups-between-full element, as that belongs to the other mode.
  Versioning infinite;
  infinite.initInfiniteIncremental();
  image.getVersioningOptionAlternatives().add(infinite);
  image.setFormat(backupFormatImageVDKE);
  EXPECT_EQ(checkWithTools(X::createXMLNodeFromImageBackupOptions(image)),
            kDeclaration + "<image-backup-options>\n" +
                "  <max-backups-to-keep>21</max-backups-to-keep>\n"
                "  <versioning-mode>incrementalBetweenFull</versioning-mode>\n"
                "  <allow-to-delete-backup-before-creating-next-one>false"
                "</allow-to-delete-backup-before-creating-next-one>\n"
                "  <desired-full-backups>3</desired-full-backups>\n"
                "  <incremental-backups-between-full>6</incremental-backups-between-full>\n"
                "  <max-backups-to-keep-2>28</max-backups-to-keep-2>\n"
                "  <versioning-mode-2>infiniteIncremental</versioning-mode-2>\n"
                "  <allow-to-delete-backup-before-creating-next-one-2>false"
                "</allow-to-delete-backup-before-creating-next-one-2>\n"
                "  <desired-full-backups-2>1</desired-full-backups-2>\n"
                "  <compress-new-full-revisions>true</compress-new-full-revisions>\n"
                "  <format>imageVDKE</format>\n" +
                commonElements(kNoMail) + "</image-backup-options>\n");
}

// The returned document owns its nodes, so callers hold it in a variable for as long as they use
// GetRoot() or anything below it.
std::unique_ptr<wxXmlDocument> doc(const std::string& xml) { return loadXML(xml); }

// Parses the given child elements inside a backup-options root. The document is destroyed on
// return, so the options must not refer to its nodes.
P<CBackupOptions> readOptions(const std::string& inner) {
  auto d = doc("<backup-options>" + inner + "</backup-options>");
  return X::createBackupOptionsFromXML(d->GetRoot());
}

TEST(OptionsXMLTest, ReadingFileOptions) {
  EXPECT_EQ(*readOptions(""), CBackupOptions()) << "an empty element gives the defaults";
  // Not setting a retention period is a state of its own, shown by an invalid time span rather
  // than by zero.
  EXPECT_FALSE(readOptions("")->getDataRetentionPeriod(false).isValid());

  // Each row states only the elements under test; the rest stay at their defaults. The
  // report-mailing rows show the precedence: a type attribute decides alone, and only without one
  // does enabled choose between webAccount and disabled.
  struct Row {
    const char* xml;
    std::function<void(const CBackupOptions&)> check;
  } rows[] = {
      {"<data-retention-days>1</data-retention-days>",
       [](const CBackupOptions& o) { EXPECT_EQ(o.getDataRetentionPeriod(false), CTimeSpan::fromHours(24)); }},
      {"<report-mailing enabled=\"true\"/>",
       [](const CBackupOptions& o) { EXPECT_EQ(o.getReportMailType(), backupReportMailWebAccount); }},
      {"<report-mailing enabled=\"false\"/>",
       [](const CBackupOptions& o) { EXPECT_EQ(o.getReportMailType(), backupReportMailDisabled); }},
      {"<report-mailing/>", [](const CBackupOptions& o) { EXPECT_EQ(o.getReportMailType(), backupReportMailDisabled); }},
      {"<report-mailing type=\"smtp\" enabled=\"true\"/>",
       [](const CBackupOptions& o) { EXPECT_EQ(o.getReportMailType(), backupReportMailSMTP); }},
      {"<report-mailing type=\"smtp\" recipients=\",,a@x,, b@x,\" port=\"25\"/>",
       [](const CBackupOptions& o) {
         // The list is split at commas and empty pieces are dropped, but blanks are kept: ",,a@x,,
         // b@x," gives two recipients, the second with its leading space.
         EXPECT_EQ(o.getReportMailSMTPParams().getRecipients(), (basq::TArray<String>{u"a@x", u" b@x"}));
         EXPECT_EQ(o.getReportMailSMTPParams().getPort(), 25);
         // A missing connecttype means an unencrypted connection, whereas an unknown one is an
         // error, as the table of bad input shows.
         EXPECT_EQ(o.getReportMailSMTPParams().getConnectType(), CSmtpParams::connectUnencrypted);
       }},
      {"<report-mailing type=\"webAccount\" sendOnRealtimeBackup=\"TRUE\"/>",
       [](const CBackupOptions& o) { EXPECT_FALSE(o.getReportMailOnRealTimeBackups()); }},
      {"<shutdown-after-backup enabled=\"yes\"/><skip-missed-backups enabled=\"true\"/>",
       [](const CBackupOptions& o) {
         // This attribute is true only for the exact text "true": "yes" counts as false here, just
         // as "TRUE" does in the row above.
         EXPECT_FALSE(o.getAutoShutDownAfterBackup());
         // The driveConnected attribute is absent, and its default is true, so this flag does not
         // follow enabled.
         EXPECT_TRUE(o.getAutoShutDownAfterDriveConnectedBackup());
         EXPECT_TRUE(o.getSkipMissedBackups());
       }},
      {"<automatic-startnFolderChange enabled=\"true\" minTimeBeforeStart=\"00:05:00\"/>",
       [](const CBackupOptions& o) {
         EXPECT_TRUE(o.getAutoStartOnFolderChange());
         // Attributes default one by one: the time between backups is missing and stays at ten
         // minutes, while the time before start takes the five minutes given.
         EXPECT_EQ(o.getAutoStartMinTimeBetweenBackups(), CTimeSpan::fromMinutes(10));
         EXPECT_EQ(o.getAutoStartMinTimeBeforeStart(), CTimeSpan::fromMinutes(5));
       }},
      {"<automatic-startOnFolderChange enabled=\"true\"/>",
       [](const CBackupOptions& o) { EXPECT_FALSE(o.getAutoStartOnFolderChange()) << "only the stored spelling"; }},
      {"<notifications/><sleep-management>prevent</sleep-management><format>fileZIP</format>",
       [](const CBackupOptions& o) {
         // A notifications element without a type means all, but an empty sleep-management element
         // is refused below, so absent and empty are not handled alike everywhere.
         EXPECT_EQ(o.getNotificationType(), notificationAll);
         EXPECT_EQ(o.getSleepManagement(), sleepPrevent);
         EXPECT_EQ(o.getFormat(), backupFormatFileZIP);
       }},
  };
  for (const Row& r : rows) r.check(*readOptions(r.xml));

  // Identifiers are matched by exact case, so "Standard" fails where "standard" is valid. The
  // messages are compared in full, including the one that ends in a blank because the offending
  // value is empty.
  const struct {
    const char* xml;
    const char* message;
  } bad[] = {
      {"<compress>gzip</compress>", "unknown ID: gzip"},
      {"<format>Standard</format>", "unknown ID: Standard"},
      {"<sleep-management/>", "Invalid value: "},
      {"<report-mailing type=\"fax\"/>", "Invalid value: fax"},
      {"<report-mailing type=\"smtp\" connecttype=\"tls\"/>", "invalid connect type: tls"},
      {"<notifications type=\"some\"/>", "Invalid value: some"},
  };
  // The snippet is passed as the third argument so that a failure names its row.
  for (const auto& b : bad) expectError([&] { readOptions(b.xml); }, b.message, b.xml);
}

P<CImageBackupOptions> readImageOptions(const std::string& inner) {
  auto d = doc("<image-backup-options>" + inner + "</image-backup-options>");
  return X::createImageBackupOptionsFromXML(d->GetRoot());
}

TEST(OptionsXMLTest, ReadingImageOptions) {
  EXPECT_EQ(*readImageOptions(""), CImageBackupOptions());
  // Without any versioning elements the list is not empty but keeps the one default alternative.
  ASSERT_EQ(readImageOptions("")->getVersioningOptionAlternatives().size(), 1u);

  // Groups 2 and 4 without 3: reading stops before the fourth.
  P<CImageBackupOptions> o = readImageOptions(
      "<max-backups-to-keep>5</max-backups-to-keep>"
      "<versioning-mode-2>infiniteIncremental</versioning-mode-2>"
      "<max-backups-to-keep-4>9</max-backups-to-keep-4>"
      "<max-reports>4</max-reports>");
  // Groups are read in sequence: the first has no suffix, the next uses -2, and the first missing
  // number ends the list. The value 9 of group 4 is therefore never seen, and the size is 2.
  ASSERT_EQ(o->getVersioningOptionAlternatives().size(), 2u);
  EXPECT_EQ(o->getVersioningOptionAlternatives()[0].getMaxBackupsToKeep(), 5);
  // As soon as a group is present, it no longer starts from the constructor's values: a count that
  // the XML does not give comes out as -1.
  EXPECT_EQ(o->getVersioningOptionAlternatives()[0].getDesiredFullBackups(), -1) << "not the default 2";
  EXPECT_EQ(o->getVersioningOptionAlternatives()[1].getMode(), CImageBackupOptions::infiniteIncremental);
  // An infinite incremental group without its own limit gets 28, the same number the golden test
  // sees written.
  EXPECT_EQ(o->getVersioningOptionAlternatives()[1].getMaxBackupsToKeep(), 28);
  // Ending the list of groups does not end the reading of the other elements.
  EXPECT_EQ(o->getMaxReports(), 4);

  o = readImageOptions(
      "<desired-full-backups>3</desired-full-backups><allow-to-delete-backup-before-creating-next-one>yes"
      "</allow-to-delete-backup-before-creating-next-one><format>imageVDKE</format>"
      "<compress-new-full-revisions>0</compress-new-full-revisions>");
  ASSERT_EQ(o->getVersioningOptionAlternatives().size(), 1u);
  // No versioning-mode element is given, and the mode comes out as desiredFull.
  EXPECT_EQ(o->getVersioningOptionAlternatives()[0].getMode(), CImageBackupOptions::desiredFull);
  EXPECT_EQ(o->getVersioningOptionAlternatives()[0].getDesiredFullBackups(), 3);
  // This value is element text, where "yes" counts as true, unlike the enabled attribute of
  // shutdown-after-backup.
  EXPECT_TRUE(o->getVersioningOptionAlternatives()[0].getAllowToDeleteBackupBeforeCreatingNextOne());
  EXPECT_EQ(o->getFormat(), backupFormatImageVDKE);
  EXPECT_FALSE(o->getCompressNewFullRevisions());

  // The derived desired-full count of incremental-between-full is ignored.
  o = readImageOptions(
      "<versioning-mode>incrementalBetweenFull</versioning-mode><incremental-backups-between-full>6"
      "</incremental-backups-between-full><max-backups-to-keep>21</max-backups-to-keep>"
      "<desired-full-backups>3</desired-full-backups>");
  // The incremental count of 6 and the limit of 21 are kept as they stand; together they are all
  // that this mode needs.
  EXPECT_EQ(o->getVersioningOptionAlternatives()[0].getMaxReverseIncrementalBackupsBeforeMostRecentFull(), 6);
  EXPECT_EQ(o->getVersioningOptionAlternatives()[0].getDesiredFullBackups(), -1);
  // Ignoring the stored 3 loses nothing, because writing computes it again from 21 and 6.
  EXPECT_NE(saveXML(X::createXMLNodeFromImageBackupOptions(*o)).find("<desired-full-backups>3<"), std::string::npos);

  // Two different refusals for formats: "standard" is a known identifier but not an image format,
  // so the image reader itself rejects it, while "vhd" already fails as an unknown identifier.
  const struct {
    const char* xml;
    const char* message;
  } bad[] = {
      {"<format>standard</format>",
       "INTERNAL ERROR: Unexpected backup format in CBackupObjectsXMLSerializer::createImageBackupOptionsFromXML: "
       "standard"},
      {"<format>vhd</format>", "unknown ID: vhd"},
      {"<versioning-mode>DesiredFull</versioning-mode>", "Invalid versioning mode: 'DesiredFull'"},
  };
  for (const auto& b : bad) expectError([&] { readImageOptions(b.xml); }, b.message, b.xml);

  // Writing refuses what it cannot name.
  CBackupOptions mail;
  // A number outside the named mail types, which only a cast can produce. It must end in an error
  // that quotes the 7, not in XML with a made-up type.
  mail.setReportMailType(static_cast<BackupReportMailType>(7));
  // The writer returns a node that belongs to the caller. The delete frees it should the call ever
  // return instead of throwing, so that a failing test does not also leak.
  expectError([&] { delete X::createXMLNodeFromBackupOptions(mail); },
              "Internal error in CBackupObjectsXMLSerializer::addOptionsBaseNodes: unexpected backup report mail "
              "type: 7");
  CImageBackupOptions badMode;
  // Set through setMode rather than one of the init functions, which would pick a valid mode.
  badMode.getVersioningOptionAlternatives()[0].setMode(static_cast<CImageBackupOptions::VersioningMode>(5));
  expectError([&] { delete X::createXMLNodeFromImageBackupOptions(badMode); },
              "INTERNAL ERROR: unexpected versioning mode in "
              "CBackupObjectsXMLSerializer::createXMLNodeFromImageBackupOptions: 5");
}

// Random options survive writing and reading (retention in whole days).
TEST(OptionsXMLTest, RandomOptionsRoundTrip) {
  // The fixed seed makes a failing round repeatable. Adding, removing or moving a draw changes
  // every value after it.
  std::mt19937 rng(35);
  // Gives 0 to n - 1, so n must be positive. Callers shift the result where a range starts
  // elsewhere.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // Whole seconds from zero to just under three days, since the stored time has no finer unit. The
  // range reaches past 24 hours to cover hour values such as 26.
  auto span = [&] { return CTimeSpan::fromSeconds(pick(3 * 86400)); };
  // Each round saves two documents and starts xmllint and python for both, so the number of rounds
  // largely sets the running time.
  for (int round = 0; round < 40; ++round) {
    // Fills the settings shared by both kinds of options. It takes the base class by reference, so
    // one set of draws serves file and image objects alike.
    auto fillBase = [&](CBackupOptionsBase& o) {
      // Gives -1 to 28; -1 is also the default value seen in the golden text.
      o.setMaxReports(pick(30) - 1);
      // Only the parameters of the drawn type reach the XML, though both sets are filled below.
      // The comparison after reading can therefore hold only if equality leaves out the sets that
      // are not in use.
      o.setReportMailType(static_cast<BackupReportMailType>(pick(3)));
      o.setReportMailOnRealTimeBackups(pick(2));
      // The quote and the ampersand in the path must be escaped inside an attribute, and so test
      // that they come back unchanged.
      o.setReportMailWebAccountParams(
          CBackupOptionsBase::CReportMailWebAccountParams("user" + basq::toString(pick(9)), CNativePath(u"C:\\p\"&")));
      basq::TArray<String> to;
      // Up to three addresses, counted down: a draw of 3 gives r3@x, r2@x, r1@x. None is empty or
      // has a comma, because the list is stored joined by commas and such entries would not come
      // back.
      for (int i = pick(4); i > 0; --i) to.add("r" + basq::toString(i) + "@x");
      // The host contains angle brackets to test escaping. The port may exceed 65535 and still has
      // to survive, so neither writing nor reading may limit it.
      o.setReportMailSMTPParams(CBackupOptionsBase::CReportMailSMTPParams(
          u"h<>", pick(70000), static_cast<CSmtpParams::ConnectType>(pick(3)), u"l", u"s", to));
      o.setAutoVerifyAfterBackup(pick(2));
      o.setAutoShutDownAfterBackup(pick(2));
      o.setAutoShutDownAfterDriveConnectedBackup(pick(2));
      o.setSkipMissedBackups(pick(2));
      o.setSleepManagement(static_cast<SleepManagement>(pick(3)));
      o.setAutoStartOnFolderChange(pick(2));
      o.setAutoStartMinTimeBetweenBackups(span());
      o.setAutoStartMinTimeBeforeStart(span());
      o.setStartOnDriveConnect(pick(2));
      o.setStartOnDriveConnectMinTimeBeforeStart(span());
      o.setNotificationType(static_cast<NotificationType>(pick(3)));
    };
    CBackupOptions file;
    fillBase(file);
    // Identifiers are drawn from 1 upwards, so 0 is never used; the same holds for the cipher and
    // the format below.
    file.setCompressID(static_cast<CompressID>(1 + pick(5)));
    file.setCipherID(static_cast<CipherID>(1 + pick(6)));
    file.setReportType(static_cast<ReportType>(pick(4)));
    file.setFormat(static_cast<BackupFormat>(1 + pick(6)));
    // About one round in three has no period at all. The others use whole days, because a fraction
    // of a day is lost in writing and the comparison would fail.
    file.setDataRetentionPeriod(pick(3) ? CTimeSpan::fromDays(pick(400)) : CTimeSpan::invalid());
    // The document stays in a variable because the next line reads from its root.
    auto d = doc(checkWithTools(X::createXMLNodeFromBackupOptions(file)));
    EXPECT_EQ(*X::createBackupOptionsFromXML(d->GetRoot()), file) << round;

    CImageBackupOptions image;
    fillBase(image);
    // Only formats for images are drawn, since the image reader refuses others such as standard.
    image.setFormat(pick(2) ? backupFormatImage : backupFormatImageGrist);
    image.setCompressNewFullRevisions(pick(2));
    // Removes the alternative that a new object already has, so that the list holds nothing but
    // drawn ones.
    image.getVersioningOptionAlternatives().clear();
    // One to four alternatives, never none: XML without any group reads back as one default
    // alternative, so an empty list would not survive.
    for (int i = 1 + pick(4); i > 0; --i) {
      Versioning v;
      // Drawn before the init call, so a limit that an init function sets itself would replace it.
      // The round trip must hold in either case.
      v.setMaxBackupsToKeep(1 + pick(50));
      // Drawn once and kept, so that exactly one of the three branches below applies.
      const int mode = pick(3);
      if (mode == 0) v.initDesiredFull(1 + pick(5), pick(2));
      // Zero incrementals between full backups is among the values drawn. The derived full count
      // is written in this mode as well, and is skipped when reading.
      if (mode == 1) v.initIncrementalBetweenFull(pick(9));
      if (mode == 2) v.initInfiniteIncremental();
      image.getVersioningOptionAlternatives().add(v);
    }
    auto di = doc(checkWithTools(X::createXMLNodeFromImageBackupOptions(image)));
    P<CImageBackupOptions> back = X::createImageBackupOptionsFromXML(di->GetRoot());
    EXPECT_EQ(*back, image) << round;
    // The format gets its own check, so the test does not depend on the equality operator covering
    // it.
    EXPECT_EQ(back->getFormat(), image.getFormat());
  }
}

// Builds a location from its two parents: the static one is a plain URI, the dynamic one a volume
// ID plus a URI relative to that volume. An empty volume string goes with an absolute dynamic URI.
P<CFileSystemBackupLocation> location(const char16_t* name, const char16_t* volume, const CURI& dynamicURI,
                                      const CURI& staticURI) {
  return basq::makeP<CFileSystemBackupLocation>(
      name, CVolumeBasedURI(basq::CVolumeID::fromString(String(volume)), dynamicURI), staticURI);
}

// A parent on a drive is written as type harddisk with file paths, an https parent as type
// filesystem with URI attributes. Both forms keep the static and the dynamic parent side by side.
TEST(LocationXMLTest, BothFormsGolden) {
  const String volume(kVolume);
  EXPECT_EQ(checkWithTools(X::createXMLNodeFromLocation(location(
                u"Docs", volume.u16().c_str(), CURI(CNativePath(u"Backups\\Mine"), false), CURI(u"E:\\Backups\\Mine")))),
            kDeclaration +
                "<location type=\"harddisk\" id=\"Docs\" parent-folder=\"E:\\Backups\\Mine\" "
                "dyn-parent-folder-volume-id=\"" +
                kVolume + "\" dyn-parent-folder-path=\"Backups\\Mine\"/>\n");
  // In this form the name is written twice, as id and as name. The reader accepts either alone and
  // refuses two that differ.
  EXPECT_EQ(checkWithTools(X::createXMLNodeFromLocation(location(u"Docs", u"", CURI(u"https://dav.example.net/b"),
                                                                 CURI(u"https://dav.example.net/b")))),
            kDeclaration +
                "<location type=\"filesystem\" id=\"Docs\" name=\"Docs\" parent-folder-uri=\"https://dav.example.net/b\" "
                "dyn-parent-folder-volume-id=\"\" dyn-parent-folder-uri=\"https://dav.example.net/b\"/>\n");
  // An empty volume ID is still written, with an empty attribute, so the number and order of the
  // volumes are preserved.
  EXPECT_EQ(checkWithTools(X::createXMLNodeFromImageSourceVolumes(
                {basq::CVolumeID::fromString(volume), basq::CVolumeID()})),
            kDeclaration + "<source-volume-list>\n  <source-volume volume-id=\"" + kVolume +
                "\"/>\n  <source-volume volume-id=\"\"/>\n</source-volume-list>\n");
  // The destination is stored twice, as a path with backslashes and as a URI with slashes.
  EXPECT_EQ(checkWithTools(X::createXMLNodeFromImageDestFolder(
                CVolumeBasedURI(basq::CVolumeID::fromString(volume), CURI(CNativePath(u"Images\\Pc"), false)))),
            kDeclaration + "<dest-folder volume-id=\"" + kVolume + "\" path=\"Images\\Pc\" uri=\"Images/Pc\"/>\n");
}

TEST(LocationXMLTest, ReadingLocations) {
  struct Row {
    const char* xml;
    // The expected values after reading. Without dyn- attributes the dynamic parent is taken from
    // the static one and the volume stays empty. The rows also show that a Windows path is
    // accepted where a URI is stored, and that a location with neither name nor parent is valid.
    const char *name, *staticParent, *dynamicVolume, *dynamicURI;
  } rows[] = {
      {"<location type=\"harddisk\" id=\"Docs\" parent-folder=\"E:/Backups/Mine\"/>", "Docs", "file:///E:/Backups/Mine",
       "", "file:///E:/Backups/Mine"},
      // The volume-based parent is kept in normal form.
      {"<location type=\"harddisk\" id=\"Docs\" parent-folder=\"/srv/b\"/>", "Docs", "file:///c:/__posixpath__/srv/b",
       "", "file:///C:/__posixpath__/srv/b"},
      {"<location type=\"harddisk\" id=\"D\" parent-folder=\"E:\\B\" dyn-parent-folder-volume-id=\"\\\\?\\Volume{"
       "12345678-0000-0000-0000-000000000000}\\\" dyn-parent-folder-path=\"B/x\"/>",
       "D", "file:///E:/B", kVolume, "B/x"},
      {"<location type=\"filesystem\" id=\"Docs\" parent-folder-uri=\"https://dav.example.net/b\"/>", "Docs",
       "https://dav.example.net/b", "", "https://dav.example.net/b"},
      {"<location type=\"filesystem\" name=\"N\" parent-folder-uri=\"E:\\B\" dyn-parent-folder-uri=\"F:\\C\"/>", "N",
       "file:///E:/B", "", "file:///F:/C"},
      {"<location type=\"filesystem\" id=\"S\" name=\"S\"/>", "S", "", "", ""},
      {"<location type=\"filesystem\"/>", "", "", "", ""},
      {"<location type=\"harddisk\"/>", "", "", "", ""},
  };
  for (const Row& r : rows) {
    auto d = doc(r.xml);
    // The reader returns the general interface; the parent folders can be checked only on the
    // concrete class.
    P<CFileSystemBackupLocation> l = basq::castTo<CFileSystemBackupLocation>(X::createLocationFromXML(d->GetRoot()));
    EXPECT_EQ(l->getSubFolderName().toUTF8(), r.name) << r.xml;
    EXPECT_EQ(l->getStaticParentFolderURI().toString(true).toUTF8(), r.staticParent) << r.xml;
    EXPECT_EQ(l->getDynamicParentFolderURI().getVolumeID().toString().toUTF8(), r.dynamicVolume) << r.xml;
    EXPECT_EQ(l->getDynamicParentFolderURI().getRelativeURIOnVolumeOrAbsoluteURI().toString(true).toUTF8(),
              r.dynamicURI)
        << r.xml;
  }
  // A missing type and one in the wrong case give the same message. The last two rows limit what
  // the empty locations above allow: the name may be empty only while the parent is empty too.
  const struct {
    const char* xml;
    const char* message;
  } bad[] = {
      {"<location type=\"remote\" id=\"x\"/>", "Old-style 'remote' backup locations are not supported anymore."},
      {"<location id=\"x\"/>", "Unknown location type"},
      {"<location type=\"Harddisk\" id=\"x\"/>", "Unknown location type"},
      {"<location type=\"filesystem\" id=\"a\" name=\"b\"/>",
       "Both 'id' and 'name' are defined in backup location XML, but they are not equal."},
      {"<location type=\"harddisk\" parent-folder=\"E:\\B\"/>",
       "Backup location name can only be empty if the parent folder is also empty."},
      {"<location type=\"filesystem\" parent-folder-uri=\"E:\\B\"/>",
       "Backup location subFolderName can only be empty if the parent folder is also empty."},
  };
  for (const auto& b : bad) {
    auto d = doc(b.xml);
    const basq::CError e = expectError([&] { X::createLocationFromXML(d->GetRoot()); }, b.message, b.xml);
    // Only the row with differing names is checked for properties. The row is recognised by the
    // start of its message, and the properties must hold both values under their attribute names.
    if (std::string(b.message).find("Both") == 0) {
      EXPECT_EQ(e.getProps().get("name"), u"b");
      EXPECT_EQ(e.getProps().get("id"), u"a");
    }
  }
  // A volume ID needs a path relative to that volume, so combining it with an absolute https URI
  // is refused. The check is on the exception type, not on a message.
  auto volumeWithAbsolute = doc(std::string("<location type=\"filesystem\" id=\"x\" dyn-parent-folder-volume-id=\"") +
                                kVolume + "\" dyn-parent-folder-uri=\"https://h/x\"/>");
  EXPECT_THROW(X::createLocationFromXML(volumeWithAbsolute->GetRoot()), basq::CInvalidArgError);
  // The smallest possible location of another class. It exists only to reach the writer's refusal
  // of anything it has no XML form for; the results of its methods play no part.
  class COther : public basq::CBase, public virtual IBackupLocation {
   public:
    bool isEqual(IBackupLocation*) const override { return false; }
    String getDescription() const override { return {}; }
    String getLocationIDString() const override { return {}; }
    P<IBackupLocation> cloneLocation() const override { return nullptr; }
  };
  EXPECT_THROW(X::createXMLNodeFromLocation(basq::makeP<COther>().get()), basq::CError);
  // A null location is reported as an error as well, not written as an empty element.
  EXPECT_THROW(X::createXMLNodeFromLocation(nullptr), basq::CError);
}

TEST(LocationXMLTest, DestinationFoldersAndSourceVolumes) {
  struct Write {
    CURI uri;
    // The expected path attribute. In a/./b//../c the dot is dropped, the double slash counts as
    // one and the two dots cancel b, which leaves a\c. An https URI has no file path, so a fixed
    // text takes its place and only the uri attribute holds the real destination.
    const char* path;
  } writes[] = {
      {CURI(basq::CUnixPath(u"a/./b//../c"), true), "a\\c"},
      {CURI(u"E:\\Images"), "E:\\Images"},
      {CURI(u"https://h/x"), "invalid_path_please_update_your_software"},
  };
  for (const Write& w : writes) {
    // The node is never given to a document, so this loop has to free it. The checks use EXPECT,
    // which does not leave the function, so the delete is always reached.
    wxXmlNode* node = X::createXMLNodeFromImageDestFolder(CVolumeBasedURI(basq::CVolumeID(), w.uri));
    EXPECT_EQ(paneli::fromWX(node->GetAttribute("path")).toUTF8(), w.path);
    // The uri attribute holds the normalised form too, so both attributes name the same folder.
    EXPECT_EQ(paneli::fromWX(node->GetAttribute("uri")).toUTF8(), w.uri.toNormalized().toString(true).toUTF8());
    delete node;
  }
  struct Read {
    const char* xml;
    // The uri attribute wins whenever it is present, even when empty: the last row ignores its
    // path and gives an empty URI. Only a missing uri makes the reader fall back to path.
    const char* uri;
  } reads[] = {
      {"<dest-folder uri=\"https://h/x\" path=\"E:\\y\"/>", "https://h/x"},
      {"<dest-folder path=\"E:\\y\"/>", "file:///E:/y"},
      {"<dest-folder path=\"/y/z\"/>", "file:///C:/__posixpath__/y/z"},
      {"<dest-folder uri=\"\" path=\"E:\\y\"/>", ""},
  };
  for (const Read& r : reads) {
    auto d = doc(r.xml);
    EXPECT_EQ(X::createImageDestFolderFromXML(d->GetRoot()).getRelativeURIOnVolumeOrAbsoluteURI().toString(true).toUTF8(),
              r.uri)
        << r.xml;
  }
  // The form with only a path: the relative Windows path becomes a URI on the given volume and
  // converts back to the same path.
  auto relative = doc(std::string("<dest-folder volume-id=\"") + kVolume + "\" path=\"Images\\Pc\"/>");
  const CVolumeBasedURI read = X::createImageDestFolderFromXML(relative->GetRoot());
  EXPECT_EQ(read.getVolumeID().toString().toUTF8(), kVolume);
  EXPECT_EQ(read.getRelativeURIOnVolumeOrAbsoluteURI().toFilePath().toString(), u"Images\\Pc");
  // An empty volume-id is no substitute for a destination: with both uri and path missing, reading
  // fails instead of giving an empty folder.
  auto neither = doc("<dest-folder volume-id=\"\"/>");
  expectError([&] { X::createImageDestFolderFromXML(neither->GetRoot()); },
              "Cannot read image destination folder from XML: neither 'uri' nor 'path' attributes exist.");

  // Starts with one entry to show that reading replaces the content. Were the volumes appended,
  // the size below would be 3.
  basq::TArray<basq::CVolumeID> volumes{basq::CVolumeID()};
  // The foreign element and the comment between the two volumes are skipped without an error.
  auto list = doc(std::string("<source-volume-list><source-volume volume-id=\"") + kVolume +
                  "\"/><other/><!-- c --><source-volume volume-id=\"" + kVolume + "\"/></source-volume-list>");
  X::initImageSourceVolumesFromXML(list->GetRoot(), volumes);
  ASSERT_EQ(volumes.size(), 2u);
  EXPECT_EQ(volumes[1].toString().toUTF8(), kVolume);
  auto empty = doc("<source-volume-list/>");
  // An empty list must clear what the previous call left in the array.
  X::initImageSourceVolumesFromXML(empty->GetRoot(), volumes);
  EXPECT_TRUE(volumes.empty());
}

TEST(ScheduleXMLTest, GoldenAndEdges) {
  CSchedule s;
  // The 250 milliseconds disappear in the stored date, which ends at the second. That is why the
  // time read back later equals the value without them.
  s.setEnableTime(basq::CTime::fromCTime(1700000000) + CTimeSpan::fromMillis(250));
  EXPECT_EQ(checkWithTools(X::createXMLNodeFromSchedule(&s)),
            kDeclaration + "<schedule reference-date=\"2023-11-14T22:13:20\"/>\n");
  // The time of day is stored as minutes: 7 * 60 + 45 = 465. The 30 seconds have no place in that
  // and come back as 0.
  s.getEntries().add(CScheduleEntry(CScheduleEntry::daily, 7, 45, 30, basq::CTimeFields::none, 0, 1));
  s.getEntries().add(CScheduleEntry(CScheduleEntry::weekly, 0, 5, 0, basq::CTimeFields::sunday, 0, 2));
  // Weekday 9 does not exist. It is written as monday rather than refused, so this entry is
  // changed by the round trip.
  s.getEntries().add(CScheduleEntry(CScheduleEntry::weekly, 0, 0, 0, static_cast<basq::CTimeFields::WeekDay>(9), 0, 1));
  // The last minute of the day, 23 * 60 + 59 = 1439. The day of the month is written only for
  // monthly entries, as the weekday is only for weekly ones.
  s.getEntries().add(CScheduleEntry(CScheduleEntry::monthly, 23, 59, 0, basq::CTimeFields::none, 31, 3));
  const std::string text = checkWithTools(X::createXMLNodeFromSchedule(&s));
  EXPECT_EQ(text, kDeclaration +
                      "<schedule reference-date=\"2023-11-14T22:13:20\">\n"
                      "  <daily start-minutes-of-day=\"465\" occurrence-step-size=\"1\"/>\n"
                      "  <weekly start-weekday=\"sunday\" start-minutes-of-day=\"5\" occurrence-step-size=\"2\"/>\n"
                      "  <weekly start-weekday=\"monday\" start-minutes-of-day=\"0\" occurrence-step-size=\"1\"/>\n"
                      "  <monthly start-day-of-month=\"31\" start-minutes-of-day=\"1439\" occurrence-step-size=\"3\"/>\n"
                      "</schedule>\n");
  auto d = doc(text);
  P<CSchedule> back = X::createScheduleFromXML(d->GetRoot());
  EXPECT_EQ(back->getEnableTime(), basq::CTime::fromCTime(1700000000)) << "to the second";
  ASSERT_EQ(back->getEntries().size(), 4u);
  EXPECT_EQ(back->getEntries()[0], CScheduleEntry(CScheduleEntry::daily, 7, 45, 0, basq::CTimeFields::none, 0, 1));
  EXPECT_EQ(back->getEntries()[1], s.getEntries()[1]);
  EXPECT_EQ(back->getEntries()[2].getWeekDay(), basq::CTimeFields::monday);
  EXPECT_EQ(back->getEntries()[3], s.getEntries()[3]);

  // Taken before parsing, as a lower bound for the enable time that the reader fills in when no
  // reference date is given.
  const basq::CTime before = basq::CTime::now();
  auto edges = doc(
      "<schedule><weekly/><weekly start-weekday=\"Sunday\"/><monthly/><daily/><Daily/><!-- c -->"
      "<daily start-minutes-of-day=\"1500\" occurrence-step-size=\"0\"/>"
      "<daily start-minutes-of-day=\"-61\"/></schedule>");
  P<CSchedule> e = X::createScheduleFromXML(edges->GetRoot());
  EXPECT_GE(e->getEnableTime(), before) << "no reference date: the time of reading";
  // Eight children give six entries: the comment and the capitalised Daily are skipped.
  ASSERT_EQ(e->getEntries().size(), 6u);
  // Missing attributes mean monday, minute 0 and a step of 1.
  EXPECT_EQ(e->getEntries()[0], CScheduleEntry(CScheduleEntry::weekly, 0, 0, 0, basq::CTimeFields::monday, 0, 1));
  // Weekday names are matched by exact case, so "Sunday" is unknown and also falls back to monday.
  EXPECT_EQ(e->getEntries()[1].getWeekDay(), basq::CTimeFields::monday);
  // A monthly entry without a day starts on day 1, not on 0 as the other types have it.
  EXPECT_EQ(e->getEntries()[2], CScheduleEntry(CScheduleEntry::monthly, 0, 0, 0, basq::CTimeFields::none, 1, 1));
  EXPECT_EQ(e->getEntries()[3], CScheduleEntry(CScheduleEntry::daily, 0, 0, 0, basq::CTimeFields::none, 0, 1));
  // Minutes are split without a range check: 1500 / 60 = 25 hours.
  EXPECT_EQ(e->getEntries()[4].getHour(), 25);
  // A step of 0 is kept as stored; the default of 1 applies only when the attribute is missing.
  EXPECT_EQ(e->getEntries()[4].getOccurrenceStepSize(), 0);
  // C++ division rounds toward zero, so -61 gives hour -1 and minute -1, not hour -2 and minute
  // 59.
  EXPECT_EQ(e->getEntries()[5].getHour(), -1);
  EXPECT_EQ(e->getEntries()[5].getMinute(), -1);

  // Runs one step past both ends of the valid range 0 to 6. Days inside it must survive the way to
  // a name and back, while -1 and 7 end up as monday.
  for (int day = -1; day <= 7; ++day) {
    const auto w = static_cast<basq::CTimeFields::WeekDay>(day);
    const String name = X::getStringFromWeekDay(w);
    EXPECT_EQ(X::getWeekDayFromString(name), day >= 0 && day <= 6 ? w : basq::CTimeFields::monday);
  }
  EXPECT_EQ(X::getStringFromWeekDay(basq::CTimeFields::thursday), u"thursday");
  EXPECT_EQ(X::getWeekDayFromString(u"FRIDAY"), basq::CTimeFields::monday);

  // A date that cannot be parsed is an error, whereas a missing one means the current time.
  auto badDate = doc("<schedule reference-date=\"yesterday\"/>");
  EXPECT_THROW(X::createScheduleFromXML(badDate->GetRoot()), basq::CError);
  CSchedule badType;
  badType.getEntries().add(CScheduleEntry(static_cast<CScheduleEntry::Type>(4), 0, 0, 0, {}, 0, 1));
  const basq::CError err = expectError(
      [&] { delete X::createXMLNodeFromSchedule(&badType); },
      "Internal error in CBackupObjectsXMLSerializer::createXMLNodeFromSchedule: unexpected schedule entry type: 4");
  // Besides its message, the error must name the function it came from.
  EXPECT_EQ(err.getTrace(), u"CBackupObjectsXMLSerializer::createXMLNodeFromSchedule");
}

// Random schedules survive writing and reading, their seconds aside.
TEST(ScheduleXMLTest, RandomSchedulesRoundTrip) {
  // Repeatable like the options test, but several draws below are arguments of one call. C++
  // leaves their order open, so another compiler may build different schedules from the same seed.
  std::mt19937 rng(117);
  for (int round = 0; round < 30; ++round) {
    CSchedule s;
    // Whole seconds only, because the stored date drops fractions.
    s.setEnableTime(basq::CTime::fromCTime(1500000000 + static_cast<int64_t>(rng() % 400000000)));
    for (int i = static_cast<int>(rng() % 4); i > 0; --i) {
      const auto type = static_cast<CScheduleEntry::Type>(rng() % 3);
      // The seconds are fixed at 0, as only minutes are stored. Weekday and day of the month are
      // drawn just for the type that writes them; for the others they would be lost and the
      // comparison would fail.
      s.getEntries().add(CScheduleEntry(
          type, static_cast<int>(rng() % 24), static_cast<int>(rng() % 60), 0,
          type == CScheduleEntry::weekly ? static_cast<basq::CTimeFields::WeekDay>(rng() % 7) : basq::CTimeFields::none,
          type == CScheduleEntry::monthly ? static_cast<int>(1 + rng() % 31) : 0, static_cast<int>(1 + rng() % 4)));
    }
    auto d = doc(checkWithTools(X::createXMLNodeFromSchedule(&s)));
    EXPECT_EQ(*X::createScheduleFromXML(d->GetRoot()), s) << round;
  }
}

TEST(UserCommandsXMLTest, GoldenAndEdges) {
  CBackupUserCommands commands;
  // Commands that were never set are not written, so a new object gives an empty list.
  EXPECT_EQ(checkWithTools(X::createXMLNodeFromUserCommands(&commands)), kDeclaration + "<user-command-list/>\n");
  // The command line contains quotes, an ampersand and angle brackets, all of which have to appear
  // escaped in the attribute.
  commands.setBeforeStartCommand(CUserCommand(u"cmd /c \"echo a & b\" > <out>", true));
  commands.setAfterStopCommand(CUserCommand(u"after", false));
  commands.setConnectCommand(CUserCommand(u"net use", true));
  // An empty command that was set is written nevertheless, unlike one that was never set.
  commands.setDisconnectCommand(CUserCommand(u"", false));
  const std::string text = checkWithTools(X::createXMLNodeFromUserCommands(&commands));
  // The elements do not follow the order of the set calls above; here they run from disconnect to
  // afterStop. The comparison depends on that order.
  EXPECT_EQ(text, kDeclaration +
                      "<user-command-list>\n"
                      "  <user-command name=\"disconnect\" commandline=\"\" abort-if-fails=\"false\"/>\n"
                      "  <user-command name=\"connect\" commandline=\"net use\" abort-if-fails=\"true\"/>\n"
                      "  <user-command name=\"beforeStart\" commandline=\"cmd /c &quot;echo a &amp; b&quot; &gt; "
                      "&lt;out&gt;\" abort-if-fails=\"true\"/>\n"
                      "  <user-command name=\"afterStop\" commandline=\"after\" abort-if-fails=\"false\"/>\n"
                      "</user-command-list>\n");
  auto d = doc(text);
  EXPECT_EQ(*X::createUserCommandsFromXML(d->GetRoot()), commands);

  auto edges = doc(
      "<user-command-list><user-command name=\"afterStop\" commandline=\"one\" abort-if-fails=\"true\"/>"
      "<!-- c --><user-command name=\"afterStop\" commandline=\"two\"/><user-command/><command name=\"x\"/>"
      "<user-command name=\"odd\" abort-if-fails=\"yes\"/></user-command-list>");
  P<CBackupUserCommands> read = X::createUserCommandsFromXML(edges->GetRoot());
  // The entries are afterStop, the empty name and odd: the repeated name counts once, and the
  // element called command is skipped.
  EXPECT_EQ(read->getCommandMap().size(), 3u);
  // The later element replaces the earlier one entirely. Its missing abort-if-fails becomes false
  // and does not inherit the true of the first.
  EXPECT_EQ(read->getAfterStopCommand(), CUserCommand(u"two", false));
  EXPECT_EQ(read->getCommand(u""), CUserCommand());
  // Shows that the element without a name is really stored, under the empty name, with an empty
  // command.
  EXPECT_TRUE(read->getCommandMap().contains(u""));
  // Here "yes" counts as true, although the enabled attributes of the options treat it as false.
  // Unknown command names are kept as well.
  EXPECT_EQ(read->getCommand(u"odd"), CUserCommand(u"", true));

  CBackupPlan plan(u"p");
  plan.setUserProxyFolders({CNativePath(u"C:\\Proxy"), CNativePath(u"\\\\srv\\p")});
  const std::string folders = checkWithTools(X::createXMLNodeFromUserProxyFolders(plan));
  EXPECT_EQ(folders, kDeclaration +
                         "<user-proxy-folder-list>\n"
                         "  <user-proxy-folder path=\"C:\\Proxy\"/>\n"
                         "  <user-proxy-folder path=\"\\\\srv\\p\"/>\n"
                         "</user-proxy-folder-list>\n");
  auto three = doc(
      "<user-proxy-folder-list><user-proxy-folder path=\"C:\\a\"/><user-proxy-folder/>"
      "<user-proxy-folder path=\"C:/b/../c\"/></user-proxy-folder-list>");
  // Replaces the two folders set above. The element without a path is skipped, which leaves two of
  // the three.
  X::initUserProxyFoldersFromXML(three->GetRoot(), plan);
  basq::TArray<CNativePath> got;
  plan.getUserProxyFolders(got);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].toString(), u"C:\\a");
  EXPECT_EQ(got[1].toString(), u"C:\\c") << "normalised because it needs it";
  auto none = doc("<user-proxy-folder-list><x path=\"C:\\a\"/></user-proxy-folder-list>");
  // No matching child means no folders, so the ones read before must be gone from the plan.
  X::initUserProxyFoldersFromXML(none->GetRoot(), plan);
  // The array still holds two paths from the earlier call, so it is empty afterwards only if this
  // call replaces its content.
  plan.getUserProxyFolders(got);
  EXPECT_TRUE(got.empty());
}

}  // namespace
}  // namespace strx

namespace strx {
namespace {

// Finds one stored part below the root of the fixture; the node still belongs to the document. A
// missing part is recorded as a failure under its name, but the function goes on and returns null,
// because ASSERT cannot be used in a function that returns a value.
wxXmlNode* part(wxXmlDocument& d, const char* name) {
  wxXmlNode* n = paneli::findXMLChildElement(d.GetRoot(), name);
  EXPECT_NE(n, nullptr) << name;
  return n;
}

// Collects the rules in the order the enumerator gives them, so that tests can count and index
// them. The loop ends when next returns false.
std::vector<P<CRule>> userRules(const IBackupRules& rules) {
  std::vector<P<CRule>> out;
  P<basq::ITEnum<P<CRule>>> e = rules.getIEnum();
  P<CRule> r;
  while (e->next(r)) out.push_back(r);
  return out;
}

// Every legacy form the stored plans hold reads to today's objects.
TEST(LegacyPlanXMLTest, TheLegacyFixtureReadsAsExpected) {
  // Owns all the parts read below, so it lives until the end of the test.
  wxXmlDocument d;
  paneli::loadXMLDocumentFromString(d, basq::String(strxtest::readFile("plans/tests/legacy-plan-parts.xml")));

  // The list wrapped in exclude is read with false as the second argument, the one in include with
  // true.
  P<IBackupRules> exclude =
      X::createRulesFromXML(paneli::findXMLChildElement(part(d, "exclude"), "rules"), false);
  const std::vector<P<CRule>> excluded = userRules(*exclude);
  // ASSERT instead of EXPECT, since a shorter list would make the indexing below invalid.
  ASSERT_EQ(excluded.size(), 2u);
  EXPECT_EQ(excluded[0]->getID1(), u"stratum-2.0-sys-windows-hybernate.sys");
  EXPECT_EQ(excluded[0]->getFileSet()->getNamePattern(), u"hybernate.sys");
  EXPECT_EQ(excluded[0]->getFileSet()->getBaseFolderPathSet().getSelectionString(), u"|:s|/|windrives|");
  EXPECT_EQ(excluded[0]->getFileSet()->getFileTypeMask(), IFileSet::TypeFile);
  EXPECT_TRUE(excluded[1]->getFileSet()->isCaseSensitive());
  EXPECT_EQ(excluded[1]->getFileSet()->getBaseFolderPathSet().getSelectionString(), u"|:s|/|windrives|/Temp");

  P<IBackupRules> include = X::createRulesFromXML(paneli::findXMLChildElement(part(d, "include"), "rules"), true);
  const std::vector<P<CRule>> included = userRules(*include);
  ASSERT_EQ(included.size(), 3u);
  EXPECT_EQ(included[0]->getID1(), u"stratum-1.0-sys-local-fixed-medium-volumes-ext-.mp3");
  EXPECT_EQ(included[0]->getFileSet()->getBaseFolderPathSet().getSelectionString(),
            u"|:s|/|localfixedmediumvolumes|");
  // A rule may come without a file set, so code that walks over rules has to test for it before
  // using it.
  EXPECT_FALSE(included[1]->getFileSet());
  EXPECT_EQ(included[2]->getFileSet()->getBaseFolderPathSet().getSelectionString(), u"C:\\Data");

  P<CBackupOptions> options = X::createBackupOptionsFromXML(part(d, "backup-options"));
  EXPECT_EQ(options->getCompressID(), compressLZMABest);
  EXPECT_EQ(options->getCipherID(), cipherAES128CBC);
  EXPECT_EQ(options->getReportType(), reportTypeShort);
  EXPECT_EQ(options->getMaxReports(), 10);
  EXPECT_EQ(options->getReportMailType(), backupReportMailWebAccount) << "enabled alone, the older form";
  // The flag is on by default, so false here shows that the stored value was read.
  EXPECT_FALSE(options->getReportMailOnRealTimeBackups());
  EXPECT_EQ(options->getReportMailWebAccountParams().getUserName(), u"ann");
  EXPECT_EQ(options->getReportMailWebAccountParams().getUserProfilePath().toString(), u"C:\\Users\\ann");
  EXPECT_TRUE(options->getAutoStartOnFolderChange());
  EXPECT_EQ(options->getAutoStartMinTimeBetweenBackups(), CTimeSpan::fromMinutes(90));
  EXPECT_EQ(options->getAutoStartMinTimeBeforeStart(), CTimeSpan::fromSeconds(30));
  EXPECT_EQ(options->getSleepManagement(), sleepAllowInBatteryMode);
  EXPECT_EQ(options->getDataRetentionPeriod(false), CTimeSpan::fromDays(45));

  P<CImageBackupOptions> image = X::createImageBackupOptionsFromXML(part(d, "image-backup-options"));
  // A reference into the image options, valid as long as that object is held above.
  const auto& alternatives = image->getVersioningOptionAlternatives();
  ASSERT_EQ(alternatives.size(), 2u);
  EXPECT_EQ(alternatives[0].getMode(), CImageBackupOptions::incrementalBetweenFull);
  EXPECT_EQ(alternatives[0].getMaxBackupsToKeep(), 21);
  EXPECT_EQ(alternatives[0].getMaxReverseIncrementalBackupsBeforeMostRecentFull(), 6);
  EXPECT_EQ(alternatives[1].getMode(), CImageBackupOptions::infiniteIncremental);
  // The stored limit of 40 takes the place of the 28 that an infinite incremental group gets
  // without one.
  EXPECT_EQ(alternatives[1].getMaxBackupsToKeep(), 40);
  EXPECT_FALSE(image->getCompressNewFullRevisions());
  EXPECT_EQ(image->getFormat(), backupFormatImageGrist);
  EXPECT_EQ(image->getNotificationType(), notificationErrors);

  // This variable hides the helper function of the same name for the rest of the test.
  P<CFileSystemBackupLocation> location =
      basq::castTo<CFileSystemBackupLocation>(X::createLocationFromXML(part(d, "location")));
  EXPECT_EQ(location->getSubFolderName(), u"Docs");
  // The static parent is the complete path with its drive, while the dynamic one is only the
  // folder below the volume checked next. Both must point to the same place in their own form.
  EXPECT_EQ(location->getStaticParentFolderURI().toFilePath().toString(), u"E:\\Backups");
  EXPECT_EQ(location->getDynamicParentFolderURI().getVolumeID().toString().toUTF8(), kVolume);
  EXPECT_EQ(location->getDynamicParentFolderURI().getRelativeURIOnVolumeOrAbsoluteURI().toFilePath().toString(),
            u"Backups");

  const CVolumeBasedURI dest = X::createImageDestFolderFromXML(part(d, "dest-folder"));
  EXPECT_EQ(dest.getRelativeURIOnVolumeOrAbsoluteURI().toString(true), u"https://dav.example.net/images");

  basq::TArray<basq::CVolumeID> volumes;
  X::initImageSourceVolumesFromXML(part(d, "source-volume-list"), volumes);
  ASSERT_EQ(volumes.size(), 1u);
  EXPECT_EQ(volumes[0].toString().toUTF8(), kVolume);

  P<CSchedule> schedule = X::createScheduleFromXML(part(d, "schedule"));
  EXPECT_EQ(schedule->getEnableTime(), basq::CTime::fromCTime(1553995800));
  ASSERT_EQ(schedule->getEntries().size(), 2u);
  // Half past two is minute 150 of the day in the stored form, and the step of 2 must be read
  // along with it.
  EXPECT_EQ(schedule->getEntries()[0], CScheduleEntry(CScheduleEntry::weekly, 2, 30, 0, basq::CTimeFields::sunday, 0, 2));
  EXPECT_EQ(schedule->getEntries()[1], CScheduleEntry(CScheduleEntry::monthly, 23, 0, 0, basq::CTimeFields::none, 31, 1));

  P<CBackupUserCommands> commands = X::createUserCommandsFromXML(part(d, "user-command-list"));
  // The backslashes of the network path must arrive unchanged, and the two commands differ in
  // their abort flag, so a mix-up would show.
  EXPECT_EQ(commands->getConnectCommand(), CUserCommand(u"net use Z: \\\\nas\\backup", true));
  EXPECT_EQ(commands->getDisconnectCommand(), CUserCommand(u"net use Z: /delete", false));
}

}  // namespace
}  // namespace strx
