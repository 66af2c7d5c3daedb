// The plan as one document: both plan elements with every part, the smart
// rule infos with their factories, and the text, stream and file forms.

#include <gtest/gtest.h>

#include "basq/Error.h"
#include "basq/Log.h"
#include "basq/Stream.h"
#include "strx/AppConfig.h"
#include "strx/BackupObjectsXMLSerializer.h"
#include "strx/BackupPlan.h"
#include "strx/BackupPlanUnsupportedError.h"
#include "strx/BackupRules.h"
#include "strx/ImageBackupPlan.h"
#include "strx/PlanControlErrors.h"
#include "strx/PlanDocument.h"
#include "strx/SerializeError.h"
#include "strx/SmartRuleInfos.h"
#include "strx/VirtualFileObjectFactories.h"
#include "PlanXMLCheck.h"
#include "strxtest/CrashDuring.h"
#include "TestPlans.h"

namespace strx {
namespace {

using basq::CTimeSpan;
using basq::CURI;
using basq::P;
using basq::String;
using basq::TSet;
using X = CBackupObjectsXMLSerializer;
using strxtest::plans::checkWithTools;
using strxtest::plans::expectError;
using strxtest::plans::loadXML;
using strxtest::plans::saveXML;

const char* const kVolume = "\\\\?\\Volume{12345678-0000-0000-0000-000000000000}\\";
const char* const kVolume2 = "\\\\?\\Volume{87654321-0000-0000-0000-000000000000}\\";

// The image switches of the process configuration for one test; the
// process is the test's own.
void setImageFormats(bool vmdk, bool grist, bool vdke) {
  const P<CAppConfig>& config = CAppConfig::get();
  config->setValueNonPersistent("vmdkImageBackupFormatEnabled", vmdk ? "1" : "0");
  config->setValueNonPersistent("gristImageBackupFormatEnabled", grist ? "1" : "0");
  config->setValueNonPersistent("vdkeImageBackupFormatEnabled", vdke ? "1" : "0");
}

P<CRule> rule(const String& folder, const String& pattern, bool including, const String& id1,
              const String& id2 = String()) {
  return basq::makeP<CRule>(basq::makeP<CFileSet>(CBackupPathSet(CBackupPath(folder)), pattern, CFileSet::Recursive,
                                                  CFileSet::FoldersTransparent, CFileSet::CaseInsensitive),
                            including, id1, id2);
}

P<TSet<String>> set(std::initializer_list<String> values) { return basq::makeP<TSet<String>>(values); }

// Outlook: a root folder holding a folder (with a file), a mount point with
// both exclusion lists and a file; Firefox: a root mount point.
P<ISmartRuleInfos> fullInfos() {
  P<CSmartRuleInfos> infos = basq::makeP<CSmartRuleInfos>();
  P<CVirtualRootFolderFactory> outlook = basq::makeP<CVirtualRootFolderFactory>(CBackupPath(String(u"|$outlook|/")));
  P<CVirtualFolderFactory> profile = basq::makeP<CVirtualFolderFactory>(u"Profile A");
  profile->addChildFactory(
      basq::makeP<CVirtualFileFactory>(u"mail.pst", CBackupPath(String(u"C:\\Users\\ann\\mail.pst"))).get());
  outlook->addChildFactory(profile.get());
  outlook->addChildFactory(basq::makeP<CVirtualMountPointFactory>(
                               u"Signatures", CBackupPath(String(u"C:\\Users\\ann\\Sig")),
                               set({u"C:\\Users\\ann\\Sig\\old", u"C:\\Users\\ann\\Sig\\tmp"}).get(),
                               set({u"*.bak"}).get())
                               .get());
  outlook->addChildFactory(
      basq::makeP<CVirtualFileFactory>(u"rules.rwz", CBackupPath(String(u"C:\\Users\\ann\\rules.rwz"))).get());
  infos->setOutlookVirtualRootFactory(outlook.get());
  infos->setFirefoxVirtualRootFactory(basq::makeP<CVirtualRootMountPointFactory>(
                                          CBackupPath(String(u"|$firefox|/")),
                                          CBackupPath(String(u"C:\\Users\\ann\\Firefox")), nullptr,
                                          set({u"cache2", u"*.tmp"}).get())
                                          .get());
  return infos;
}

P<CBackupPlan> fullFilePlan() {
  P<CBackupPlan> plan = basq::makeP<CBackupPlan>(u"plan-1");
  plan->setName(u"Docs & <Pictures> \"2\"");
  plan->setControlFolder(u"C:\\ProgramData\\plans\\plan-1\\control");
  plan->setAppLangID(u"de_DE");
  plan->setNetAccessType(netAccessUserProxy);
  plan->getInclusionRules()->add(rule(u"C:\\Users\\ann\\Documents", u"*", true, u"inc-1").get());
  plan->getInclusionRules()->add(rule(u"D:\\Photos", u"*.jpg", true, u"inc-2", u"inc-2b").get());
  plan->getExclusionRules()->add(rule(u"C:\\Users\\ann\\Documents\\tmp", u"*", false, u"exc-1").get());
  P<CBackupOptions> options = plan->getOptions();
  options->setCompressID(compressLZMABest);
  options->setCipherID(cipherAES128CBC);
  options->setReportType(reportTypeSummary);
  options->setMaxReports(12);
  options->setDataRetentionPeriod(CTimeSpan::fromDays(30));
  options->setAutoVerifyAfterBackup(true);
  P<CSchedule> schedule = basq::makeP<CSchedule>();
  schedule->setEnableTime(basq::CTime::fromCTime(1700000040));
  schedule->getEntries().add(CScheduleEntry(CScheduleEntry::daily, 21, 15, 0, basq::CTimeFields::none, 0, 2));
  schedule->getEntries().add(CScheduleEntry(CScheduleEntry::monthly, 3, 0, 0, basq::CTimeFields::none, 31, 1));
  plan->setSchedule(schedule.get());
  plan->setLocation(basq::makeP<CFileSystemBackupLocation>(
                        u"plan-1", CVolumeBasedURI(basq::CVolumeID::fromString(kVolume), CURI(u"Backups")),
                        CURI(CNativePath(u"E:\\Backups"), false))
                        .get());
  plan->setSmartRuleInfos(fullInfos().get());
  plan->setUserProxyFolders({CNativePath(u"C:\\Proxy"), CNativePath(u"\\\\srv\\share\\proxy")});
  P<CBackupUserCommands> commands = basq::makeP<CBackupUserCommands>();
  commands->setBeforeStartCommand(CUserCommand(u"net use x: \\\\srv\\b", true));
  commands->setAfterStopCommand(CUserCommand(u"echo \"done\" > log.txt", false));
  plan->setUserCommands(commands.get());
  return plan;
}

P<CImageBackupPlan> fullImagePlan() {
  P<CImageBackupPlan> plan = basq::makeP<CImageBackupPlan>(u"img-1");
  plan->setName(u"System");
  plan->setControlFolder(u"C:\\ProgramData\\plans\\img-1\\control");
  plan->setAppLangID(u"en_GB");
  P<CSchedule> schedule = basq::makeP<CSchedule>();
  schedule->setEnableTime(basq::CTime::fromCTime(1600000000));
  schedule->getEntries().add(CScheduleEntry(CScheduleEntry::weekly, 2, 30, 0, basq::CTimeFields::sunday, 0, 1));
  plan->setSchedule(schedule.get());
  const CURI share(u"smb://srv/share/images");
  plan->setLocation(
      basq::makeP<CFileSystemBackupLocation>(u"img-1", CVolumeBasedURI(basq::CVolumeID(), share), share).get());
  plan->getSourceVolumeIDs() = {basq::CVolumeID::fromString(kVolume), basq::CVolumeID::fromString(kVolume2)};
  P<CImageBackupOptions> options = plan->getOptions();
  options->setFormat(backupFormatImageVDKE);
  options->setCompressNewFullRevisions(false);
  options->getVersioningOptionAlternatives()[0].initIncrementalBetweenFull(6);
  CImageBackupOptions::CVersioningOptions infinite;
  infinite.initInfiniteIncremental();
  options->getVersioningOptionAlternatives().add(infinite);
  plan->setUserProxyFolders({CNativePath(u"C:\\Proxy")});
  plan->getUserCommands()->setConnectCommand(CUserCommand(u"connect.cmd", false));
  return plan;
}

std::string golden(const char* name) { return strxtest::readFile(std::string("plans/tests/golden/") + name); }

std::string documentOf(const IBackupPlanBase* plan) { return saveBackupPlanToXMLString(plan).toUTF8(); }

// Both roots with every part: the document matches its golden file, passes
// xmllint, reads in python as our tree holds it, and reads back to a plan
// that writes the same document.
TEST(PlanDocumentTest, BothPlanKindsWithEveryPartMatchTheirGoldenFiles) {
  setImageFormats(true, false, false);
  P<CBackupPlan> file = fullFilePlan();
  P<CImageBackupPlan> image = fullImagePlan();
  const struct {
    const char* golden;
    P<IBackupPlanBase> plan;
  } cases[] = {{"file-plan.xml", file}, {"image-plan.xml", image}};
  for (const auto& c : cases) {
    const std::string text = documentOf(c.plan.get());
    EXPECT_EQ(text, golden(c.golden)) << c.golden;
    EXPECT_EQ(checkWithTools(X::createXMLNodeFromPlan(c.plan.get())), text);
    P<IBackupPlanBase> read = loadBackupPlanFromXMLString(String(text), false);
    EXPECT_EQ(documentOf(read.get()), text) << c.golden;
  }

  // The values, not only the text, came back.
  P<IBackupPlan> readFile = basq::castTo<IBackupPlan>(loadBackupPlanFromXMLString(String(golden("file-plan.xml")), false));
  EXPECT_EQ(readFile->getID(), String(u"plan-1"));
  EXPECT_EQ(readFile->getName(), file->getName());
  EXPECT_EQ(readFile->getNetAccessType(), netAccessUserProxy);
  EXPECT_TRUE(*readFile->getOptions() == *file->getOptions());
  EXPECT_EQ(readFile->getUserCommands()->getCommand(u"beforeStart").getCommandLine(),
            String(u"net use x: \\\\srv\\b"));
  P<IVirtualRootFactory> firefox = readFile->getSmartRuleInfos()->getFirefoxVirtualRootFactory();
  auto* mount = dynamic_cast<CVirtualRootMountPointFactory*>(firefox.get());
  ASSERT_NE(mount, nullptr);
  EXPECT_EQ(mount->getExcludeRealPaths(), nullptr);
  EXPECT_EQ(mount->getExcludeNamePatterns()->size(), 2u);
  P<CImageBackupPlan> readImage =
      basq::castTo<CImageBackupPlan>(loadBackupPlanFromXMLString(String(golden("image-plan.xml")), false));
  EXPECT_TRUE(*readImage->getOptions() == *image->getOptions());
  EXPECT_EQ(readImage->getSourceVolumeIDs().size(), 2u);
  EXPECT_EQ(readImage->getControlFolder(), String(u"C:\\ProgramData\\plans\\img-1\\control"));
}

TEST(PlanDocumentTest, PlanElementEdges) {
  setImageFormats(false, true, false);
  // Only "id": everything else is what the constructor made.
  {
    P<IBackupPlanBase> plan = loadBackupPlanFromXMLString(u"<backup-plan id=\"p\"/>", false);
    CBackupPlan fresh(u"p");
    EXPECT_EQ(documentOf(plan.get()), documentOf(&fresh));
  }
  // net-access-type: absent or empty keeps the default, others are errors.
  for (const char* attr : {"", " net-access-type=\"\""}) {
    P<IBackupPlanBase> plan =
        loadBackupPlanFromXMLString(String(std::string("<backup-plan id=\"p\"") + attr + "/>"), false);
    EXPECT_EQ(plan->getNetAccessType(), netAccessLogin);
  }
  EXPECT_THROW(loadBackupPlanFromXMLString(u"<backup-plan id=\"p\" net-access-type=\"proxy\"/>", false),
               basq::CInvalidArgError);
  // Root names differing in case, or otherwise, are refused by name.
  for (const char* root : {"Backup-Plan", "backup-plans", "image-backup-Plan", "plan"})
    expectError([&] { loadBackupPlanFromXMLString(String(std::string("<") + root + "/>"), false); },
                std::string("Invalid backup plan XML root node: '") + root + "'", root);

  // The rules wrappers: the last "rules" wins, none keeps the constructor's,
  // an empty one gives an empty collection; children of the other kind and
  // unknown ones are ignored.
  const std::string rules2 =
      "<backup-plan id=\"p\"><include><rules><rule including=\"true\" id=\"a\"/></rules>"
      "<rules><rule id=\"b\"/><rule id=\"c\"/></rules></include>"
      "<exclude><rules/></exclude><source-volume-list/><image-backup-options/><whatever/></backup-plan>";
  P<IBackupPlan> plan = basq::castTo<IBackupPlan>(loadBackupPlanFromXMLString(String(rules2), false));
  std::vector<String> ids;
  P<basq::ITEnum<P<CRule>>> all = plan->getInclusionRules()->getIEnum();
  for (P<CRule> r; all->next(r);) {
    ids.push_back(r->getID1());
    EXPECT_TRUE(r->isIncluding());
  }
  EXPECT_EQ(ids, (std::vector<String>{u"b", u"c"}));
  P<CRule> none;
  EXPECT_FALSE(plan->getExclusionRules()->getIEnum()->next(none));
  P<IBackupPlan> noRules =
      basq::castTo<IBackupPlan>(loadBackupPlanFromXMLString(u"<backup-plan id=\"p\"><include/></backup-plan>", false));
  EXPECT_FALSE(noRules->getInclusionRules()->getIEnum()->next(none));

  // Each kind ignores the other's children; the image plan's load
  // prevention element is ignored on reading.
  P<IBackupPlanBase> image = loadBackupPlanFromXMLString(
      u"<image-backup-plan id=\"i\" control-folder=\"/var/x\"><include><rules><rule id=\"r\"/></rules></include>"
      u"<smart-info/><backup-options><format>image</format><compress>--invalid--</compress></backup-options>"
      u"</image-backup-plan>",
      false);
  EXPECT_EQ(image->getControlFolder(), String(u"c:\\__posixpath__\\var\\x"));

  // The load prevention element stops a reader that takes it for file
  // plan options.
  expectError([] { X::createBackupOptionsFromXML(loadXML("<backup-options><compress>--invalid--</compress>"
                                                         "</backup-options>")->GetRoot()); },
              "unknown ID: --invalid--");

  // Writing a plan of no known kind.
  EXPECT_THROW(X::createXMLNodeFromPlan(nullptr), CUnknownBackupPlanTypeError);
  expectError([] { X::createXMLNodeFromPlan(nullptr); },
              "Internal error: backup plan object has an unknown type (plan id: '').");
}

// A text far longer than the API lets a plan hold (32,767 characters)
// reads back whole, in an attribute (the name) and in element text (a
// pattern): the plan reader takes its document in one pass, where wx's own
// loader spent time growing with the square of such a text. (The loader's
// own tests read 10 MiB.)
TEST(PlanDocumentTest, ATextOfAMiBReadsBackWhole) {
  const String unit = String(u"Docs & <Pics> \"\u00e9\" ") + String::fromCodePoint(0x1F600) + u"\n";
  String text;
  while (text.size() < 1024 * 1024) text += unit;
  P<CBackupPlan> plan = basq::makeP<CBackupPlan>(u"p");
  plan->setName(text);
  plan->getInclusionRules()->add(rule(u"C:\\Users", text, true, u"inc-1").get());
  const String document = saveBackupPlanToXMLString(plan.get());
  P<IBackupPlan> read = basq::castTo<IBackupPlan>(loadBackupPlanFromXMLString(document, false));
  EXPECT_TRUE(read->getName() == text) << "the name differs";
  P<CRule> first;
  ASSERT_TRUE(read->getInclusionRules()->getIEnum()->next(first));
  EXPECT_TRUE(first->getFileSet()->getNamePattern() == text) << "the pattern differs";
}

// A plan document anyone may have written (a storage's copy): one whose
// type would make the plan many times the document's size, or that
// declares a wide encoding, is refused as no plan, never expanded.
TEST(PlanDocumentTest, ADocumentTypeThatWouldGrowThePlanOrAWideEncodingIsRefused) {
  const std::string saved = documentOf(fullFilePlan().get());
  const size_t root = saved.find("<backup-plan");
  const size_t name = saved.find(" name=\"");
  ASSERT_NE(root, std::string::npos);
  ASSERT_NE(name, std::string::npos);
  const size_t nameEnd = saved.find('"', name + 7);
  std::string references;
  for (int i = 0; i < 190; ++i) references += "&e;";
  const auto typed = [&](const std::string& declarations, const std::string& nameText) {
    std::string text = saved;
    text.replace(name + 7, nameEnd - (name + 7), nameText);
    return text.insert(root, "<!DOCTYPE backup-plan [" + declarations + "]>\n");
  };
  std::string wide = saved;
  wide.replace(wide.find("UTF-8"), 5, "UCS-2");
  std::string widest = saved;
  widest.replace(widest.find("UTF-8"), 5, "UTF-32LE");
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      // A 1 MiB entity in the name 190 times: 190 M characters.
      {"an entity of 1 MiB referenced 190 times",
       typed("<!ENTITY e \"" + std::string(1 << 20, 'x') + "\">", references)},
      {"an unused entity", typed("<!ENTITY e 'v'>", "Docs")},
      {"an attribute's default", typed("<!ATTLIST rule including CDATA 'true'>", "Docs")},
      {"UCS-2", wide},
      {"UTF-32LE", widest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expectError([&] { loadBackupPlanFromXMLString(String::fromUTF8(c.text), false); }, "Error loading 'backupplan'",
                c.what);
    // The same bytes as a storage's plain plan file.
    basq::TBuffer<unsigned char> bytes(reinterpret_cast<const unsigned char*>(c.text.data()), c.text.size());
    basq::CBufferStream stream(&bytes);
    expectError([&] { loadBackupPlanFromStream(stream, false); }, "Error loading 'backupplan'", c.what);
  }
  // Without its type the same plan reads.
  EXPECT_EQ(documentOf(loadBackupPlanFromXMLString(String::fromUTF8(saved), false).get()), saved);
}

// Elements nested past the XML loader's bound, in a document anyone may have
// written (a storage's copy): refused as no plan, the reason the cause,
// before the tree is built (200,000 levels overflowed the stack where wx's
// nodes free their children). Nested where the plan reader reads, and
// where it reads nothing.
TEST(PlanDocumentTest, ADocumentNestedPastTheLoadersBoundIsRefusedWithTheReason) {
  const std::string saved = documentOf(fullFilePlan().get());
  const size_t end = saved.find("</backup-plan>");
  const size_t rules = saved.find("<rules>");
  ASSERT_NE(end, std::string::npos);
  ASSERT_NE(rules, std::string::npos);
  for (size_t depth : {size_t(300), size_t(100000), size_t(1000000)}) {
    std::string nested;
    for (size_t i = 0; i < depth; ++i) nested += "<rule>";
    for (size_t i = 0; i < depth; ++i) nested += "</rule>";
    for (size_t at : {rules + 7, end}) {
      SCOPED_TRACE(std::to_string(depth) + (at == end ? " levels at the end" : " levels among the rules"));
      const std::string text = std::string(saved).insert(at, nested);
      const auto expectRefused = [&](const basq::CError& e) {
        ASSERT_TRUE(e.getCause());
        EXPECT_EQ(e.getCause()->getMessage().toUTF8().rfind(
                      "XML parsing error: 'elements nested deeper than 256 levels' at line ", 0),
                  0u)
            << e.getCause()->getMessage().toUTF8();
      };
      expectRefused(expectError([&] { loadBackupPlanFromXMLString(String::fromUTF8(text), false); },
                                "Error loading 'backupplan'"));
      basq::TBuffer<unsigned char> bytes(reinterpret_cast<const unsigned char*>(text.data()), text.size());
      basq::CBufferStream stream(&bytes);
      expectRefused(expectError([&] { loadBackupPlanFromStream(stream, false); }, "Error loading 'backupplan'"));
    }
  }
}

// A plan's document is a few KiB; past 16 MiB it is neither saved nor read:
// as text, from a stream (no more than the bound is held) or a file. At the
// bound it reads.
TEST(PlanDocumentTest, ADocumentPastItsBoundIsNeitherSavedNorRead) {
  P<CBackupPlan> plan = basq::makeP<CBackupPlan>(u"plan-1");
  const size_t base = documentOf(plan.get()).size();
  plan->setName(String(std::u16string(static_cast<size_t>(kMaxPlanDocumentBytes) - base, u'n')));
  const std::string atTheBound = documentOf(plan.get());
  ASSERT_EQ(atTheBound.size(), static_cast<size_t>(kMaxPlanDocumentBytes));
  EXPECT_EQ(loadBackupPlanFromXMLString(String::fromUTF8(atTheBound), false)->getName().size(),
            static_cast<size_t>(kMaxPlanDocumentBytes) - base);
  plan->setName(plan->getName() + u"n");
  expectError([&] { saveBackupPlanToXMLString(plan.get()); },
              "The plan's document would hold 16777217 bytes, more than the 16777216 a plan may hold.");
  std::string past = atTheBound;
  past.insert(past.find("name=\"") + 6, "n");
  expectError([&] { loadBackupPlanFromXMLString(String::fromUTF8(past), false); },
              "The plan's document holds 16777217 bytes, more than the 16777216 a plan may hold, so it is not read.");
  basq::TBuffer<unsigned char> bytes(reinterpret_cast<const unsigned char*>(past.data()), past.size());
  basq::CBufferStream stream(&bytes);
  const basq::CError e =
      expectError([&] { loadBackupPlanFromStream(stream, false); },
                  "The plan's document holds more than 16777216 bytes: more than its writer ever stores, so it is not "
                  "read.");
  EXPECT_EQ(e.getDomain(), String(basq::CFileCorruptedError::errorCodeDomain()));
  EXPECT_EQ(stream.getPosition(), 0) << "its length told, it is not read";
}

// A plan whose name or pattern holds a character XML cannot carry is never
// written: the file it would give could not be read again, so the save
// fails and the plan stored before stays.
TEST(PlanDocumentTest, APlanWithATextXMLCannotCarryIsNotSaved) {
  strxtest::TempDir dir;
  const String path(dir.file("backupplan-plan-1.xml"));
  P<CBackupPlan> plan = fullFilePlan();
  saveBackupPlanToFileSystem(path, plan.get());
  const std::string before = strxtest::readFile(path.toUTF8());
  for (const char16_t c : {u'\0', u'\x01', u'\x1F', u'\uFFFE', u'\uFFFF'}) {
    for (bool inName : {true, false}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(c)) + (inName ? " in the name" : " in a pattern"));
      P<CBackupPlan> bad = fullFilePlan();
      String text = u"a";
      text += c;
      if (inName)
        bad->setName(text);
      else
        bad->getInclusionRules()->add(rule(u"C:\\Users", text, true, u"inc-bad").get());
      expectError([&] { saveBackupPlanToXMLString(bad.get()); }, "Error storing 'backupplan'");
      expectError([&] { saveBackupPlanToFileSystem(path, bad.get()); }, "Error storing 'backupplan'");
      EXPECT_EQ(strxtest::readFile(path.toUTF8()), before);
    }
  }
}

// Image plans are read while any image format is on, VDKE alone included;
// with all three off reading fails and writing still works.
TEST(PlanDocumentTest, ImagePlansNeedAnImageFormat) {
  const std::string text = documentOf(fullImagePlan().get());
  for (int mask = 1; mask < 8; ++mask) {
    setImageFormats(mask & 1, mask & 2, mask & 4);
    EXPECT_NO_THROW(loadBackupPlanFromXMLString(String(text), false)) << mask;
  }
  setImageFormats(false, false, false);
  basq::CLogCapture log;
  const basq::CError e = expectError([&] { loadBackupPlanFromXMLString(String(text), false); },
                                     "Backup plan uses unsupported features.");
  EXPECT_EQ(e.getCode(), CBackupPlanUnsupportedError::errorCode());
  EXPECT_TRUE(log.contains(u"Refusing to create image backup plan object from XML - image backup is not supported.",
                           basq::LogWarning));
  EXPECT_EQ(documentOf(fullImagePlan().get()), text);
}

// Smart rule infos.

wxXmlNode* smartNode(const std::string& xml, std::unique_ptr<wxXmlDocument>& keep) {
  keep = loadXML(xml);
  return keep->GetRoot();
}

TEST(SmartInfoXMLTest, ApplicationsFactoriesAndExclusions) {
  std::unique_ptr<wxXmlDocument> doc;
  // No factories: an empty element, read back with eight absent ones.
  CSmartRuleInfos empty;
  EXPECT_EQ(saveXML(X::createXMLNodeFromSmartRuleInfos(&empty)),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<smart-info/>\n");
  P<ISmartRuleInfos> none = X::createSmartRuleInfosFromXML(smartNode("<smart-info/>", doc), false);
  EXPECT_EQ(saveXML(X::createXMLNodeFromSmartRuleInfos(none.get())), saveXML(X::createXMLNodeFromSmartRuleInfos(&empty)));

  // Outlook and Firefox: "firefox" first; either order reads the same.
  const std::string text = saveXML(X::createXMLNodeFromSmartRuleInfos(fullInfos().get()));
  EXPECT_LT(text.find("<firefox>"), text.find("<outlook>"));
  P<ISmartRuleInfos> read = X::createSmartRuleInfosFromXML(smartNode(text, doc), false);
  EXPECT_EQ(saveXML(X::createXMLNodeFromSmartRuleInfos(read.get())), text);
  const size_t f = text.find("  <firefox>"), o = text.find("  <outlook>"), end = text.find("</smart-info>");
  const std::string swapped =
      text.substr(0, f) + text.substr(o, end - o) + text.substr(f, o - f) + text.substr(end);
  P<ISmartRuleInfos> readSwapped = X::createSmartRuleInfosFromXML(smartNode(swapped, doc), false);
  EXPECT_EQ(saveXML(X::createXMLNodeFromSmartRuleInfos(readSwapped.get())), text);

  // The last child of an application element decides.
  P<ISmartRuleInfos> cleared = X::createSmartRuleInfosFromXML(
      smartNode("<smart-info><outlook><root-folder path=\"|$outlook|/\"/><other/></outlook></smart-info>", doc),
      false);
  EXPECT_EQ(cleared->getOutlookVirtualRootFactory(), nullptr);
  P<ISmartRuleInfos> second = X::createSmartRuleInfosFromXML(
      smartNode("<smart-info><msedge><root-folder path=\"|$a|/\"/><root-folder path=\"|$msedge|/\"/></msedge>"
                "<unknown><root-folder path=\"|$x|/\"/></unknown></smart-info>",
                doc),
      false);
  EXPECT_EQ(second->getMicrosoftEdgeVirtualRootFactory()->getRootBackupPath().getPath(), String(u"|$msedge|/"));

  // A root mount point takes no child factories; a mount point's sets drop
  // empty and repeated texts, and empty sets are no sets.
  P<IVirtualRootFactory> rootMount = X::createVirtualRootFactoryFromXML(
      smartNode("<root-mount-point path=\"|$p|/\" basepath=\"C:\\P\"><folder name=\"f\"/>"
                "<exclude-real-path path=\"\"/></root-mount-point>",
                doc),
      false);
  auto* rm = dynamic_cast<CVirtualRootMountPointFactory*>(rootMount.get());
  ASSERT_NE(rm, nullptr);
  EXPECT_EQ(rm->getExcludeRealPaths(), nullptr);
  EXPECT_EQ(saveXML(X::createXMLNodeFromVirtualRootFactory(rm)),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root-mount-point path=\"|$p|/\" basepath=\"C:\\P\"/>\n");
  P<CVirtualMountPointFactory> mount = X::createVirtualMountPointFactoryFromXML(
      smartNode("<mount-point name=\"m\" basepath=\"C:\\M\"><exclude-name-pattern pattern=\"*.x\"/>"
                "<exclude-name-pattern pattern=\"\"/><exclude-name-pattern pattern=\"*.x\"/></mount-point>",
                doc),
      false);
  ASSERT_NE(mount->getExcludeNamePatterns(), nullptr);
  EXPECT_EQ(*mount->getExcludeNamePatterns(), (TSet<String>{u"*.x"}));
  EXPECT_EQ(mount->getExcludeRealPaths(), nullptr);
  EXPECT_EQ(X::createVirtualRootFactoryFromXML(smartNode("<folder/>", doc), false), nullptr);
}

TEST(SmartInfoXMLTest, FolderChildrenKeepTheirOrderAndFilesWithAColonAreDropped) {
  std::unique_ptr<wxXmlDocument> doc;
  const std::string xml =
      "<root-folder path=\"|$outlook|/\"><folder name=\"a\"><file name=\"in.pst\" basepath=\"C:\\in.pst\"/>"
      "</folder><file name=\"c:bad\" basepath=\"C:\\bad\"/><file name=\"ok\" basepath=\"C:\\ok\"/>"
      "<mount-point name=\"m\" basepath=\"C:\\m\"/><!-- note --><unknown/></root-folder>";
  for (bool warn : {false, true}) {
    basq::CLogCapture log;
    P<IVirtualRootFactory> root = X::createVirtualRootFactoryFromXML(smartNode(xml, doc), warn);
    EXPECT_EQ(saveXML(X::createXMLNodeFromVirtualRootFactory(root.get())),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<root-folder path=\"|$outlook|/\">\n"
              "  <folder name=\"a\">\n    <file name=\"in.pst\" basepath=\"C:\\in.pst\"/>\n  </folder>\n"
              "  <file name=\"ok\" basepath=\"C:\\ok\"/>\n"
              "  <mount-point name=\"m\" basepath=\"C:\\m\"/>\n</root-folder>\n");
    size_t warnings = 0;
    for (const basq::CLogRecord& r : log.records())
      if (r.message == u"Ignored virtual file factory with invalid file name (contains ':'):c:bad") ++warnings;
    EXPECT_EQ(warnings, warn ? 1u : 0u);
  }

  // Factories of other classes cannot be written.
  strxtest::plans::CFolderListRootFactory foreign({});
  expectError([&] { X::createXMLNodeFromVirtualRootFactory(&foreign); }, "Unknown root factory type");
  expectError([&] { X::createXMLNodeFromVirtualRootFactory(nullptr); }, "Unknown root factory type");
  CVirtualRootFolderFactory withRoot(CBackupPath(String(u"|$a|/")));
  withRoot.addChildFactory(basq::makeP<CVirtualRootFolderFactory>(CBackupPath(String(u"|$b|/"))).get());
  expectError([&] { X::createXMLNodeFromVirtualRootFactory(&withRoot); }, "Unknown virtual file object found");
}

// Text, stream and file forms.

TEST(PlanDocumentTest, TextStreamAndFileForms) {
  const struct {
    const char* text;
    int code;
  } bad[] = {{"", 0}, {"not xml", 0}, {"<backup-plan", 0}, {"<?xml version=\"1.0\"?>", 0}};
  for (const auto& b : bad) {
    const basq::CError e = expectError([&] { loadBackupPlanFromXMLString(String(b.text), false); },
                                       "Error loading 'backupplan'", b.text);
    EXPECT_EQ(e.getDomain(), String(CSerializeError::errorCodeDomain()));
    EXPECT_EQ(e.getCode(), b.code);
  }

  P<CBackupPlan> plan = fullFilePlan();
  basq::CBufferStream buffer;
  saveBackupPlanToStream(buffer, plan.get());
  buffer.seek(0);
  EXPECT_EQ(documentOf(loadBackupPlanFromStream(buffer, false).get()), documentOf(plan.get()));

  strxtest::TempDir dir;
  const String path(dir.file("backupplan-plan-1.xml"));
  EXPECT_EQ(loadBackupPlanFromFileSystem(path, false, false), nullptr);
  try {
    loadBackupPlanFromFileSystem(path, false, true);
    ADD_FAILURE() << "a missing file must fail";
  } catch (const basq::CError& e) {
    EXPECT_TRUE(basq::isFileOrFolderNotFoundError(e));
  }
  saveBackupPlanToFileSystem(path, plan.get());
  EXPECT_EQ(strxtest::readFile(path.toUTF8()), documentOf(plan.get()));
  EXPECT_EQ(documentOf(loadBackupPlanFromFileSystem(path, false, true).get()), documentOf(plan.get()));
  // A byte-order mark in front is taken.
  strxtest::writeFile(path.toUTF8(), "\xEF\xBB\xBF" + documentOf(plan.get()));
  EXPECT_EQ(documentOf(loadBackupPlanFromFileSystem(path, false, true).get()), documentOf(plan.get()));
  strxtest::writeFile(path.toUTF8(), "garbage");
  EXPECT_THROW(loadBackupPlanFromFileSystem(path, false, true), CSerializeError);
}

// A process saving plans in a loop is killed at random moments: the plan
// file always parses, as the old plan or the new one.
TEST(PlanDocumentTest, AKilledSaveLeavesTheOldOrTheNewPlan) {
  strxtest::TempDir dir;
  const String path(dir.file("backupplan-k.xml"));
  P<CBackupPlan> first = fullFilePlan();
  saveBackupPlanToFileSystem(path, first.get());
  for (unsigned round = 0; round < 12; ++round) {
    const strxtest::CrashOutcome outcome = strxtest::crashDuringAtRandom(
        [&] {
          P<CBackupPlan> plan = fullFilePlan();
          strxtest::crashPointReached();
          for (int i = 0;; ++i) {
            plan->setName(String(std::string(1000 + (i % 7) * 3000, 'n')));
            saveBackupPlanToFileSystem(path, plan.get());
          }
        },
        std::chrono::microseconds(20000), round);
    EXPECT_TRUE(outcome.killed);
    P<IBackupPlanBase> read = loadBackupPlanFromFileSystem(path, false, true);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->getID(), String(u"plan-1")) << round;
  }
}

}  // namespace
}  // namespace strx
