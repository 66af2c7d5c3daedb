// The plan status checker against files other tools write: "lastStartTime"
// by python3, state databases by sqlite3 (one of them held locked by a
// sqlite3 of its own), and a real status endpoint.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "basq/Error.h"
#include "basq/IPC.h"
#include "basq/Log.h"
#include "basq/Thread.h"
#include "strx/BackupPlanStatusChecker.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"
#include "strxtest/WaitFor.h"

namespace strx {
namespace {

using basq::P;
using basq::String;
using Checker = CBackupPlanStatusChecker;
using Trigger = IBackupPlanController::BackupStartTrigger;
namespace fs = std::filesystem;

// Fixture that gives each test a fresh control folder, which both the checker and the outside
// tools use. SetUp must create it first, because neither python's open nor sqlite3 makes missing
// parent folders.
class BackupPlanStatusCheckerTest : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, so TearDown has to unset it again; otherwise the
  // next test would inherit this test's folder.
  void SetUp() override {
    ::setenv("WINSIM_ROOT", (m_dir / "root").c_str(), 1);
    fs::create_directories(control());
  }
  void TearDown() override { ::unsetenv("WINSIM_ROOT"); }

  fs::path control() const { return m_dir.path() / "control"; }
  // Each call builds a new checker that has loaded nothing yet. Tests keep one to see what it
  // remembers and make a second to see what the files alone say.
  P<Checker> checker() {
    return basq::makeP<Checker>(u"plan-1", basq::fromHostPath(control().string()), backupFormatStandard);
  }
  // python3 writes "lastStartTime": version, time, and (when given) the
  // trigger.
  void writeLastStart(int version, int64_t micros, int trigger = -1) {
    // The "<" makes struct.pack write little-endian without padding, so the file has 1 + 8 = 9
    // bytes without a trigger and 1 + 8 + 2 = 11 with one. A negative trigger selects the short
    // form.
    const std::string fields = trigger < 0 ? "'<Bq', " + std::to_string(version) + ", " + std::to_string(micros)
                                           : "'<BqH', " + std::to_string(version) + ", " + std::to_string(micros) +
                                                 ", " + std::to_string(trigger);
    const std::string script = "import struct,sys; open(sys.argv[1],'wb').write(struct.pack(" + fields + "))";
    ASSERT_EQ(strxtest::runTool("python3 -c " + strxtest::shellQuote(script) + " " +
                                strxtest::shellQuote((control() / "lastStartTime").string()))
                  .exitCode,
              0);
  }
  // sqlite3 creates stateDB when it is absent, so the first CREATE TABLE in a test also brings the
  // database file into being.
  void sqlite(const std::string& sql) {
    ASSERT_EQ(strxtest::runTool("sqlite3 " + strxtest::shellQuote((control() / "stateDB").string()) + " " +
                                strxtest::shellQuote(sql))
                  .exitCode,
              0);
  }

  strxtest::TempDir m_dir;
};

TEST_F(BackupPlanStatusCheckerTest, LastStartTimeFilesOfEveryVersion) {
  P<Checker> c = checker();
  EXPECT_FALSE(c->getLastStartTime().isValid());
  EXPECT_EQ(c->getLastBackupStartType(), IBackupPlanController::triggerNone);

  writeLastStart(2, 1700000000123456, 5);
  EXPECT_EQ(c->getLastStartTime().toMicros(), 1700000000123456);
  EXPECT_EQ(c->getLastBackupStartType(), IBackupPlanController::triggerDriveConnect);

  // Version 1 holds no trigger: the time is taken, the trigger stays.
  basq::CThread::sleep(20);
  // The pause puts time between two writes of the same file, so that their modification times can
  // differ. The file also shrinks here from 11 to 9 bytes.
  writeLastStart(1, 1700000999000000);
  EXPECT_EQ(c->getLastStartTime().toMicros(), 1700000999000000);
  EXPECT_EQ(c->getLastBackupStartType(), IBackupPlanController::triggerDriveConnect);

  // Version 3 and a cut-off file are logged; the values stay.
  for (int variant = 0; variant < 2; ++variant) {
    basq::CThread::sleep(20);
    // Variant 0 is a complete 11-byte file with an unknown version. Variant 1 has the known
    // version 2 but ends after two of the eight time bytes.
    if (variant == 0)
      writeLastStart(3, 42, 1);
    else
      strxtest::writeFile((control() / "lastStartTime").string(), std::string("\x02\x01\x02", 3));
    basq::CLogCapture log;
    // A new checker has no earlier value to fall back on, so its time is invalid, while c, asked
    // next, keeps what it read from the version 1 file.
    EXPECT_FALSE(checker()->getLastStartTime().isValid());
    EXPECT_EQ(c->getLastStartTime().toMicros(), 1700000999000000);
    EXPECT_EQ(c->getLastBackupStartType(), IBackupPlanController::triggerDriveConnect);
    EXPECT_TRUE(log.contains(u"Error loading 'last start time' file for backup plan.", basq::LogError));
  }

  // Written here, read by python, not read again until someone else writes.
  c->setLastStartTime(basq::CTime::fromMicros(1800000000000001), IBackupPlanController::triggerSchedule);
  const strxtest::ToolResult read = strxtest::runTool(
      "python3 -c " +
      strxtest::shellQuote("import struct,sys; d=open(sys.argv[1],'rb').read(); print(len(d), *struct.unpack('<BqH', d))") +
      " " + strxtest::shellQuote((control() / "lastStartTime").string()));
  // The tool prints 11 bytes in all, version 2, the time in microseconds, and 2 for
  // triggerSchedule.
  EXPECT_EQ(read.out, "11 2 1800000000000001 2\n");
  basq::CLogCapture quiet;
  EXPECT_EQ(c->getLastBackupStartType(), IBackupPlanController::triggerSchedule);
  EXPECT_TRUE(quiet.records().empty());
  basq::CThread::sleep(20);
  writeLastStart(2, 5, 3);
  EXPECT_EQ(c->getLastStartTime().toMicros(), 5);
  EXPECT_EQ(c->getLastBackupStartType(), IBackupPlanController::triggerFolderChange);
  // The new checker is asked for the trigger without being asked for the time first, so this
  // getter has to load the file by itself.
  EXPECT_EQ(P<Checker>(checker())->getLastBackupStartType(), IBackupPlanController::triggerFolderChange);
}

TEST_F(BackupPlanStatusCheckerTest, InProgressByTheStateDatabaseAndTheLegacyStateFile) {
  P<Checker> c = checker();
  EXPECT_EQ(c->getStatus(), IBackupPlanStatusChecker::NotInProgress);
  // The stream is a temporary that is destroyed at the end of the statement, so the text is on
  // disk before the status is asked for.
  std::ofstream(control() / "backupState") << "legacy run";
  EXPECT_EQ(c->getStatus(), IBackupPlanStatusChecker::InProgressNotWorking);

  // With a state database, it alone decides.
  sqlite("CREATE TABLE blobs(name TEXT PRIMARY KEY, data BLOB); INSERT INTO blobs VALUES('other', x'00');");
  // The legacy file still exists, but the database has no 'backuperState' row, and that decides.
  EXPECT_EQ(c->getStatus(), IBackupPlanStatusChecker::NotInProgress);
  sqlite("INSERT INTO blobs VALUES('backuperState', x'0102');");
  EXPECT_EQ(c->getStatus(), IBackupPlanStatusChecker::InProgressNotWorking);

  // Held by another process: busy, so in progress.
  const std::string marker = (m_dir / "locked");
  FILE* holder = ::popen(("sqlite3 " + strxtest::shellQuote((control() / "stateDB").string()) + " > /dev/null").c_str(), "w");
  ASSERT_NE(holder, nullptr);
  // The row is deleted and committed before the exclusive transaction begins, so the answer "in
  // progress" below can come only from the lock and not from stored state.
  std::fputs("DELETE FROM blobs WHERE name='backuperState';\nBEGIN EXCLUSIVE;\nSELECT * FROM blobs;\n", holder);
  // The shell reads its input in order, so the marker appears only after BEGIN EXCLUSIVE has run.
  std::fputs((".shell touch " + strxtest::shellQuote(marker) + "\n").c_str(), holder);
  // Without the flush the commands would stay in this process's buffer and the marker would not
  // appear.
  std::fflush(holder);
  ASSERT_TRUE(strxtest::waitFor(
      "the lock holder's marker " + marker, [&] { return fs::exists(marker); },
      [] { return std::string("no marker"); }));
  {
    basq::CLogCapture log;
    EXPECT_TRUE(c->isBackupInProgress()) << "a locked database may hold a run";
    EXPECT_FALSE(log.contains(u"Cannot tell")) << "busy is no failure";
  }
  // The pclose after this waits for sqlite3 to exit, so the lock is gone before the database file
  // is overwritten.
  std::fputs("ROLLBACK;\n.quit\n", holder);
  ::pclose(holder);

  // A damaged database and one without the blob table hold no run.
  strxtest::writeFile((control() / "stateDB").string(), std::string(4096, 'x'));
  // The legacy backupState file is still in the folder, so a database that cannot be read does not
  // bring it back into play.
  EXPECT_FALSE(c->isBackupInProgress());
  fs::remove(control() / "stateDB");
  sqlite("CREATE TABLE other(x);");
  EXPECT_FALSE(c->isBackupInProgress());

  EXPECT_THROW(Checker(u"p", basq::fromHostPath(control().string()), backupFormatFileCopy), basq::CError);
  try {
    Checker(u"p", basq::fromHostPath(control().string()), backupFormatImage);
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(), String(u"Internal error: invalid backup format encountered in CBackupPlanStatusChecker: 3"));
  }
}

TEST_F(BackupPlanStatusCheckerTest, AStatusServerMeansWorking) {
  P<Checker> c = checker();
  EXPECT_FALSE(c->isBackupWorking());
  EXPECT_EQ(c->getStatusIPCAddress().getName(), String(u"backup_status_plan-1"));
  EXPECT_EQ(c->getStructuredLogFilePath(), (basq::fromHostPath(control().string()) << "structlog.txt").toString());
  // The server listens on the very address the checker reports. The control folder holds no state
  // here, so Working comes from the server alone, and after stop() nothing is left but
  // NotInProgress.
  P<basq::CIPCServer> server(new basq::CIPCServer(c->getStatusIPCAddress(), nullptr));
  EXPECT_TRUE(c->isBackupWorking());
  EXPECT_EQ(c->getStatus(), IBackupPlanStatusChecker::Working);
  server->stop();
  EXPECT_EQ(c->getStatus(), IBackupPlanStatusChecker::NotInProgress);
}

}  // namespace
}  // namespace strx
