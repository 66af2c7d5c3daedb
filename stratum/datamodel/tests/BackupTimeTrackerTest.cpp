/*
 * Checks how CBackupTimeTracker sums backup, preparation and pause time, saves those sums and
 * loads them again. The tests drive it with made-up clock values instead of the real time, so the
 * expected figures are exact. Most scenarios feed events in time order, then compare the result of
 * query() with literal seconds through expectTimes(). The fixture supplies one state file in a
 * temporary directory, which the file tests also write and read as raw bytes, so the stored layout
 * is checked apart from the tracker's own loader.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "StreamHelpers.h"
#include "basq/Log.h"
#include "basq/Path.h"
#include "strx/BackupTimeTracker.h"
#include "strxtest/TempDir.h"

using basq::CTime;
using basq::CTimeSpan;
using strx::CBackupTimeTracker;

namespace {

// Gives a clock value on a fixed made-up day, in microseconds. Only differences matter: at(10, 3)
// minus at(10, 1) is 120 seconds, whatever the base constant is.
CTime at(int hour, int minute, int second = 0) {
  return CTime::fromMicros(((hour * 60LL + minute) * 60 + second) * 1000000LL + 1700000000000000LL);
}
int64_t seconds(CTimeSpan s) { return s.toMicros() / 1000000; }

class BackupTimeTrackerTest : public ::testing::Test {
 protected:
  // The variable belongs to the whole process, and the last argument 1 makes setenv overwrite the
  // value an earlier test left. Without it a later test would keep pointing at the directory of an
  // earlier one.
  void SetUp() override {
    std::filesystem::create_directories(m_dir.path() / "root");
    ::setenv("WINSIM_ROOT", (m_dir.path() / "root").c_str(), 1);
  }
  std::string hostFile() const { return m_dir.file("backupTimeState"); }
  basq::TPathImpl<basq::CWindowsPathTraits> stateFile() const { return basq::fromHostPath(hostFile()); }
  // Writes the head bytes first, then the 64-bit values. The version byte is passed as a vector so
  // that it can be left out: an empty head with no values gives a file of zero bytes.
  void writeRaw(const std::vector<uint8_t>& head, std::vector<int64_t> values) {
    strxtest::MemStream m;
    for (uint8_t b : head) m.out.writeUInt8(b);
    for (int64_t v : values) m.out.writeInt64(v);
    std::ofstream(hostFile(), std::ios::binary)
        .write(reinterpret_cast<const char*>(m.buffer.data()), static_cast<std::streamsize>(m.buffer.size()));
  }
  std::vector<int64_t> readRaw(uint8_t* version) {
    std::ifstream f(hostFile(), std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    strxtest::MemStream m;
    m.buffer.assign(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    basq::CDataInStream& in = m.rewind();
    *version = in.readUInt8();
    std::vector<int64_t> v;
    while (in.getRemaining() >= 8) v.push_back(in.readInt64());
    // Bytes left over here mean the file was cut inside a value or has a tail that is not a whole
    // 64-bit number.
    EXPECT_EQ(in.getRemaining(), 0);
    return v;
  }
  strxtest::TempDir m_dir;
};

// Whole seconds. The elapsed figures are the totals without their pauses: elapsed is backup minus
// pause, and prepareElapsed is prepare minus preparePause.
struct Times {
  int64_t backup, prepare, pause, preparePause, elapsed, prepareElapsed;
};

Times query(CBackupTimeTracker& t, CTime now) {
  CTimeSpan b, p, pa, pp, pe;
  t.getBackupTimes(&b, &p, &pa, &pp, now);
  CTimeSpan e = t.getBackupRunElapsedTime(&pe, now);
  return {seconds(b), seconds(p), seconds(pa), seconds(pp), seconds(e), seconds(pe)};
}

void expectTimes(const Times& got, const Times& want) {
  EXPECT_EQ(got.backup, want.backup);
  EXPECT_EQ(got.prepare, want.prepare);
  EXPECT_EQ(got.pause, want.pause);
  EXPECT_EQ(got.preparePause, want.preparePause);
  EXPECT_EQ(got.elapsed, want.elapsed);
  EXPECT_EQ(got.prepareElapsed, want.prepareElapsed);
}

TEST_F(BackupTimeTrackerTest, ActivePausedAndPreparing) {
  {
    CBackupTimeTracker t(stateFile());
    t.reset();
    t.onActivate(true, at(10, 0));
    expectTimes(query(t, at(10, 0, 30)), {30, 30, 0, 0, 30, 30});
  }
  {
    CBackupTimeTracker t(stateFile());
    t.reset();
    t.onActivate(true, at(10, 0));
    t.onPause(true, at(10, 1));
    // The pause still runs at the time of the query, so it counts up to 10:03: 180 seconds in
    // total, 120 of them paused, 60 of them worked. Preparation has not finished, so its figures
    // follow the backup's.
    expectTimes(query(t, at(10, 3)), {180, 180, 120, 120, 60, 60});
  }
  {
    CBackupTimeTracker t(stateFile());
    t.reset();
    t.onActivate(true, at(10, 0));
    t.onPause(true, at(10, 1));
    t.onPrepareFinished(at(10, 2));
    t.onPrepareFinished(at(10, 3));  // a second call changes nothing
    EXPECT_TRUE(t.isPaused());
    t.onPause(false, at(10, 4));
    // Preparation ends at 10:02 in the middle of the pause from 10:01 to 10:04. The pause is split
    // there: 60 of its 180 seconds belong to preparation, which leaves 120 - 60 = 60 seconds of
    // preparation work.
    expectTimes(query(t, at(10, 5)), {300, 120, 180, 60, 120, 60});
  }
  {
    CBackupTimeTracker t(stateFile());
    t.reset();
    t.onActivate(true, at(10, 0));
    t.onPause(true, at(10, 1));
    t.onPause(true, at(10, 2));
    t.onPause(false, at(10, 3));
    // The repeated pause at 10:02 must not restart the interval. Counted from 10:01 it gives 120
    // seconds; a restart would give 60.
    EXPECT_EQ(query(t, at(10, 3)).pause, 120);
  }
}

TEST_F(BackupTimeTrackerTest, DeactivatingWhilePausedFoldsBoth) {
  CBackupTimeTracker t(stateFile());
  t.reset();
  t.onActivate(true, at(10, 0));
  t.onPrepareFinished(at(10, 1));
  t.onPause(true, at(10, 2));
  t.onActivate(false, at(10, 4));
  EXPECT_FALSE(t.isActive());
  EXPECT_FALSE(t.isPaused());
  EXPECT_FALSE(t.isPrepareFinished());
  // The query comes 56 minutes after the deactivation and still sees the sums of 10:04, since an
  // inactive tracker no longer counts. The open pause is closed by the deactivation: 10:02 to
  // 10:04 is 120 seconds.
  expectTimes(query(t, at(11, 0)), {240, 60, 120, 0, 120, 60});
}

TEST_F(BackupTimeTrackerTest, StoresAndRestoresTheSums) {
  CBackupTimeTracker t(stateFile());
  t.reset();
  t.onActivate(true, at(10, 0));
  t.onPause(true, at(10, 1));
  t.onPrepareFinished(at(10, 2));
  t.onPause(false, at(10, 4));
  t.storeState(at(10, 5));
  uint8_t version = 0;
  std::vector<int64_t> raw = readRaw(&version);
  EXPECT_EQ(version, 3);
  ASSERT_EQ(raw.size(), 4u);
  // The order in the file is backup, prepare, pause, preparePause, in microseconds. The running
  // interval up to 10:05 is included although the tracker is still active.
  EXPECT_EQ(raw[0], 5 * 60000000LL);
  EXPECT_EQ(raw[1], 2 * 60000000LL);
  EXPECT_EQ(raw[2], 3 * 60000000LL);
  EXPECT_EQ(raw[3], 1 * 60000000LL);
  expectTimes(query(t, at(10, 5)), {300, 120, 180, 60, 120, 60});
  // Storing must not make the running interval count twice: two minutes after the store, the total
  // has grown by exactly 120 seconds, from 300 to 420.
  expectTimes(query(t, at(10, 7)), {420, 120, 180, 60, 240, 60});

  CBackupTimeTracker back(stateFile());
  back.loadState();
  // Only the sums are stored, not the running state, so the time between the store and the next
  // activation is not counted.
  EXPECT_FALSE(back.isActive());
  expectTimes(query(back, at(12, 0)), {300, 120, 180, 60, 120, 60});
}

TEST_F(BackupTimeTrackerTest, OlderAndBadStateFiles) {
  // Version 1 holds the backup sum alone and version 2 adds the prepare sum. Figures a version
  // lacks load as zero.
  writeRaw({1}, {7 * 60000000LL});
  CBackupTimeTracker t(stateFile());
  t.loadState();
  expectTimes(query(t, at(1, 0)), {420, 0, 0, 0, 420, 0});

  writeRaw({2}, {7 * 60000000LL, 60000000LL});
  t.loadState();
  expectTimes(query(t, at(1, 0)), {420, 60, 0, 0, 420, 60});

  struct {
    std::vector<uint8_t> head;
    // In order: a version above the known ones, a version below them, version 3 with two of its
    // four values, and an empty file. The tracker still holds 420 and 60 seconds when the first
    // one is loaded, so the zeros show that a failed load drops old sums.
    std::vector<int64_t> values;
  } bad[] = {{{4}, {1, 2, 3, 4}}, {{0}, {1}}, {{3}, {1, 2}}, {{}, {}}};
  for (const auto& b : bad) {
    writeRaw(b.head, b.values);
    basq::P<basq::CLogCapture> log(new basq::CLogCapture());
    t.loadState();
    EXPECT_EQ(log->records().size(), 1u);
    EXPECT_TRUE(log->contains("Error loading backup time state file. Using time=0", basq::LogError));
    expectTimes(query(t, at(1, 0)), {0, 0, 0, 0, 0, 0});
  }
  // With no values behind it, head 4 is still reported as a bad version and not as short data, so
  // the version is judged first.
  writeRaw({4}, {});
  basq::P<basq::CLogCapture> log(new basq::CLogCapture());
  t.loadState();
  EXPECT_TRUE(log->contains("Invalid backup plan controller time data version: 4"));

  std::filesystem::remove(hostFile());
  t.loadState();
  expectTimes(query(t, at(1, 0)), {0, 0, 0, 0, 0, 0});
}

// The sums come from a file that may be damaged: whatever they hold, the
// figures saturate (UBSan stops the suite at a signed overflow).
TEST_F(BackupTimeTrackerTest, DamagedSumsSaturate) {
  writeRaw({3}, {INT64_MAX, INT64_MAX, INT64_MIN, INT64_MIN + 1});
  CBackupTimeTracker t(stateFile());
  t.loadState();
  t.onActivate(true, at(1, 0));
  t.onPause(true, at(1, 10));
  CTimeSpan backup, prepare, pause, preparePause;
  // Twenty minutes are added to a sum already at INT64_MAX, which has to stay there instead of
  // wrapping to a negative time.
  t.getBackupTimes(&backup, &prepare, &pause, &preparePause, at(1, 20));
  EXPECT_EQ(backup.toMicros(), INT64_MAX);
  EXPECT_EQ(prepare.toMicros(), INT64_MAX);
  CTimeSpan prepareElapsed;
  // Here the pause sum is close to INT64_MIN, so subtracting it from INT64_MAX would overflow
  // upwards.
  EXPECT_EQ(t.getBackupRunElapsedTime(&prepareElapsed, at(1, 20)).toMicros(), INT64_MAX);
  // Clock jumps across the whole range.
  t.onPause(false, CTime::fromMicros(INT64_MIN));
  t.onActivate(false, CTime::fromMicros(INT64_MAX - 1));
  t.getBackupTimes(&backup, &prepare, &pause, &preparePause, CTime::fromMicros(INT64_MIN));
  EXPECT_TRUE(backup.isValid());
  EXPECT_NO_THROW(t.storeState(at(2, 0)));
}

TEST_F(BackupTimeTrackerTest, FailedStoreLeavesTrackerUnchanged) {
  CBackupTimeTracker t(basq::fromHostPath(m_dir.file("missing/folder/state")));
  t.reset();
  t.onActivate(true, at(10, 0));
  EXPECT_ANY_THROW(t.storeState(at(10, 5)));
  // Six minutes since 10:00, so the failed store at 10:05 neither lost the running interval nor
  // added it twice.
  EXPECT_EQ(query(t, at(10, 6)).backup, 360);
}

// A writer killed at any moment leaves a state file that reads back as one
// of the states it stored.
TEST_F(BackupTimeTrackerTest, KilledWriterLeavesPreviousStateReadable) {
  {
    // Puts a complete one-minute state in place before the first writer starts.
    CBackupTimeTracker first(stateFile());
    first.reset();
    first.onActivate(true, at(10, 0));
    first.storeState(at(10, 1));
  }
  for (int round = 0; round < 5; ++round) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ready[0]);
      try {
        CBackupTimeTracker t(stateFile());
        t.reset();
        t.onActivate(true, at(10, 0));
        for (int64_t i = 1;; ++i) {
          t.storeState(at(10, 0) + CTimeSpan::fromMinutes(i));
          // Twenty stores are done before the parent is told to go on, so the kill falls into a
          // running series of stores. The negation uses the result of write, which a cast to void
          // alone does not do for some compilers.
          if (i == 20) (void)!write(ready[1], "r", 1);
        }
      } catch (...) {
      }
      // _exit ends the child without running the parent's test code or exit handlers a second
      // time. Reaching it means a store threw, which the WIFSIGNALED check then reports.
      _exit(1);
    }
    // The parent must close its copy of the write end. If the child dies early, read then returns
    // 0 and the assertion fails, instead of blocking forever.
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    // Waits 0, 700, up to 2800 microseconds, so the kill hits different points of a store.
    usleep(static_cast<useconds_t>(round * 700));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    close(ready[0]);
    EXPECT_TRUE(WIFSIGNALED(status));

    uint8_t version = 0;
    std::vector<int64_t> raw = readRaw(&version);
    EXPECT_EQ(version, 3);
    ASSERT_EQ(raw.size(), 4u);
    // Each store adds the minute since the last one to backup and prepare.
    EXPECT_EQ(raw[0] % 60000000LL, 0);
    // Preparation never finishes in the writer, so both sums grow alike; a mix of two states could
    // show up as a difference.
    EXPECT_EQ(raw[0], raw[1]);
    basq::P<basq::CLogCapture> log(new basq::CLogCapture());
    CBackupTimeTracker back(stateFile());
    back.loadState();
    EXPECT_TRUE(log->records().empty());
    // The loaded tracker is inactive, so the early query time has no influence.
    EXPECT_GE(query(back, at(0, 0)).backup, 60);
  }
}

}  // namespace
