// The report model and its page, over report folders written by the engine's
// report writer, checked by tidy and python3's HTML parser.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "CoreTestSupport.h"
#include "basq/Path.h"
#include "hgwy/BackupReport.h"
#include "strx/BackupPath.h"
#include "strx/BackupReportWriter.h"
#include "strx/BackupStateLogEntry.h"
#include "strx/StructuredErrorLogEntry.h"
#include "strx/StructuredInfoLogEntry.h"
#include "strx/UserCommandFailedError.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

namespace {

namespace fs = std::filesystem;
using basq::CTime;
using basq::String;
using hgwy::CBackupReport;
using hgwy::CBackupReportStatusInterpreter;
using WindowsPath = basq::TPathImpl<basq::CWindowsPathTraits>;

// Holds a tag, an ampersand and a quote, so a page that puts the name in unescaped gains a real b
// element, which the parser would report.
const char* const kHostileName = "<b>&\"x</b>";

WindowsPath windowsPath(const std::string& host) { return basq::fromHostPath(host); }

// Times are offsets from one fixed instant, 08:00:00 UTC, and may be negative for things dated
// before the run.
CTime at(int64_t seconds) { return CTime::fromCTime(1800000000 + seconds); }

// With withStart false the start time stays unset, which the header has to cope with. The error
// count of 2 is the "'2'" expected on the file plan's page.
strx::CBackupStatistics statistics(strx::BackupType type, bool withStart) {
  strx::CBackupStatistics s;
  if (withStart) s.setStartTime(at(0));
  s.setEndTime(at(600));
  s.setBackupType(type);
  s.setErrorCount(2);
  s.setProcessedFileMainDataSize(5 << 20);
  // With a volume sum of 0 the image page is still expected to show "100.0 %" after "Changed
  // amount".
  s.setImageBackupVolumeSizeSum(0);
  s.getProcessedCountValues().setFileValue(10);
  s.getChangedCountValues().setFileValue(3);
  s.getDeletedCountValues().setFileValue(1);
  return s;
}

// One report folder, written the way a run writes it: every entry into
// report.txt, the meta and statistics entries into summary.txt.
struct ReportFolder {
  std::string host;
  // summary stays null until startSummary() is called, and both() then writes to the report alone.
  std::unique_ptr<strx::CBackupReportWriter> report, summary;

  explicit ReportFolder(const std::string& folder) : host(folder) {
    fs::create_directories(host);
    report = std::make_unique<strx::CBackupReportWriter>(windowsPath(host + "/report.txt"), true, false, nullptr);
  }
  // Call this before the first both(): entries written earlier never reach summary.txt.
  void startSummary() {
    summary = std::make_unique<strx::CBackupReportWriter>(windowsPath(host + "/summary.txt"), true, false, nullptr);
  }
  template <class F>
  void both(F f) {
    f(*report);
    if (summary) f(*summary);
  }
  // Flushes and destroys the writers so that the files are complete before a test reads them. It
  // must be the last call, because both() dereferences report, which is null afterwards.
  void close() {
    both([](strx::CBackupReportWriter& w) { w.flush(); });
    report.reset();
    summary.reset();
  }
};

// Three tests share this run, and one compares its page byte for byte, so a change here also
// changes the golden file.
void writeFilePlanWithErrors(const std::string& host) {
  ReportFolder f(host);
  f.startSummary();
  // The meta entry has to come first in the log; a later one doesn't name the plan.
  f.both([](auto& w) { w.logMetaInfo(String(kHostileName), 0); });
  f.report->logState(strx::CBackupStateLogEntry::ACTIVATING_START);
  f.report->logState(strx::CBackupStateLogEntry::STARTED);
  const strx::CBackupPath folder(u"|C|/Users/<i>me</i>");
  // The size of 4096 is what the page shows as "4.0 KB".
  f.report->logFolderItem(strx::CBackupReportFolderItemEntry::Changed, folder,
                          strx::CFolderItem(basq::IFileInfoBase::typeFile, u"a<&>.txt", 4096, at(-100)), nullptr);
  basq::CError denied(u"Access <denied> & \"gone\"", u"basqfs", 5);
  // An item that failed: the error is passed along with the entry type Error, and the folder's
  // size is given as -1.
  f.report->logFolderItem(strx::CBackupReportFolderItemEntry::Error, folder,
                          strx::CFolderItem(basq::IFileInfoBase::typeFolder, u"sub", -1, at(-50)), &denied);
  f.report->logWarning(basq::CError(u"A <warning>", u"sysshot", 3));
  f.report->logState(strx::CBackupStateLogEntry::FINISHED);
  f.both([](auto& w) { w.logBackupStatistics(statistics(strx::backupTypeFileBased, true)); });
  // Written to the summary too, which is how the page made without report.txt can still show the
  // verifier's result.
  f.both([](auto& w) { w.logVerifierResult(strx::CBackupVerifierResultLogEntry::DetectedErrors); });
  f.close();
}

void writeImagePlanWithBadSectors(const std::string& host) {
  ReportFolder f(host);
  f.startSummary();
  f.both([](auto& w) { w.logMetaInfo(String(kHostileName), 0); });
  f.report->logState(strx::CBackupStateLogEntry::STARTED);
  // The ID is deliberately no volume ID, yet the row must still appear under its label and drive.
  // The bad sector counts 0, 3 and 1 are expected as one total, "4 bad sectors".
  f.report->logVolume(u"not a volume id <x>", u"C:\\", u"Sys<tem>", 1 << 30, strx::volumeBackupFull, nullptr,
                      strx::CBadSectorInfo(0, 3, 1), nullptr);
  std::runtime_error failed("volume <failed>");
  // A volume of size 0 that failed, with both bad sectors and an error: the page has to show the
  // two together.
  f.report->logVolume(u"vol2", u"D:\\", u"Data", 0, strx::volumeBackupReverseIncremental, nullptr,
                      strx::CBadSectorInfo(0, 2, 0), &failed);
  f.report->logState(strx::CBackupStateLogEntry::FINISHED);
  f.both([](auto& w) { w.logBackupStatistics(statistics(strx::backupTypeImageBased, false)); });
  f.close();
}

// A run caught in the middle: no meta entry, no summary and no finishing state. The page must fall
// back to the plain title "Backup Report" and say that it is incomplete.
void writeRunGoing(const std::string& host) {
  ReportFolder f(host);
  f.report->logState(strx::CBackupStateLogEntry::ACTIVATING_START);
  f.report->logState(strx::CBackupStateLogEntry::STARTED);
  f.report->logFolderItem(strx::CBackupReportFolderItemEntry::Unchanged, strx::CBackupPath(u"|C|/Data"),
                          strx::CFolderItem(basq::IFileInfoBase::typeFile, u"b.txt", 1, at(-10)), nullptr);
  f.close();
}

class BackupReportPage : public ::testing::Test {
 protected:
  // Pins the time zone so that times in the pages don't depend on the machine; the golden page
  // needs this. tzset() makes the C library take up the changed variable.
  static void SetUpTestSuite() {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  strxtest::TempDir dir;

  // The page is written beside the report folder, not into it. The memory test's child process
  // uses the same naming.
  std::string render(const std::string& folder) {
    const std::string page = folder + ".html";
    CBackupReport(windowsPath(folder)).writeHtmlToFile(windowsPath(page));
    return page;
  }
};

// The page's text nodes and elements as python3's parser reads them.
std::string parsed(const std::string& page) {
  // Prints one line per start tag, such as <b>, and one per text that isn't blank, as a Python
  // repr. Character references are decoded first, so an escaped name comes out as its original
  // characters, inside quotes.
  const std::string script =
      "import html.parser,sys\n"
      "class P(html.parser.HTMLParser):\n"
      "  def handle_starttag(self,t,a): print('<'+t+'>')\n"
      "  def handle_data(self,d):\n"
      "    if d.strip(): print(repr(d.strip()))\n"
      "p=P(convert_charrefs=True); p.feed(open(sys.argv[1],encoding='utf-8').read()); p.close()\n";
  return strxtest::mustRunTool("python3 -c " + strxtest::shellQuote(script) + " " + strxtest::shellQuote(page));
}

TEST_F(BackupReportPage, PagesOfRunsValidateAndShowHostileNamesAsText) {
  struct Case {
    const char* name;
    void (*write)(const std::string&);
    std::vector<std::string> texts;  // in the page's text, in this order
  };
  // The quotes belong to the repr, so "'2'" matches a whole text and not a digit inside another.
  // Python switches to double quotes when a text contains a single one, which is why the bad
  // sector texts have no quote in front.
  const std::vector<Case> cases = {
      {"file", writeFilePlanWithErrors,
       {"'Backup Report: <b>&\"x</b> ( ", "'Backup Report: <b>&\"x</b>'", "'Errors'", "'2'", "'New or Changed'",
        "'Activating...'", "'Backup has started.'", "'|C|/Users/<i>me</i>'", "'a<&>.txt'", "'File'",
        "'4.0 KB'", "'sub'", "'Folder'", "'Error'", "'Backup is finished, but errors occurred.'",
        "'Automatic verification found errors in the backup.'"}},
      {"image", writeImagePlanWithBadSectors,
       {"'Backup Report: <b>&\"x</b>'", "'Total size of disks'", "'Changed amount'", "'100.0 %'",
        "'Backup Element'", "'Element completed'", "'Sys<tem> (C:)'", "'0.0 %'", "'Full'",
        "4 bad sectors were found on the disk 'Sys<tem> (C:)'", "'Error'", "'Data (D:)'", "2 bad sectors",
        "'volume <failed>", "'Backup is finished.'"}},
      {"going", writeRunGoing,
       {"'Backup Report'", "'The report is incomplete because backup has not finished yet.'", "'Event/Name'",
        "'b.txt'", "'Unchanged'"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = dir / c.name;
    c.write(folder);
    const std::string page = render(folder);
    // 0: clean, 1: warnings only (an empty h3), 2: errors.
    const strxtest::ToolResult tidy = strxtest::runTool("tidy -q -e " + strxtest::shellQuote(page) + " 2>&1");
    EXPECT_LT(tidy.exitCode, 2) << tidy.out;
    const std::string text = parsed(page);
    // A start tag is alone on its line, so "<b>" followed by a line break can only be a real
    // element. The same characters within a text are followed by more text or the closing quote.
    EXPECT_EQ(text.find("<b>\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("<i>\n"), std::string::npos) << text;
    // Each search starts where the last match ended, which enforces the order and lets a text such
    // as "'Error'" be found at its proper place.
    size_t at = 0;
    for (const std::string& t : c.texts) {
      const size_t found = text.find(t, at);
      // Must end the test on failure, since the next search position is computed from found.
      ASSERT_NE(found, std::string::npos) << t << " after " << at << " in\n" << text;
      at = found + t.size();
    }
  }
}

// The page of a fixed run, byte for byte: the writer's time stamps come
// from a stopped clock. STRX_UPDATE_GOLDEN=1 writes the file anew.
TEST_F(BackupReportPage, AFixedRunRendersItsGoldenPage) {
  // A relative path, so the tests have to run in the folder that contains "core".
  const std::string golden = "core/tests/data/report-file-plan.html";
  const std::string folder = dir / "fixed";
  // Stopped only while the log is written, as the writer stamps its entries with the current time.
  // The override is taken back at once so that later code doesn't run on it.
  CTime::setClock([] { return at(-30); });
  writeFilePlanWithErrors(folder);
  CTime::setClock(nullptr);
  const std::string page = strxtest::readFile(render(folder));
  // The new file is written before the comparison, so an updating run compares the page with what
  // it has just stored.
  if (const char* update = std::getenv("STRX_UPDATE_GOLDEN"); update && std::string(update) == "1")
    strxtest::writeFile(golden, page);
  ASSERT_TRUE(fs::exists(golden)) << fs::absolute(golden);
  EXPECT_TRUE(page == strxtest::readFile(golden)) << "the page differs from " << golden << ":\n" << page;
}

// Renders the folder named by STRX_RENDER_REPORT_FOLDER: the body of the
// child process whose peak memory the next test measures.
TEST(BackupReportRender, FolderOfTheEnvironment) {
  const char* folder = std::getenv("STRX_RENDER_REPORT_FOLDER");
  // In a normal run the variable isn't set, and the test counts as skipped, not failed.
  if (!folder) GTEST_SKIP() << "only as the child of the memory test";
  CBackupReport(windowsPath(folder)).writeHtmlToFile(windowsPath(std::string(folder) + ".html"));
}

// A run of 200,000 entries (a 20 MB log) renders in about the memory of one
// of 1,000: rows are written as the log is read. The sanitizer's quarantine
// of freed memory is turned off in the child, as it would hold hundreds of
// megabytes of freed rows.
TEST_F(BackupReportPage, ManyEntriesRenderInFlatMemory) {
  // Logs a genuine run with a single item and then multiplies that item's line in the file, which
  // gives a large log in the writer's own format without logging 200,000 entries.
  auto makeRun = [&](const std::string& name, int entries) {
    const std::string folder = dir / name;
    {
      ReportFolder f(folder);
      f.startSummary();
      f.both([](auto& w) { w.logMetaInfo(u"Many", 0); });
      f.report->logState(strx::CBackupStateLogEntry::STARTED);
      f.report->logFolderItem(strx::CBackupReportFolderItemEntry::Changed, strx::CBackupPath(u"|C|/Data"),
                              strx::CFolderItem(basq::IFileInfoBase::typeFile, u"item.txt", 4096, at(-10)),
                              nullptr);
      f.report->logState(strx::CBackupStateLogEntry::FINISHED);
      f.both([](auto& w) { w.logBackupStatistics(statistics(strx::backupTypeFileBased, true)); });
      f.close();
    }
    // The item's line, repeated.
    const std::string log = strxtest::readFile(folder + "/report.txt");
    const size_t at = log.find("item.txt");
    // begin is just past the line break before the item and end just past the one after it, so
    // line includes its own break. In "A\nitem.txt\nB\n", at is 2, begin 2 and end 11.
    const size_t begin = log.rfind('\n', at) + 1, end = log.find('\n', at) + 1;
    const std::string line = log.substr(begin, end - begin);
    std::string many = log.substr(0, begin);
    many.reserve(many.size() + line.size() * size_t(entries) + log.size());
    // The head stops before the original line and the tail starts after it, so the file ends up
    // with exactly "entries" such lines.
    for (int i = 0; i < entries; ++i) many += line;
    many += log.substr(end);
    strxtest::writeFile(folder + "/report.txt", many);
    return folder;
  };
  // Renders in a child process because the peak is a figure for a process's whole life; measured
  // here it would include everything the earlier tests used.
  auto peakKiB = [&](const std::string& folder) {
    // The order of the redirections matters: stderr, where time prints its figures, goes to the
    // captured output first, and only then is stdout dropped.
    const strxtest::ToolResult r = strxtest::runTool(
        "ASAN_OPTIONS=quarantine_size_mb=0 STRX_RENDER_REPORT_FOLDER=" + strxtest::shellQuote(folder) + " /usr/bin/time -v " +
        strxtest::shellQuote(coretest::binaryDir() + "/hingeway_tests") +
        " --gtest_filter=BackupReportRender.FolderOfTheEnvironment 2>&1 >/dev/null");
    EXPECT_EQ(r.exitCode, 0) << r.out;
    const size_t at = r.out.find("Maximum resident set size (kbytes): ");
    // 36 is the length of the label searched for, so the number begins right behind it. Without
    // the label the result is -1.
    return at == std::string::npos ? -1LL : std::stoll(r.out.substr(at + 36));
  };
  const std::string few = makeRun("few", 1000), many = makeRun("many", 200000);
  const long long small = peakKiB(few), large = peakKiB(many);
  ASSERT_GT(small, 0);
  // Counts lines of the page, so it relies on each item's row having its name on a line of its
  // own. It proves that the child rendered every entry and didn't stay small by stopping early.
  const auto rows = [](const std::string& page) {
    std::ifstream in(page);
    size_t n = 0;
    for (std::string l; std::getline(in, l);) n += l.find("item.txt") != std::string::npos;
    return n;
  };
  EXPECT_EQ(rows(many + ".html"), 200000u);
  // The allowed growth of 16 MiB is less than the larger log itself, so holding that whole log in
  // memory would already exceed it.
  EXPECT_LT(large - small, 16 * 1024) << small << " KiB for 1,000 entries, " << large << " KiB for 200,000";
}

TEST_F(BackupReportPage, WithoutReportTxtTheSummaryIsRendered) {
  const std::string folder = dir / "summaryOnly";
  writeFilePlanWithErrors(folder);
  // Leaves only the meta, statistics and verifier entries, which both() also wrote to the summary.
  fs::remove(folder + "/report.txt");
  const std::string text = parsed(render(folder));
  EXPECT_NE(text.find("'Automatic verification found errors in the backup.'"), std::string::npos);
  EXPECT_NE(text.find("'General'"), std::string::npos);
  // States went to report.txt alone, so this text can't come from the summary.
  EXPECT_EQ(text.find("'Backup has started.'"), std::string::npos);
}

TEST(BackupReport, HeaderFromTheSummaryAndListOrder) {
  // This test doesn't use the fixture that sets the time zone, so it does so itself.
  setenv("TZ", "UTC", 1);
  tzset();
  strxtest::TempDir dir;
  const std::string none = dir / "none", late = dir / "late";
  fs::create_directories(none);
  // A folder with no files at all must give the default name and invalid times.
  CBackupReport empty(windowsPath(none));
  EXPECT_EQ(empty.getPlanName().toUTF8(), "Backup Report");
  EXPECT_EQ(empty.getHeader().getTitleWithTimes().toUTF8(), "Backup Report");
  EXPECT_FALSE(empty.getHeader().hasStatistics());
  EXPECT_FALSE(empty.getStartTime().isValid());
  EXPECT_FALSE(empty.getEndTime().isValid());

  // A meta entry that is not first names no plan; no start time: no start text.
  {
    ReportFolder f(late);
    f.startSummary();
    // This state takes the first place in the summary, so the meta entry after it must be ignored
    // while the statistics still count.
    f.summary->logState(strx::CBackupStateLogEntry::STARTED);
    f.summary->logMetaInfo(u"Late", 0);
    f.summary->logBackupStatistics(statistics(strx::backupTypeFileBased, false));
    f.close();
  }
  CBackupReport lateReport(windowsPath(late));
  EXPECT_EQ(lateReport.getPlanName().toUTF8(), "Backup Report");
  EXPECT_TRUE(lateReport.getHeader().hasStatistics());
  EXPECT_TRUE(lateReport.getHeader().getStartTimeText().isEmpty());
  const std::string title = lateReport.getHeader().getTitleWithTimes().toUTF8();
  // With no start time the parentheses hold the end time alone, without a separator.
  EXPECT_EQ(title, "Backup Report ( " + lateReport.getHeader().getEndTimeText().toUTF8() + " )");
  // at(600) is 08:10:00 UTC, so ":00" checks that the text includes the seconds.
  EXPECT_NE(lateReport.getHeader().getEndTimeText().toUTF8().find(":00"), std::string::npos);

  // The report without times sorts before the one with an end time. Both directions are checked
  // because a comparison that is true both ways would be no valid order for sorting.
  EXPECT_TRUE(hgwy::compareBackupReportsNewestFirst(empty, lateReport));
  EXPECT_FALSE(hgwy::compareBackupReportsNewestFirst(lateReport, empty));
}

TEST(BackupReportInterpreter, StatesAndTextsOfEntrySequences) {
  using S = strx::CBackupStateLogEntry;
  // The domain and code of an error decide the state it leads to: here 4, 13 and 6, which stop the
  // run, and 9, which leaves it running. The steps below hold pointers to these objects.
  const basq::CError fatal(u"fatal", u"FATBAK", 1), space(u"full", strx::getBackupErrorCodeDomain(), 1),
      lost(u"lost", u"STORLOST", 1), plain(u"plain", u"basqfs", 7);
  struct Step {
    // One of three kinds of log entry: a state change, an error, or an info text.
    std::variant<S::BackupState, const basq::CError*, const char*> entry;
    int state;  // -1: no event
    int running;
    const char* text;  // prefix; null: any
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // The same entry gives different results depending on what came before. PAUSED alone is 3, after
  // the fatal error 4 and after the temporary one 6; FINISHED is 2, but 5 after an ordinary error.
  // RESUMED and ACTIVATING_START clear what was remembered.
  const std::vector<Case> cases = {
      {"paused after resume", {{S::RESUMED, 7, 1, "Backup was resumed."}, {S::PAUSED, 3, 0, "The backup is paused."}}},
      {"paused after fatal",
       {{&fatal, 4, 0, nullptr}, {S::PAUSED, 4, 0, "A problem occurred during backup!"}}},
      {"fatal cleared by resume", {{&fatal, 4, 0, nullptr}, {S::RESUMED, 7, 1, nullptr}, {S::PAUSED, 3, 0, nullptr}}},
      {"paused by a temporary error",
       {{&lost, 6, 0, "Backup is paused because the following error occurred: "},
        {S::PAUSED, 6, 0, "The backup is paused because a temporary problem occurred."}}},
      {"free space", {{&space, 13, 0, "Backup is paused because there is not enough free space to continue."}}},
      {"finished after temporary errors only",
       {{&lost, 6, 0, nullptr}, {S::FINISHED, 2, 0, "Backup is finished."}}},
      {"finished with errors", {{&plain, 9, 1, nullptr}, {S::FINISHED, 5, 0, "Backup is finished, but errors"}}},
      {"a new run forgets errors",
       {{&plain, 9, 1, nullptr}, {S::ACTIVATING_START, 10, 1, "Activating..."}, {S::FINISHED, 2, 0, nullptr}}},
      {"other states",
       {{S::STARTED, 12, 1, "Backup has started."}, {S::FINALIZED, 8, 1, "Backup has been finalized."},
        {S::VERIFIED, 14, 1, "Backup has been verified."}, {S::ACTIVATING_RESUME, 11, 1, "Activating..."},
        {S::ABORTED, 1, 0, "The backup was aborted."}, {"SOMETHING", -1, 0, nullptr}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new interpreter for each case, as it carries the errors it has seen from step to step.
    CBackupReportStatusInterpreter interpreter(new hgwy::IBackupActivity::CStateEventDisplayTextFactory);
    for (const Step& step : c.steps) {
      basq::P<strx::CStructuredLogEntry> entry;
      if (auto s = std::get_if<S::BackupState>(&step.entry))
        entry = new S(*s, at(1));
      else if (auto e = std::get_if<const basq::CError*>(&step.entry))
        entry = new strx::CStructuredErrorLogEntry(**e, at(1), false);
      else
        entry = new strx::CStructuredInfoLogEntry(String(std::get<const char*>(step.entry)), at(1), false);
      basq::P<CBackupReportStatusInterpreter::ProcessedEntry> r = interpreter.processEntry(*entry);
      // An info entry isn't an event, so the result must be null and the step's other fields
      // aren't looked at.
      if (step.state < 0) {
        EXPECT_FALSE(r);
        continue;
      }
      ASSERT_TRUE(r);
      EXPECT_EQ(r->state, step.state);
      EXPECT_EQ(r->running, step.running);
      // Only the beginning is compared, as some texts go on, for example with the message of the
      // error.
      if (step.text) {
        EXPECT_TRUE(r->text.toUTF8().starts_with(step.text)) << r->text.toUTF8();
      }
    }
  }
}

}  // namespace
