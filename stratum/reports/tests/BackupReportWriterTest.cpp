/*
 * Drives the backup report writer and checks which log lines come out, in what order and in which
 * file. A call such as logFolderItem() turns into one or more entries; a collector keeps them as
 * text, and the tests compare the string of type letters or parse single lines back into entries.
 * The writer remembers the current folder between calls, so F lines depend on what was logged
 * before, and the entries of one call must stay together when threads share a writer. The later
 * tests write real files, to fix which report type puts which entries where and when held lines
 * reach the disk.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "ReportTestSupport.h"
#include "basq/Error.h"
#include "diskform/VMDKSpaceInfo.h"
#include "strx/BackupReportReader.h"
#include "strx/BackupReportWriter.h"
#include "strx/StructuredErrorLogEntry.h"

using basq::CError;
using basq::P;
using basq::PC;
using basq::String;
using namespace strx;
using reportstest::winPath;

namespace {

// Keeps the entries it is given, as lines.
class CLineCollector : public basq::CBase, public virtual IStructuredLogWriter {
 public:
  void logEntry(const CStructuredLogEntry& entry) override {
    // Guards lines while several threads write. types() and the tests read without it, so they
    // must wait until the writing threads have been joined.
    std::lock_guard<std::mutex> lock(m_mutex);
    // Kept as text, so a test that parses a line also checks that the entry survives the way to a
    // string and back.
    lines.push_back(entry.toString());
  }
  void flush() override { ++flushes; }
  // One letter per line in writing order: a folder with two items gives "FTT".
  std::string types() const {
    std::string t;
    for (const auto& l : lines) t += static_cast<char>(CStructuredLogEntry::parseTypeChar(l));
    return t;
  }
  std::vector<String> lines;
  int flushes = 0;

 private:
  std::mutex m_mutex;
};

CFolderItem file(const String& name) { return CFolderItem(basq::IFileInfoBase::typeFile, name, 1, basq::CTime::now()); }

class BackupReportWriterTest : public ::testing::Test {
 protected:
  // Must stay above m_writer: members are initialized in the order of declaration, and the writer
  // is built from this one.
  P<CLineCollector> m_lines = new CLineCollector();
  P<CBackupReportWriter> m_writer = new CBackupReportWriter(m_lines, nullptr);
};

TEST_F(BackupReportWriterTest, FolderEntriesOnlyWhenTheFolderChanges) {
  CBackupPath a(u"C:\\a"), b(u"C:\\b");
  m_writer->logFolderItem(CBackupReportFolderItemEntry::Changed, a, file(u"1"), nullptr);
  // Same folder as in the call before, so this adds just a T.
  m_writer->logFolderItem(CBackupReportFolderItemEntry::Unchanged, a, file(u"2"), nullptr);
  EXPECT_EQ(m_lines->types(), "FTT");
  m_writer->logFolderItem(CBackupReportFolderItemEntry::Changed, b, file(u"3"), nullptr);
  // Coming back to C:\a writes its folder line again, since only the last folder is remembered.
  // The four calls give FT, T, FT and FT, so index 3 is the F of C:\b.
  m_writer->logFolderItem(CBackupReportFolderItemEntry::Changed, a, file(u"4"), nullptr);
  EXPECT_EQ(m_lines->types(), "FTTFTFT");
  EXPECT_TRUE(m_lines->lines[3].endsWith(u",F,C:\\b"));
  // The current folder is still C:\a, so the error gets no F before it.
  m_writer->logFolderError(CBackupPath(u"C:\\a"), std::runtime_error("listing failed"));
  EXPECT_EQ(m_lines->types(), "FTTFTFTE");
}

TEST_F(BackupReportWriterTest, FailedItemWritesFolderErrorAndItem) {
  CError error("Access denied", "filesystem", 5);
  // A failed item makes three lines: its folder, the error as an entry of its own, and the item
  // with the same error attached.
  m_writer->logFolderItem(CBackupReportFolderItemEntry::Error, CBackupPath(u"C:\\a"), file(u"x"), &error);
  ASSERT_EQ(m_lines->types(), "FET");
  CStructuredErrorLogEntry e(m_lines->lines[1], false);
  EXPECT_EQ(e.getSeverity(), "error");
  EXPECT_EQ(e.getError().getMessage(), "Access denied");
  CBackupReportFolderItemEntry t(m_lines->lines[2]);
  ASSERT_TRUE(t.getError());
  EXPECT_EQ(t.getError()->getDomain(), "filesystem");
  EXPECT_TRUE(m_lines->lines[2].endsWith(u",filesystem,5,{\"-msg-\":\"Access denied\"}"));
}

TEST_F(BackupReportWriterTest, ErrorsAndWarnings) {
  // A standard exception has no domain, so it is wrapped in an error whose domain marks it as
  // such. The check asks only that the message contains the exception's text.
  m_writer->logWarning(std::runtime_error("plain exception"));
  m_writer->logWarning(CError("a warning", "sysshot", 3));
  // This exception keeps its own domain instead of the one for wrapped exceptions.
  m_writer->logError(basq::CInvalidArgError("Here::there", "bad"), "error");
  ASSERT_EQ(m_lines->types(), "EEE");
  CStructuredErrorLogEntry wrapped(m_lines->lines[0], false);
  EXPECT_EQ(wrapped.getSeverity(), "warning");
  EXPECT_EQ(wrapped.getError().getDomain(), basq::CStdExceptionError::errorCodeDomain());
  EXPECT_NE(wrapped.getError().getMessage().find(u"plain exception"), String::npos);
  EXPECT_EQ(CStructuredErrorLogEntry(m_lines->lines[1], false).getSeverity(), "warning");
  CStructuredErrorLogEntry derived(m_lines->lines[2], false);
  EXPECT_EQ(derived.getSeverity(), "error");
  EXPECT_EQ(derived.getError().getDomain(), basq::CInvalidArgError::errorCodeDomain());
}

TEST_F(BackupReportWriterTest, VolumesStatisticsStatesAndFlushes) {
  // Without space info the three backup sizes are written as 0.
  m_writer->logVolume(u"vol", u"C:\\", u"System", 1000, volumeBackupFull, nullptr, CBadSectorInfo(0, 1, 0), nullptr);
  diskform::CVMDKSpaceInfo space;
  space.setPayloadSize(800);
  space.setPayloadSizeInFile(600);
  // Header and dead space together make the overhead, 30 + 12 = 42, while the two payload sizes
  // are passed on as they are.
  space.setHeaderSize(30);
  space.setDeadSpaceSize(12);
  std::runtime_error failed("volume failed");
  m_writer->logVolume(u"vol", u"C:\\", u"System", 1000, volumeBackupReverseIncremental, &space, CBadSectorInfo(), &failed);
  EXPECT_EQ(m_lines->flushes, 0);
  m_writer->logState(CBackupStateLogEntry::STARTED);
  m_writer->logMetaInfo(u"Plan", 60);
  m_writer->logBackupStatistics(CBackupStatistics());
  m_writer->logVerifierResult(CBackupVerifierResultLogEntry::Successful);
  m_writer->flush();
  EXPECT_EQ(m_lines->flushes, 1);  // the collector does not flush on its own
  EXPECT_EQ(m_lines->types(), "VVIMNW");

  CBackupReportVolumeEntry none(m_lines->lines[0]);
  EXPECT_EQ(none.getBackupPayloadSourceSize(), 0);
  EXPECT_EQ(none.getBackupPayloadDestSize(), 0);
  EXPECT_EQ(none.getBackupOverheadSize(), 0);
  EXPECT_EQ(none.getBadSectorInfo().getUnknownCount(), 1);
  CBackupReportVolumeEntry sized(m_lines->lines[1]);
  EXPECT_EQ(sized.getBackupPayloadSourceSize(), 800);
  EXPECT_EQ(sized.getBackupPayloadDestSize(), 600);
  EXPECT_EQ(sized.getBackupOverheadSize(), 42);
  ASSERT_TRUE(sized.getError());
  EXPECT_NE(sized.getError()->getMessage().find(u"volume failed"), String::npos);
  EXPECT_TRUE(m_lines->lines[2].endsWith(u",I,STARTED"));
  EXPECT_TRUE(m_lines->lines[5].endsWith(u",W,VERIFICATION SUCCESSFULL"));
}

class COneShotMailer : public basq::CBase, public virtual ILogMailer {
 public:
  basq::P<IOperation> mailLog(netloom::IAsyncNetRequestManager*) override {
    ++calls;
    // An operation that is finished from the start, so waiting with a timeout of 0 succeeds.
    return new CBackupReportWriter::CNoOp();
  }
  int calls = 0;
};

TEST_F(BackupReportWriterTest, MailingGoesToTheMailer) {
  // A writer without a mailer still returns an operation, finished at once and with a null result,
  // rather than a null pointer.
  P<IOperation> op = m_writer->mailLog(nullptr);
  ASSERT_TRUE(op);
  EXPECT_TRUE(op->waitFinished(0));
  EXPECT_FALSE(op->getResult());
  P<COneShotMailer> mailer(new COneShotMailer());
  P<CBackupReportWriter> withMailer(new CBackupReportWriter(m_lines, mailer));
  EXPECT_TRUE(withMailer->mailLog(nullptr)->waitFinished(0));
  EXPECT_EQ(mailer->calls, 1);
  // Mailing does not flush the log writer; a caller that wants pending lines written first has to
  // call flush() itself.
  EXPECT_EQ(m_lines->flushes, 0);
}

// All threads share one writer and so one remembered folder. If another thread's call could slip
// in between the F, E and T of one call, an item would land under a foreign folder.
TEST_F(BackupReportWriterTest, EntriesOfOneCallStayTogetherUnderEightThreads) {
  constexpr int kThreads = 8, kItems = 300;
  std::vector<std::thread> threads;
  // t is captured by value, since the loop goes on changing it while the threads run.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([this, t] {
      CBackupPath folder(u"C:\\thread" + basq::toString(t));
      CError error(u"failed in " + basq::toString(t));
      for (int i = 0; i < kItems; ++i)
        m_writer->logFolderItem(CBackupReportFolderItemEntry::Error, folder, file(basq::toString(i)), &error);
    });
  // From here on no thread adds lines, so the checks can read them without the lock.
  for (auto& t : threads) t.join();

  // Every E and T follows the F of its own thread's folder (or its own T).
  String currentFolder;
  int items = 0;
  for (size_t i = 0; i < m_lines->lines.size(); ++i) {
    const String& line = m_lines->lines[i];
    switch (CStructuredLogEntry::parseTypeChar(line)) {
      case u'F': currentFolder = CBackupReportFolderEntry(line).getFolderPath().getPath(); break;
      case u'E': {
        // "failed in " has ten characters, so "failed in 3" leaves the thread number "3".
        String thread = CStructuredErrorLogEntry(line, false).getError().getMessage().substr(10);
        ASSERT_EQ(currentFolder, u"C:\\thread" + thread) << "line " << i;
        // The T must be the very next line. at() throws if the E is the last line, where [] would
        // read past the end.
        ASSERT_EQ(CStructuredLogEntry::parseTypeChar(m_lines->lines.at(i + 1)), u'T') << "line " << i;
        break;
      }
      case u'T': {
        ++items;
        String thread = CBackupReportFolderItemEntry(line).getError()->getMessage().substr(10);
        ASSERT_EQ(currentFolder, u"C:\\thread" + thread) << "line " << i;
        break;
      }
      default: FAIL() << line.toUTF8();
    }
  }
  // 8 * 300 = 2400 items, so none was lost. The number of F lines depends on how the threads take
  // turns and is not checked.
  EXPECT_EQ(items, kThreads * kItems);
}

TEST(BackupReportWriterFile, OneFileHoldsEveryEntryType) {
  strxtest::TempDir dir;
  P<CBackupReportWriter> writer(new CBackupReportWriter(winPath(dir.file("report.txt")), true, false, nullptr));
  writer->logMetaInfo(u"Plan", 0);
  writer->logState(CBackupStateLogEntry::STARTED);
  writer->logFolderItem(CBackupReportFolderItemEntry::Changed, CBackupPath(u"C:\\a"), file(u"x"), nullptr);
  writer->logWarning(CError("w"));
  writer->logVolume(u"v", u"C:\\", u"l", 1, volumeBackupFull, nullptr, CBadSectorInfo(), nullptr);
  writer->logBackupStatistics(CBackupStatistics());
  writer->logVerifierResult(CBackupVerifierResultLogEntry::Failed);
  // The writer is still open, so its lines must be flushed before the reader opens the file.
  writer->flush();
  P<CBackupReportReader> reader(new CBackupReportReader(winPath(dir.file("report.txt"))));
  std::string types;
  while (reader->nextAvailable()) types += static_cast<char>(reader->get()->getTypeChar());
  // logFolderItem() gives the two letters F and T, the other calls one each.
  EXPECT_EQ(types, "MIFTEVNW");
}

// --- the report files of a plan run by report type ---

struct ReportFiles {
  std::string status, summary, report;
};

std::string typesInFile(const std::string& file) {
  // The dash tells a file that was not created from one that exists but has no entries, which
  // gives an empty string.
  if (!std::filesystem::exists(file)) return "-";
  P<CBackupReportReader> reader(new CBackupReportReader(winPath(file)));
  std::string types;
  while (reader->nextAvailable()) types += static_cast<char>(reader->get()->getTypeChar());
  return types;
}

// Logs the same run for each report type, in the order M, I, F, E, T, V, N, W, I, so differences
// between the files come from the type alone.
ReportFiles writeRun(const strxtest::TempDir& dir, ReportType type) {
  P<IStructuredLogWriter> chain = CBackupReportWriter::createPlanReportLogWriter(
      winPath(dir.file("structlog.txt")), winPath(dir.file("summary.txt")), winPath(dir.file("report.txt")), type, true);
  P<CBackupReportWriter> writer(new CBackupReportWriter(chain, nullptr));
  writer->logMetaInfo(u"Plan", 0);
  writer->logState(CBackupStateLogEntry::STARTED);
  CError denied("denied");
  writer->logFolderItem(CBackupReportFolderItemEntry::Error, CBackupPath(u"C:\\a"), file(u"x"), &denied);
  writer->logVolume(u"v", u"C:\\", u"l", 1, volumeBackupFull, nullptr, CBadSectorInfo(), nullptr);
  writer->logBackupStatistics(CBackupStatistics());
  writer->logVerifierResult(CBackupVerifierResultLogEntry::Successful);
  writer->logState(CBackupStateLogEntry::FINISHED);
  writer->flush();
  return {typesInFile(dir.file("structlog.txt")), typesInFile(dir.file("summary.txt")),
          typesInFile(dir.file("report.txt"))};
}

TEST(BackupReportFiles, WhichFilesHoldWhichEntriesByReportType) {
  struct Case {
    ReportType type;
    ReportFiles files;
  };
  // The status log takes I, E and V whatever the type. The summary takes M, N and W and is missing
  // only for reportTypeNone. The short report leaves out F and T, so the failed item shows there
  // through its E alone.
  const Case cases[] = {
      {reportTypeNone, {"IEVI", "-", "-"}},
      {reportTypeSummary, {"IEVI", "MNW", "-"}},
      {reportTypeShort, {"IEVI", "MNW", "MIEVNWI"}},
      {reportTypeFull, {"IEVI", "MNW", "MIFETVNWI"}},
  };
  for (const auto& c : cases) {
    // A new directory for each case, so files of the case before cannot stand where a dash is
    // expected.
    strxtest::TempDir dir;
    strxtest::writeFile(dir.file("structlog.txt"), "2024-03-07T09:05:00,I,from the last run\n");
    ReportFiles files = writeRun(dir, c.type);
    EXPECT_EQ(files.status, c.files.status) << "report type " << c.type;
    EXPECT_EQ(files.summary, c.files.summary) << "report type " << c.type;
    EXPECT_EQ(files.report, c.files.report) << "report type " << c.type;
  }
}

// A full report holds its folder and item lines until the next entry of
// another type, which follows them in the file; the status log never waits.
TEST(BackupReportFiles, AFullReportHoldsItsItemLinesUntilAnotherEntry) {
  strxtest::TempDir dir;
  // The entries' clock stands still: no line waits long enough to go out.
  basq::CTime::setClock([] { return reportstest::kMorning; });
  // Takes the fixed clock away however the test ends, so that later tests do not inherit it. It is
  // declared before the writer and so destroyed after it: the writer still goes away under the
  // fixed clock.
  struct Restore {
    ~Restore() { basq::CTime::setClock(nullptr); }
  } restore;
  P<CBackupReportWriter> writer(new CBackupReportWriter(
      CBackupReportWriter::createPlanReportLogWriter(winPath(dir.file("structlog.txt")), winPath(dir.file("summary.txt")),
                                                     winPath(dir.file("report.txt")), reportTypeFull, true),
      nullptr));
  writer->logMetaInfo(u"Plan", 0);
  writer->logFolderItem(CBackupReportFolderItemEntry::Changed, CBackupPath(u"C:\\a"), file(u"x"), nullptr);
  writer->logFolderItem(CBackupReportFolderItemEntry::Changed, CBackupPath(u"C:\\b"), file(u"y"), nullptr);
  // F, T, F and T are held at this point, as neither a flush() nor an entry of another type has
  // come.
  EXPECT_EQ(typesInFile(dir.file("report.txt")), "M");
  CError denied("denied");
  // C:\b is still the current folder, so this call gives E and T without an F. The E releases the
  // four held lines and follows them, while the T after it is held again.
  writer->logFolderItem(CBackupReportFolderItemEntry::Error, CBackupPath(u"C:\\b"), file(u"z"), &denied);
  EXPECT_EQ(typesInFile(dir.file("report.txt")), "MFTFTE");
  EXPECT_EQ(typesInFile(dir.file("structlog.txt")), "E");
  writer->logState(CBackupStateLogEntry::FINISHED);
  EXPECT_EQ(typesInFile(dir.file("report.txt")), "MFTFTETI");
  EXPECT_EQ(typesInFile(dir.file("structlog.txt")), "EI");
}

}  // namespace
