/*
 * Damages small backup logs in chosen ways, runs the log fixer over them and checks what is left
 * on disk. The fixture holds one temporary log per test: write() replaces it, sh() tears or pads
 * it with shell tools, and fix() runs a new fixer and returns whether that one changed anything. A
 * log with a valid last entry must stay as it is. An incomplete last line is cut if its start can
 * be found, and a log that then has no valid end gets a PAUSED line.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ReportTestSupport.h"
#include "basq/Log.h"
#include "strx/BackupReportLogFixer.h"
#include "strx/BackupReportReader.h"
#include "strx/BackupStateLogEntry.h"

using basq::P;
using basq::String;
using namespace strx;
using strxtest::runTool;
using strxtest::shellQuote;

namespace {

const std::string kStarted = "2024-03-07T09:05:00,I,STARTED\n";
const std::string kItem = "2024-03-07T09:05:01,T,C,K,FI,\"file.txt\",12,2024-03-07T09:05:01\n";
const std::string kFinished = "2024-03-07T09:05:02,I,FINISHED\n";

class BackupReportLogFixerTest : public ::testing::Test {
 protected:
  std::string log() const { return m_dir.file("structlog.txt"); }
  // A failed ASSERT leaves this helper but not the calling test, which goes on.
  void sh(const std::string& command) { ASSERT_EQ(runTool(command).exitCode, 0) << command; }
  void write(const std::string& text) { strxtest::writeFile(log(), text); }
  std::string content() const { return strxtest::readFile(log()); }
  bool fix() {
    P<CBackupReportLogFixer> fixer(new CBackupReportLogFixer(reportstest::winPath(log())));
    fixer->fixLog();
    return fixer->hasFixedAnything();
  }
  // The log must now read whole and end with PAUSED.
  void expectEndsPaused(size_t entries) {
    P<CBackupReportReader> reader(new CBackupReportReader(reportstest::winPath(log())));
    size_t n = 0;
    P<const CStructuredLogEntry> last;
    while (reader->nextAvailable()) {
      ++n;
      last = reader->get();
    }
    // The count catches a torn line left behind or a second PAUSED entry, which a look at the last
    // entry alone would miss.
    EXPECT_EQ(n, entries);
    auto state = basq::dynamicCast<const CBackupStateLogEntry>(last);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->getBackupState(), CBackupStateLogEntry::PAUSED);
    EXPECT_TRUE(content().ends_with(",I,PAUSED\n"));
  }
  strxtest::TempDir m_dir;
};

TEST_F(BackupReportLogFixerTest, ValidEndingsAreLeftAlone) {
  // Error entries are valid ends if they are fatal, by domain FATBAK or by the fatalBackupError
  // property, or if they pause the backup, as STORLOST 1 and retry 1 do.
  const std::string endings[] = {
      "2024-03-07T09:05:02,I,PAUSED\n",
      kFinished,
      "2024-03-07T09:05:02,I,ABORTED\n",
      "2024-03-07T09:05:02,E,FATBAK,1,{\"-msg-\":\"fatal\"}\n",
      "2024-03-07T09:05:02,E,io,1,{\"-msg-\":\"x\",\"fatalBackupError\":\"true\"}\n",
      "2024-03-07T09:05:02,E,STORLOST,1,{\"-msg-\":\"lost\",\"severity\":\"error\"}\n",
      "2024-03-07T09:05:02,E,retry,1,{\"-msg-\":\"later\"}\n",
  };
  for (const auto& ending : endings) {
    write(kStarted + kItem + ending);
    EXPECT_FALSE(fix()) << ending;
    EXPECT_EQ(content(), kStarted + kItem + ending);
  }
  write("");
  EXPECT_FALSE(fix());
  EXPECT_EQ(content(), "");
  // A missing log is no error, and the fixer must not create one.
  std::filesystem::remove(log());
  EXPECT_FALSE(fix());
  EXPECT_FALSE(std::filesystem::exists(log()));
}

// A whole last line is kept even if it cannot be read; PAUSED goes after it.
TEST_F(BackupReportLogFixerTest, CompleteLogWithoutValidEndGetsPaused) {
  for (const std::string& ending : {kStarted, kItem, std::string("2024-03-07T09:05:02,I,RESUMED\n"),
                                    std::string("2024-03-07T09:05:02,E,io,1,{\"-msg-\":\"plain\"}\n"),
                                    std::string("2024-03-07T09:05:02,Q,unknown type\n"),
                                    std::string("not a log line\n")}) {
    write(kStarted + ending);
    basq::P<basq::CLogCapture> logged(new basq::CLogCapture());
    EXPECT_TRUE(fix()) << ending;
    EXPECT_TRUE(content().starts_with(kStarted + ending));
    EXPECT_TRUE(content().ends_with(",I,PAUSED\n"));
    EXPECT_TRUE(logged->contains("' does not end in a valid entry. Adding 'PAUSED' entry.", basq::LogError));
  }
  // Content of the last round: STARTED, the unreadable line and PAUSED.
  EXPECT_EQ(reportstest::splitLines(content()).size(), 3u);
}

TEST_F(BackupReportLogFixerTest, TornLineIsCutAndPaused) {
  write(kStarted + kItem + kItem);
  // An item line has 63 bytes with its line feed, so 43 remain of the second one, up to the comma
  // after 12.
  sh("truncate -s -20 " + shellQuote(log()));
  basq::P<basq::CLogCapture> logged(new basq::CLogCapture());
  EXPECT_TRUE(fix());
  EXPECT_TRUE(logged->contains("' does not end in a linebreak. Removing incomplete line.", basq::LogError));
  EXPECT_TRUE(content().starts_with(kStarted + kItem + "20"));
  expectEndsPaused(3);
}

TEST_F(BackupReportLogFixerTest, FinishedThenATornLineStaysFinished) {
  write(kStarted + kFinished + kStarted);
  // Leaves 25 of 30 bytes, ending in "I,STA". Once they are cut, FINISHED is the last entry again
  // and no PAUSED follows.
  sh("truncate -s -5 " + shellQuote(log()));
  EXPECT_TRUE(fix());
  EXPECT_EQ(content(), kStarted + kFinished);
}

TEST_F(BackupReportLogFixerTest, ZeroTailIsCut) {
  write(kStarted + kItem);
  sh("dd if=/dev/zero bs=1 count=300 oflag=append conv=notrunc status=none of=" + shellQuote(log()));
  EXPECT_TRUE(fix());
  EXPECT_TRUE(content().starts_with(kStarted + kItem + "20"));
  expectEndsPaused(3);
  // A zero tail after a valid end leaves that end.
  write(kStarted + kFinished);
  sh("dd if=/dev/zero bs=4096 count=8 oflag=append conv=notrunc status=none of=" + shellQuote(log()));
  EXPECT_TRUE(fix());
  EXPECT_EQ(content(), kStarted + kFinished);
}

TEST_F(BackupReportLogFixerTest, OneLineWithoutLineFeed) {
  // With no earlier line feed the cut goes back to the start of the file.
  write("2024-03-07T09:05:00,I,STAR");
  EXPECT_TRUE(fix());
  expectEndsPaused(1);
  EXPECT_EQ(reportstest::splitLines(content()).size(), 1u);
}

TEST_F(BackupReportLogFixerTest, LastLineLongerThanTheTailWindows) {
  // The entry is whole but names no known state, so it is no valid end.
  const std::string longLine = "2024-03-07T09:05:01,I," + std::string(2 * 1024 * 1024, 'x');
  write(kStarted + longLine + "\n");
  EXPECT_TRUE(fix());
  EXPECT_EQ(content().substr(0, kStarted.size() + longLine.size() + 1), kStarted + longLine + "\n");
  expectEndsPaused(3);

  // Without its line feed the line is still kept: its start lies beyond what the fixer searches,
  // so the line is closed instead of cut.
  write(kStarted + longLine);
  basq::P<basq::CLogCapture> logged(new basq::CLogCapture());
  EXPECT_TRUE(fix());
  EXPECT_TRUE(logged->contains("No last line found in tail of structured backup log '", basq::LogError));
  EXPECT_TRUE(logged->contains("Simply adding line break.", basq::LogError));
  EXPECT_EQ(content().substr(0, kStarted.size() + longLine.size() + 1), kStarted + longLine + "\n");
  expectEndsPaused(3);
}

int64_t bytesReadByThisProcess() {
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return -1;
}

TEST_F(BackupReportLogFixerTest, ReadsOnlyTheTailOfAHugeSparseLog) {
  write(kStarted);
  sh("truncate -s 2G " + shellQuote(log()));
  // Reading the counter counts too.
  int64_t first = bytesReadByThisProcess();
  int64_t before = bytesReadByThisProcess();
  ASSERT_GE(first, 0);
  EXPECT_TRUE(fix());
  // The first two readings differ by the cost of one reading. It is taken off because the reading
  // into "before" falls into the measured span as well.
  int64_t read = bytesReadByThisProcess() - before - (before - first);
  EXPECT_LE(read, 1024 * 1024);
  EXPECT_GT(read, 1000 * 1024);
  // The PAUSED line has 19 bytes of time, 3 of ",I,", 6 of "PAUSED" and a line feed, 29 in all.
  EXPECT_EQ(std::filesystem::file_size(log()), (2ull << 30) + 1 + 29);  // a line feed and PAUSED
}

}  // namespace
