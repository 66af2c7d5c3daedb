/*
 * Drives a restore thread and its status client inside one test process and checks what reaches
 * the client and the log: progress, error counts, thrown errors, aborts and a lost connection. A
 * test scripts the restorer first, then start() runs the thread over a chest in a temporary
 * folder, and a client made from the thread's control server address is polled until the end. The
 * scripted restorer is shared between the test and the restore thread, so its step count is
 * atomic. Some tests replace the process-wide clock and must put it back. Two tests go without
 * that pairing: one asks the file-based thread directly for its restorer, the other lets a client
 * meet a server that hangs up.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>

#include "basq/IPC.h"
#include "basq/LocalFileSystem.h"
#include "basq/Log.h"
#include "basq/Thread.h"
#include "basq/Time.h"
#include "strx/AppConfig.h"
#include "strx/FileBasedRestoreThread.h"
#include "strx/FileCopyRestorer.h"
#include "strx/FileSystemBackupChest.h"
#include "strx/FileSystemBackupLocation.h"
#include "strx/RestoreClient.h"
#include "strx/RestoreThread.h"
#include "strx/ServiceMessages.h"
#include "strxtest/TempDir.h"
#include "strxtest/WaitFor.h"

namespace {

using basq::P;
using basq::String;
using namespace strx;

// Finishes after `steps` work calls; progress moves by `progressStep` per
// call; may throw at one step or wait for a gate at each.
class CScriptedRestorer : public basq::CBase, public virtual IRestorer {
 public:
  // With 0 the restorer counts as finished before any work() call, since 0 >= 0.
  int64_t steps = 1;
  // Compared with the steps already done: 10 lets ten calls pass and the eleventh throws. The
  // default -1 matches no count. The throw leaves the count as it was, so another call would throw
  // again.
  int64_t throwAt = -1;
  double progressStep = 0;
  int64_t errors = 0;
  std::function<void(int64_t)> onStep;
  std::atomic<int64_t> done{0};

  void work() override {
    const int64_t n = done.load();
    if (n == throwAt) throw basq::CError("Restorer broke", "test", 77);
    if (onStep) onStep(n);
    // Counted after onStep returns, so a step still sleeping there is not yet seen as done.
    done = n + 1;
  }
  bool isFinished() override { return done.load() >= steps; }
  double getProgress() override { return progressStep * static_cast<double>(done.load()); }
  void getStateInfo(StateInfo& info) override {
    info.currItem = u"C:\\item";
    info.totalRestoredBytes = done.load();
  }
  int64_t getErrorCount() const override { return errors; }
};

// Swaps in the scripted restorer through createRestorer(); the control server, the messages and
// the error handling stay those of CRestoreThreadBase.
class CTestRestoreThread : public CRestoreThreadBase {
 public:
  CTestRestoreThread(IBackupChest* chest, const WindowsPath& control, CScriptedRestorer* restorer)
      : CRestoreThreadBase(chest, control, String()), m_restorer(restorer) {}
  CRestoreLogWriter* log = nullptr;

 protected:
  P<IRestorer> createRestorer(CRestoreLogWriter* writer) override {
    log = writer;
    return m_restorer;
  }

 private:
  P<CScriptedRestorer> m_restorer;
};

class RestoreThread : public ::testing::Test {
 protected:
  strxtest::TempDir dir;
  // Exists before start() so that a test can set its script first. The script's fields are plain,
  // so they must not change once the thread runs; only the step count may be read then.
  P<CScriptedRestorer> restorer = new CScriptedRestorer();
  P<CTestRestoreThread> thread;
  basq::CLogCapture log;

  void SetUp() override {
    std::filesystem::create_directories(dir / "chest/chest");
    std::filesystem::create_directories(dir / "control");
  }
  void TearDown() override {
    // The thread must end before the fixture's log capture and folder go. It is null where a test
    // never called start(), and some tests have joined it already, so join() has to bear a second
    // call.
    if (thread) thread->join();
  }

  void start() {
    CFileSystemBackupLocation location(String("chest"), CVolumeBasedURI(),
                                       basq::CURI(basq::fromHostPath(dir / "chest"), false));
    P<IBackupChest> chest = new CFileSystemBackupChest(new basq::CFileSystem(), location, CNativePath(),
                                                       static_cast<BackupFormat>(-1), false, false);
    thread = new CTestRestoreThread(chest.get(), basq::fromHostPath(dir / "control"), restorer.get());
    thread->start();
  }
  // Polls until the restore ended; the error of the client, if any, leaves.
  void runClient(CRestoreClient& client, const std::function<void(CRestoreClient&)>& each = nullptr) {
    // The bound turns a restore that never ends into a failure at the assertion below instead of a
    // hang. That assertion leaves this helper, not the calling test.
    for (int i = 0; i < 2000 && !client.isFinished(); ++i) {
      client.work();
      if (each) each(client);
    }
    ASSERT_TRUE(client.isFinished());
  }
};

TEST_F(RestoreThread, AddressesAreRestoreAndTheSuffixOrAGeneratedOne) {
  EXPECT_EQ(CRestoreThreadBase::makeControlServerAddress(u"abc"), u"restore_abc");
  const std::string generated = CRestoreThreadBase::makeControlServerAddress(String()).toUTF8();
  EXPECT_TRUE(std::regex_match(generated, std::regex("restore_[1-9][0-9]*_[1-9][0-9]*"))) << generated;
  // The same microsecond still gives two names.
  basq::CTime::setClock([] { return basq::CTime::fromMicros(1234); });
  const String a = CRestoreThreadBase::generateControlServerNameSuffix();
  const String b = CRestoreThreadBase::generateControlServerNameSuffix();
  basq::CTime::setClock(nullptr);
  EXPECT_NE(a, b);
  // The clock's microseconds are the second number of the suffix, so with the clock held at 1234
  // the first number must tell the two names apart.
  EXPECT_TRUE(a.toUTF8().find("_1234") != std::string::npos) << a.toUTF8();
}

TEST_F(RestoreThread, ARestoreDoneBeforeItsFirstStepEndsWithoutStatus) {
  restorer->steps = 0;
  restorer->errors = 3;
  start();
  CRestoreClient client(thread->getControlServerAddress());
  runClient(client);
  EXPECT_FALSE(client.getAborted());
  EXPECT_EQ(client.getErrorCount(), 3);
  // No status arrived, so the client still gives its starting value of -1.
  EXPECT_EQ(client.getProgress(), -1.0);
  thread->join();
  EXPECT_TRUE(log.contains(u"Restore finished."));
  EXPECT_TRUE(log.contains(u"Restore status client has connected. Beginning restore..."));
  EXPECT_TRUE(std::filesystem::exists(dir / "control/restoreLog.txt"));
  // The connection closed after the end is no error.
  client.work();
}

TEST_F(RestoreThread, StatusesCarryProgressAndStateAndTheEndCountsErrors) {
  restorer->steps = 400;
  restorer->progressStep = 1.0 / 400;
  restorer->errors = (int64_t(1) << 32) + 5;  // cut to 32 bits
  // Slow enough that more than one status step comes 500 ms apart.
  restorer->onStep = [](int64_t) { basq::CThread::sleep(5); };
  start();
  CRestoreClient client(thread->getControlServerAddress());
  double seen = -1;
  int changes = 0;
  runClient(client, [&](CRestoreClient& c) {
    // Starting at -1, the client's value before any status, keeps polls without news from counting
    // as changes. Equal values are skipped, so the check inside fails only if progress falls.
    if (c.getProgress() != seen) {
      EXPECT_GT(c.getProgress(), seen);
      seen = c.getProgress();
      ++changes;
      EXPECT_EQ(c.getStateInfo().currItem, u"C:\\item");
    }
  });
  EXPECT_GE(changes, 1);
  EXPECT_FALSE(client.getAborted());
  // 2^32 + 5 keeps 5 in its low 32 bits.
  EXPECT_EQ(client.getErrorCount(), 5);
}

TEST_F(RestoreThread, AnAbortEndsTheRestoreAsAbortedWithoutAnOKAnswer) {
  // 2^40 steps of at least 1 ms would take over thirty years, so the abort alone can end this
  // restore.
  restorer->steps = int64_t(1) << 40;
  restorer->errors = 2;
  restorer->onStep = [](int64_t) { basq::CThread::sleep(1); };
  start();
  CRestoreClient client(thread->getControlServerAddress());
  // Other messages are only warned about.
  {
    P<basq::IOutStream> out = client.getConnection()->getOutStream();
    basq::CDataOutStream data(*out);
    CBackupMessage::writeMessage(data, CBackupMessage_GetBackupPlanStatusResponse(true));
    out->flush();
  }
  // Steps being done show that the restore is under way, so the abort meets a running restorer and
  // not one still waiting for its client.
  ASSERT_TRUE(strxtest::waitFor(
      "100 steps of the restore (steps)", [&] { return restorer->done.load(); }, [](int64_t n) { return n >= 100; }));
  client.abort();
  runClient(client);
  EXPECT_TRUE(client.getAborted());
  EXPECT_EQ(client.getErrorCount(), 2);
  thread->join();
  EXPECT_TRUE(log.contains(u"Backup daemon received unknown message during restore (type: 22)"));
  EXPECT_TRUE(log.contains(u"Received abort request"));
  EXPECT_FALSE(log.contains(u"Unknown message received by restore client"));
  // After the end an abort changes nothing.
  client.abort();
  client.work();
  EXPECT_TRUE(client.getAborted());
}

TEST_F(RestoreThread, AnErrorOfTheRestorerReachesTheClientAndStays) {
  restorer->steps = 50;
  restorer->throwAt = 10;
  start();
  CRestoreClient client(thread->getControlServerAddress());
  // The second round shows that the client keeps the error: had it become finished instead,
  // runClient() would return and reach FAIL.
  for (int round = 0; round < 2; ++round) {
    try {
      runClient(client);
      FAIL() << "no error";
    } catch (const basq::CError& e) {
      EXPECT_EQ(e.getMessage(), u"Restorer broke");
    }
  }
  EXPECT_FALSE(client.isFinished());
  thread->join();
  EXPECT_TRUE(log.contains(u"Error in restore thread. Sending error response."));
}

TEST_F(RestoreThread, WithoutAClientTheThreadEndsAfterAMinuteAndLogsWhy) {
  // Each look at the clock is ten seconds later.
  std::atomic<int64_t> ticks{0};
  const int64_t base = basq::CTime::now().toMicros();
  // Starting from the real time, the seventh look is already 60 seconds on, so the test need not
  // wait a real minute. The counter is atomic because the restore thread reads the clock too.
  basq::CTime::setClock([&] { return basq::CTime::fromMicros(base + 10000000 * ticks++); });
  start();
  // Joined before the clock is put back; otherwise the thread could go on waiting in real time.
  // The clock must be put back before the test returns, as it refers to local variables.
  thread->join();
  basq::CTime::setClock(nullptr);
  EXPECT_FALSE(thread->getError());
  EXPECT_TRUE(log.contains(u"Timeout waiting for restore status client to connect."));
  EXPECT_TRUE(log.contains(u"Unable to send response because connection is null."));
  // The restorer is not stepped until a client has connected.
  EXPECT_EQ(restorer->done.load(), 0);
}

TEST_F(RestoreThread, TheFileBasedThreadPicksItsRestorerByTheChestsFormat) {
  const std::string folder = dir / "chest/chest";
  auto touch = [&](const std::string& name) {
    std::filesystem::create_directories(std::filesystem::path(folder + "/" + name).parent_path());
    std::ofstream(folder + "/" + name) << "x";
  };
  // Builds a new chest and thread with the same arguments at each call, so the result depends on
  // what lies in the folder at that moment. The thread is never started.
  auto restorerOf = [&]() {
    CFileSystemBackupLocation location(String("chest"), CVolumeBasedURI(),
                                       basq::CURI(basq::fromHostPath(dir / "chest"), false));
    P<IBackupChest> chest = new CFileSystemBackupChest(new basq::CFileSystem(), location, CNativePath(),
                                                       static_cast<BackupFormat>(-1), false, false);
    P<basq::IFileSystem> dest = new basq::CFileSystem();
    P<CFileBasedRestoreThread> t = new CFileBasedRestoreThread(
        chest.get(), basq::fromHostPath(dir / "control"), dest.get(), basq::CURI(basq::fromHostPath(dir / "dest"), false),
        nullptr, false, nullptr, basq::CTime(), String(), true);
    P<CRestoreLogWriter> writer = new CRestoreLogWriter(basq::fromHostPath(dir / "control/restoreLog.txt"), true, false);
    return t->createRestorer(writer.get());
  };
  std::filesystem::create_directories(folder + "/data");
  EXPECT_TRUE(dynamic_cast<CFileCopyRestorer*>(restorerOf().get()));
  // Cleared between the cases so that files of one layout cannot decide the format of the next.
  std::filesystem::remove_all(folder);
  touch("2024-03-01 10-20-30/Disk 0 -- C=)/disk.vmdk");
  try {
    restorerOf();
    FAIL() << "an image chest was taken";
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(), u"Internal error: CFileBasedRestoreThread used with chest with an incompatible format (3)");
  }
  // A data-based backup whose password is nowhere: the log names where it looked.
  std::filesystem::remove_all(folder);
  touch("index");
  EXPECT_THROW(restorerOf(), basq::CError);
  EXPECT_TRUE(log.contains(u"Error loading restore decrypt password (control folder: '"));
}

// A peer that takes the connection and drops it at once.
class CDroppingServer : public basq::CBase, public virtual basq::CIPCServer::IConnectHandler {
 public:
  void onIPCConnect(basq::IConnection* connection) override { connection->close(); }
};

TEST_F(RestoreThread, AClientWhoseRestoreVanishesFailsAndKeepsFailing) {
  P<CDroppingServer> handler = new CDroppingServer();
  // An empty suffix yields a generated name, which keeps this server apart from others on the
  // machine.
  basq::CIPCAddress address(CAppConfig::get()->getIDForPaths(),
                            CRestoreThreadBase::makeControlServerAddress(String()), true);
  P<basq::CIPCServer> server = new basq::CIPCServer(address, handler.get());
  CRestoreClient client(address);
  for (int round = 0; round < 2; ++round) {
    try {
      // The client may need several calls to notice the closed connection, so any of the 200 may
      // throw. The second round expects the same error from a client that has already failed.
      for (int i = 0; i < 200; ++i) client.work();
      FAIL() << "no error";
    } catch (const basq::CError& e) {
      EXPECT_EQ(e.getMessage(), u"Connection to restore process lost unexpectedly.");
    }
  }
  EXPECT_TRUE(log.contains(u"Connection to restore process was lost unexpectedly."));
  server->stop();
}

}  // namespace
