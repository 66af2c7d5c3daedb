// A plan's reports listed and opened, and the statistics of all runs summed,
// over report folders that the service's runs and the engine's report
// writer left in the plans' reports folders.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "CoreTestSupport.h"
#include "basq/Path.h"
#include "hgwy/ApiCore.h"
#include "hgwy/StatusClients.h"
#include "hgwy/UrlSafeShortId.h"
#include "strx/BackupReportWriter.h"
#include "strx/BackupStateLogEntry.h"
#include "strx/DefaultFolders.h"

namespace {

namespace fs = std::filesystem;
using basq::P;
using basq::String;
using coretest::errorText;
using coretest::json;
using WindowsPath = basq::TPathImpl<basq::CWindowsPathTraits>;

// A statistics line whose fields do not parse.
const char* const kBrokenSummary = "2026-12-28T11:05:15,N,not,statistics\n";

// Offsets keep the expected values readable: at(100) is 1800000100, and the listing test subtracts
// the same 1800000000 to get 100 back.
basq::CTime at(int64_t seconds) { return basq::CTime::fromCTime(1800000000 + seconds); }

// The folder members are built from the base's machine, so they hold their paths before the
// constructor body writes into them and bakes one into the opener script.
struct ReportOperations : coretest::CoreMachine {
  hgwy::ApiCore core;
  std::string data = machine.hostFolder("data");
  std::string storages = machine.hostFolder("storages");
  std::string opened = machine.hostFolder("opened");

  ReportOperations() {
    strxtest::writeFile(data + "/a.txt", "a");
    strxtest::writeFile(data + "/b.txt", "bb");
    initCore(core, {.ipcSuffix = u"-reports", .serviceInProcess = true});
    // The page is "opened" by copying it where the test can read it.
    const std::string opener = machine.hostFolder("bin") + "/opener.sh";
    // The copy is made before the path is appended to .list, so a line in .list stands for a call
    // whose cp has already ended. The opened path sits between single quotes in the script and
    // must therefore contain none itself.
    strxtest::writeFile(opener, "#!/bin/sh\ncp \"$1\" '" + opened + "/'\necho \"$1\" >> '" + opened + "/.list'\n");
    // Without the execute bit the script could not be started as a program.
    fs::permissions(opener, fs::perms::owner_all);
    machine.setEnv("BASQ_FILE_OPENER", opener);
  }

  // The storage goes into a folder named after the plan, so plans created in one test need
  // different names. The password is sent whether or not encryption is asked for. The returned id,
  // not the name, is what the other calls take.
  std::string create(const std::string& name, bool encrypted = false) {
    json plan = {{"name", name},
                 {"planType", "file"},
                 {"storageFormat", "unspecified"},
                 {"encrypted", encrypted},
                 {"fileBackupParams",
                  {{"backupSubType", "standard"},
                   {"reportLevelOfDetail", "short"},
                   {"includes", {{{"fileSet", {{"baseFolderSelector", "C:\\data"}, {"recursive", true}}}}}}}}};
    Ziza::CreatePlanRequest request;
    request.setPlan(Ziza::Plan(plan.dump()));
    request.setStorageUrl(
        basq::CURI(basq::fromHostPath(storages + "/" + name), false).toString(false).toUTF8());
    request.setEncryptionPassword("secret");
    return core.createPlanExceptRegisteringWithService(request)->getId();
  }
  // Gives the path whether or not the folder exists; a new plan has none until a run or
  // writeReport makes it.
  WindowsPath reportsOf(const std::string& id) {
    return strx::getPlanReportsFolder(WindowsPath(String(core.getPlanControlFolder(String(id)))));
  }
  // Encodes a folder path the way the listing encodes its report ids, so a test can build an id
  // for any folder, including ones outside the plan.
  static std::string idOf(const WindowsPath& folder) {
    return hgwy::encodeUrlSafeShortId(folder.toString()).toUTF8();
  }
  // A run's report folder as the engine's writer leaves it: the summary
  // holds the plan name and, once the run has ended, its statistics.
  static std::string writeReport(const WindowsPath& folder, const std::string& planName, int64_t end, int errors,
                                 bool ended = true) {
    const std::string host = basq::toHostPath(folder);
    fs::create_directories(host);
    strx::CBackupReportWriter report(folder << String(u"report.txt"), true, false, nullptr);
    report.logState(strx::CBackupStateLogEntry::STARTED);
    // Leaving here gives a folder with a report.txt and no summary.txt, which the listing and the
    // sums take for a run still going. The end time and error count passed in are then unused.
    if (!ended) return host;
    strx::CBackupReportWriter summary(folder << String(u"summary.txt"), true, false, nullptr);
    summary.logMetaInfo(String(planName), 0);
    strx::CBackupStatistics s;
    // A run lasts one minute: an end of 100 gives a start of 40, which the listing test checks.
    s.setStartTime(at(end - 60));
    s.setEndTime(at(end));
    s.setErrorCount(errors);
    s.setProcessedFileMainDataSize(1000);
    // Files and folders are added together in the reported count: 10 + 2 makes 12 for one run and
    // 24 for two.
    s.getProcessedCountValues().setFileValue(10);
    s.getProcessedCountValues().setFolderValue(2);
    s.getChangedCountValues().setFileValue(3);
    s.getDeletedCountValues().setFileValue(1);
    s.setHardLinkCount(1);
    s.setImageBackupVolumeSizeSum(7);
    // Half a second is included on purpose: two runs must sum to 5 s, while cutting each to whole
    // seconds first would give 4.
    s.setRunTime(basq::CTimeSpan::fromMillis(2500));
    s.setPrepareTime(basq::CTimeSpan::fromSeconds(1));
    summary.logBackupStatistics(s);
    // Both writers are flushed before the path is returned, because the tests have the core read
    // these files straight afterwards.
    report.flush();
    summary.flush();
    return host;
  }
  // The host paths the opener was called with, in order.
  std::vector<std::string> openedPaths() const {
    std::vector<std::string> lines;
    // Before the first call there is no list file. That counts as no calls, not as an error, so
    // the method can be polled while the opener is still starting.
    if (!fs::exists(opened + "/.list")) return lines;
    std::istringstream in(strxtest::readFile(opened + "/.list"));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
};

// Follows one real run from registration to the statistics, so the report here comes from the
// service and not from writeReport.
TEST_F(ReportOperations, AServiceRunIsListedOpenedAndCounted) {
  const std::string id = create("Run");
  // A plan that never ran lists as empty; the absent folder must not raise an error.
  EXPECT_TRUE(core.listPlanReports(String(id)).empty()) << "no reports folder yet";
  const std::shared_ptr<Ziza::BackupStats> none = core.getOverallBackupStats();
  EXPECT_EQ(none->toJson()["backupCount"], 0);
  EXPECT_TRUE(none->toJson().is_object()) << "all zero is still an object";

  // Creating the plan left the service out, so it is registered here with the storage address and
  // control folder the core holds for it. The backup below depends on this.
  const std::shared_ptr<Ziza::Plan> plan = core.getPlan(String(id));
  Ziza::RegisterPlanWithServiceRequest request;
  request.setPlan(*plan);
  request.setStorageUrl(core.getPlanLocation(id)->getUri());
  request.setControlFolder(core.getPlanControlFolder(String(id)));
  core.registerPlanWithService(request);
  ASSERT_TRUE(coretest::backUpAndWaitForTheReport(core, id));

  const Ziza::BackupReportInfoList reports = core.listPlanReports(String(id));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]->getLabel(), "Run");
  EXPECT_GT(reports[0]->getBackupStartTime(), 0);
  // A short run can start and end within the same second, so equal times are accepted.
  EXPECT_GE(reports[0]->getBackupEndTime(), reports[0]->getBackupStartTime());
  EXPECT_EQ(reports[0]->getErrorCount(), 0);

  core.openPlanReport(String(id), String(reports[0]->getReportId()));
  // The opener is a process of its own, so its call may show up only after openPlanReport has
  // returned.
  ASSERT_TRUE(strxtest::waitFor(
      "one call of the opener (its paths)", [&] { return openedPaths(); },
      [](const std::vector<std::string>& paths) { return paths.size() == 1; }));
  // The script copies into a folder, so the copy keeps the page's file name.
  const std::string page = opened + "/" + fs::path(openedPaths()[0]).filename().string();
  ASSERT_TRUE(strxtest::waitFor(
      "the opener's copy " + page, [&] { return fs::exists(page); },
      [&] { return "no such file; the opener's paths " + strxtest::describe(openedPaths()); }));
  EXPECT_NE(strxtest::readFile(page).find("Run"), std::string::npos);
  const strxtest::ToolResult tidy = strxtest::runTool("tidy -q -e " + strxtest::shellQuote(page));
  // tidy exits with 1 for warnings and 2 for errors, so warnings in the page are tolerated.
  EXPECT_LT(tidy.exitCode, 2) << tidy.out;

  const json stats = core.getOverallBackupStats()->toJson();
  EXPECT_EQ(stats["backupCount"], 1);
  // A lower bound, because folders count as well: the two files give 2 and the data folder may add
  // to that.
  EXPECT_GE(stats["processedFileCount"], 2) << stats.dump();
  EXPECT_EQ(stats["backupErrorCount"], 0);
}

TEST_F(ReportOperations, ReportsAreListedNewestFirstAndOnlyWhenEnded) {
  const std::string id = create("Docs");
  const WindowsPath reports = reportsOf(id);
  // The folders are made, and sort by name, as early, late, middle. The expected order is late,
  // middle, early, so neither creation order nor name order would pass.
  writeReport(reports << String(u"early"), "Docs", 100, 2);
  // The label must come from the summary and not from the plan, which is called Docs, and it must
  // arrive with its markup characters unchanged.
  writeReport(reports << String(u"late"), "<b>Docs</b>", 900, 0);
  writeReport(reports << String(u"middle"), "Docs", 500, 1);
  writeReport(reports << String(u"going"), "Docs", 0, 0, false);
  // With the run still going, the empty folder, the stray file and the unparsable summary make
  // four entries that have to be skipped without failing the whole listing.
  fs::create_directories(basq::toHostPath(reports << String(u"empty")));
  strxtest::writeFile(basq::toHostPath(reports << String(u"stray.txt")), "not a report");
  const std::string broken = basq::toHostPath(reports << String(u"broken"));
  fs::create_directories(broken);
  strxtest::writeFile(broken + "/summary.txt", kBrokenSummary);

  const Ziza::BackupReportInfoList list = core.listPlanReports(String(id));
  // Each report is flattened to label, end offset and error count, so a single comparison checks
  // number, order and fields together.
  std::vector<std::string> got;
  for (const auto& r : list)
    got.push_back(r->getLabel() + "|" + std::to_string(r->getBackupEndTime() - 1800000000) + "|" +
                  std::to_string(r->getErrorCount()));
  EXPECT_EQ(got, (std::vector<std::string>{"<b>Docs</b>|900|0", "Docs|500|1", "Docs|100|2"}));
  // The last entry is the early run, which ended at 100 and so started at 40.
  EXPECT_EQ(list[2]->getBackupStartTime(), 1800000000 + 40);
  EXPECT_EQ(hgwy::decodeUrlSafeShortId(String(list[0]->getReportId())), (reports << String(u"late")).toString());
  EXPECT_EQ(errorText([&] { core.listPlanReports(u"nope"); }), "Plan not found [lwk:planNotFound]");
}

TEST_F(ReportOperations, OnlyThisPlansReportsAreOpenedEachIntoItsOwnPage) {
  const std::string mine = create("Mine"), other = create("Other");
  const WindowsPath reports = reportsOf(mine);
  const WindowsPath run = reports << String(u"run");
  writeReport(run, "Mine", 100, 0);
  // This folder's path begins with the full text of the reports folder's path, as its name is the
  // same plus a 2. A plain prefix comparison without a separator would wrongly accept it.
  const WindowsPath sibling = reports.getParent() << String(reports.getName() + u"2") << String(u"run");
  const WindowsPath others = reportsOf(other) << String(u"run");
  writeReport(sibling, "Sibling", 100, 0);
  writeReport(others, "Other", 100, 0);

  // The third path starts inside the reports folder and climbs out through two parent steps, so it
  // too would pass a check of the text alone. All three ids are well formed; it is their place
  // that gets them refused.
  for (const WindowsPath& outside : {sibling, others, reports << String(u"..") << String(u"..")})
    EXPECT_EQ(errorText([&] { core.openPlanReport(String(mine), String(idOf(outside))); }),
              "Invalid report id [:-1]")
        << outside.toString().toUTF8();
  EXPECT_EQ(errorText([&] { core.openPlanReport(u"nope", String(idOf(run))); }), "Plan not found [lwk:planNotFound]");

  // The same report is opened twice to show that the second page does not overwrite the first,
  // which an application may still be showing.
  core.openPlanReport(String(mine), String(idOf(run)));
  core.openPlanReport(String(mine), String(idOf(run)));
  ASSERT_TRUE(strxtest::waitFor(
      "two calls of the opener (its paths)", [&] { return openedPaths(); },
      [](const std::vector<std::string>& paths) { return paths.size() == 2; }));
  const std::vector<std::string> pages = openedPaths();
  EXPECT_NE(pages[0], pages[1]) << "each page its own file";
  for (const std::string& page : pages) {
    // The pages are made in the core's temporary folder and not beside the report.
    EXPECT_EQ(fs::path(page).parent_path(), fs::path(basq::toHostPath(core.getTemporaryFolder())));
    EXPECT_TRUE(fs::exists(page)) << "the page stays for the application that shows it";
  }
  const std::string second = opened + "/" + fs::path(pages[1]).filename().string();
  ASSERT_TRUE(strxtest::waitFor(
      "the opener's copy " + second, [&] { return fs::exists(second); }, [] { return std::string("no such file"); }));
  EXPECT_NE(strxtest::readFile(pages[0]).find("Mine"), std::string::npos);
}

TEST_F(ReportOperations, StatisticsSumEveryPlansSummariesAndCacheWhatWasRead) {
  const std::string a = create("A"), b = create("B");
  // One ended run in each of two plans shows that the sum goes across plans.
  writeReport(reportsOf(a) << String(u"1"), "A", 100, 2);
  writeReport(reportsOf(b) << String(u"1"), "B", 200, 1);
  const WindowsPath going = reportsOf(b) << String(u"2");
  writeReport(going, "B", 0, 0, false);
  const std::string broken = basq::toHostPath(reportsOf(a) << String(u"broken"));
  fs::create_directories(broken);
  strxtest::writeFile(broken + "/summary.txt", kBrokenSummary);

  const json first = core.getOverallBackupStats()->toJson();
  // From the two ended runs: 1000 + 1000 bytes, 3 + 3 changed files, 7 + 7 for the volumes and 2 +
  // 1 errors. Fields that writeReport leaves unset must still be present, as 0.
  EXPECT_EQ(first, (json{{"processedFileCount", 24},
                         {"processedFileSize", 2000},
                         {"backupFileCount", 6},
                         {"backupFullFileSize", 0},
                         {"backupChangedFileSize", 0},
                         {"deletedFileCount", 2},
                         {"hardLinkCount", 2},
                         {"imageFullVolumeSize", 14},
                         {"imageChangedVolumeSize", 0},
                         {"imageWrittenPayloadSize", 0},
                         {"imageWrittenOverheadSize", 0},
                         {"backupCount", 2},
                         {"backupRunTimeSeconds", 5},
                         {"backupPrepareTimeSeconds", 2},
                         {"backupErrorCount", 3}}))
      << "the broken summary is left out, the run going has none yet";

  // The run going ends: read now. A summary read before is not read again.
  writeReport(going, "B", 300, 4);
  // The rewritten summary now says 50 errors, but the expected total stays 2 + 1 + 4 = 7; reading
  // it again would give 55.
  writeReport(reportsOf(a) << String(u"1"), "A", 100, 50);
  const json second = core.getOverallBackupStats()->toJson();
  EXPECT_EQ(second["backupCount"], 3);
  EXPECT_EQ(second["backupErrorCount"], 7);
}

}  // namespace
