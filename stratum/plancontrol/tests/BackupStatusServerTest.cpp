// The status endpoint of a running plan against a watcher written in
// python3 from the wire format alone, and our own polling client.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "PlanControlTestSupport.h"
#include "basq/Thread.h"
#include "strx/BackupPlanStatusCheckerFactory.h"
#include "strx/BackupStatusMessages.h"
#include "strx/BackupStatusServer.h"
#include "strx/FileCopyBackuperBootStrapper.h"
#include "strx/ImageBackupPlanController.h"
#include "strx/PlanControlErrors.h"
#include "strx/PlanEndpoints.h"
#include "strxtest/WaitFor.h"

namespace plancontroltest {
namespace {

using strx::CBackupStatus;
using strx::CBackupStatusClient;
using strx::CBackupStatusServer;

// The client's progress figure, as one look sees it.
auto progressOf(CBackupStatusClient& client) {
  return [&client] { return client.getZaravoZedgress(); };
}
auto runningOf(CBackupStatusClient& client) {
  return [&client] { return client.isBackupRunning(); };
}

struct FixedProgress : basq::CBase, strx::IZaravoZedgress {
  mutable std::mutex mutex;
  CBackupStatus status;
  void set(const CBackupStatus& s) {
    std::lock_guard lock(mutex);
    status = s;
  }
  void getZaravoZedgress(CBackupStatus& s) const override {
    std::lock_guard lock(mutex);
    s = status;
  }
};

// Keeps whether any record the client took said that a backup runs: the
// run's running state passes, the record of it stays.
struct RunningListener : basq::CBase, CBackupStatusClient::IChangeListener {
  std::atomic<bool> seenRunning{false};
  void onBackupStatusChanged(CBackupStatusClient* client) override {
    if (client->isBackupRunning()) seenRunning = true;
  }
};

struct CountingListener : basq::CBase, CBackupStatusClient::IChangeListener {
  std::atomic<int> calls{0};
  void onBackupStatusChanged(CBackupStatusClient* client) override {
    client->isBackupRunning();  // the getters may be called from here
    ++calls;
  }
};

// Calls the server's work on a thread of its own, as a plan's work step would.
struct Worker {
  P<CBackupStatusServer> server;
  std::atomic<bool> stop{false};
  std::thread thread;
  explicit Worker(CBackupStatusServer* s) : server(s), thread([this] {
    while (!stop) {
      server->work();
      basq::CThread::sleep(5);
    }
  }) {}
  ~Worker() {
    stop = true;
    thread.join();
  }
};

std::vector<nlohmann::json> peer(const strx::CBackupPlanStatusCheckerBase::Path&, const basq::CIPCAddress& address,
                                 const std::string& steps, const std::string& prefix = "") {
  // The system's python3: another user may not reach a per-user install.
  const std::string out = strxtest::mustRunTool(prefix + "/usr/bin/python3 plancontrol/tests/status_peer.py " +
                                                strxtest::shellQuote(address.getSocketPath().toUTF8()) + " " + steps);
  std::vector<nlohmann::json> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

CBackupStatus sample() {
  CBackupStatus s;
  s.setAction(CBackupStatus::working);
  s.setProgress(0.25);
  s.setFileSizeDone(1000);
  s.setTotalFileSizeSum(4000);
  s.setCurrentItem(u"C:\\data\\b\\two.txt");
  s.setCurrentItemSize(70000);
  s.setCurrentItemDoneSize(512);
  s.setBackupRunElapsedTime(basq::CTimeSpan::fromSeconds(3));
  s.setBackupRunPrepareTime(basq::CTimeSpan::fromMicros(1500));
  return s;
}

struct StatusIPC : PlanWorld {
  basq::CIPCAddress address = strx::getBackupStatusIPCAddress(u"plan-46");
  P<FixedProgress> progress = new FixedProgress();
};

TEST_F(StatusIPC, APeerDecodesTheRecordAndAnOtherTypeGetsAnErrorOnAnOpenConnection) {
  progress->set(sample());
  P<CBackupStatusServer> server(new CBackupStatusServer(progress.get(), address));
  Worker worker(server.get());
  std::vector<nlohmann::json> got = peer({}, address, "status 5 status");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0]["admitted"], 1);
  const nlohmann::json& r = got[1];
  EXPECT_EQ(r["version"], 2);
  EXPECT_EQ(r["recordVersion"], 2);
  EXPECT_EQ(r["action"], 2);
  EXPECT_EQ(r["progress"], 0.25);
  EXPECT_EQ(r["done"], 1000);
  EXPECT_EQ(r["total"], 4000);
  EXPECT_EQ(r["item"], "C:\\data\\b\\two.txt");
  EXPECT_EQ(r["itemSize"], 70000);
  EXPECT_EQ(r["itemDone"], 512);
  EXPECT_EQ(r["elapsed"], 3000000);
  EXPECT_EQ(r["prepare"], 1500);
  EXPECT_EQ(got[2]["type"], 100);
  EXPECT_NE(got[2]["text"].get<std::string>().find("Invalid message type for backup status server: 5"),
            std::string::npos)
      << got[2].dump();
  EXPECT_EQ(got[3]["action"], 2) << "the connection stays open after the error";
}

TEST_F(StatusIPC, AUserNotLoggedOnIsRefusedAndLogged) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing user needs root";
  strxtest::requireTool("setpriv");
  for (fs::path p = fs::path(std::getenv("WINSIM_ROOT")); p != p.root_path(); p = p.parent_path())
    if (p.string().rfind("/tmp/", 0) == 0) ::chmod(p.c_str(), 0755);
  basq::CLogCapture log;
  P<CBackupStatusServer> server(new CBackupStatusServer(progress.get(), address));
  Worker worker(server.get());
  const std::string utmp = (fs::path(std::getenv("WINSIM_ROOT")) / "utmp").string();
  {
    strxtest::CLoggedOnUsers nobodyLoggedOn(utmp, {});
    std::vector<nlohmann::json> got =
        peer({}, address, "status", "setpriv --reuid=65534 --regid=65534 --clear-groups ");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["admitted"], 0);
  }
  EXPECT_TRUE(log.contains(u"refused a client (uid 65534, pid "));
  EXPECT_EQ(peer({}, address, "status")[0]["admitted"], 1) << "root is admitted";
  strxtest::CLoggedOnUsers loggedOn(utmp, {"nobody"});
  EXPECT_EQ(peer({}, address, "status", "setpriv --reuid=65534 --regid=65534 --clear-groups ")[0]["admitted"], 1)
      << "a logged-on user follows the run";
}

TEST_F(StatusIPC, ClosedAndBrokenConnectionsLeaveTheListAndTheOthersAreServed) {
  basq::CLogCapture log;
  P<CBackupStatusServer> server(new CBackupStatusServer(progress.get(), address));
  {
    P<basq::CIPCClientConnection> closed(new basq::CIPCClientConnection(address));
  }
  P<basq::CIPCClientConnection> broken(new basq::CIPCClientConnection(address));
  // A length beyond what any message may have.
  const unsigned char bad[] = {160, 0xff, 0xff, 0xff, 0x7f};
  broken->getOutStream()->write(bad, sizeof bad);
  P<basq::CIPCClientConnection> good(new basq::CIPCClientConnection(address));
  basq::CDataOutStream out(*good->getOutStream());
  strx::CBackupMessage::writeMessage(out, strx::CBackupMessage_GetBackupStatus());
  // The accept thread lists the three in its own time: work until the
  // broken one's error is logged and the good one is answered.
  const auto errorLogged = [&] {
    return log.contains(u"Error handling backup plan controller status connection. Closing connection.");
  };
  ASSERT_TRUE(strxtest::waitFor(
      "the broken connection's error and the good one's answer",
      [&] {
        server->work();
        return errorLogged() && good->getInStream()->waitReadable(basq::CTimeSpan::zero());
      },
      [&] {
        return std::string(errorLogged() ? "the error logged" : "no error logged") + ", no answer; " +
               strxtest::lastRecords(log);
      }));
  P<strx::CBackupMessage> answer = strx::CBackupMessage::readAvailableMessage(*good->getInStream());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->getType(), strx::msgGetBackupStatusResponse);
  EXPECT_TRUE(strxtest::waitFor(
      "the server's end of the broken connection (ended)",
      [&] { return broken->getInStream()->isEndOfStream_NonBlocking(); }, [](bool ended) { return ended; }));
}

TEST_F(StatusIPC, TheClientFollowsTheServerAndIgnoresChangesOfTheCurrentItemAlone) {
  P<CountingListener> listener(new CountingListener());
  P<CBackupStatusClient> client(new CBackupStatusClient(address, listener.get()));
  ASSERT_TRUE(strxtest::waitFor(
      "the listener's first call (calls)", [&] { return listener->calls.load(); }, [](int n) { return n == 1; }));
  EXPECT_FALSE(client->isBackupRunning());
  CBackupStatus seen;
  client->getZaravoZedgress(seen);
  EXPECT_EQ(seen.getAction(), CBackupStatus::idle);
  EXPECT_EQ(seen.getProgress(), -1);
  EXPECT_EQ(seen.getFileSizeDone(), -1);

  progress->set(sample());
  auto server = std::make_unique<Worker>(new CBackupStatusServer(progress.get(), address));
  ASSERT_TRUE(
      strxtest::waitFor("the server's progress 0.25 at the client", progressOf(*client), strxtest::equalTo(0.25)));
  EXPECT_TRUE(client->isBackupRunning());
  const int callsAfterFirstRecord = listener->calls;

  CBackupStatus sameButItem = sample();
  sameButItem.setCurrentItem(u"C:\\data\\a\\one.txt");
  sameButItem.setCurrentItemDoneSize(3);
  progress->set(sameButItem);
  CBackupStatus next = sample();
  next.setProgress(0.5);
  // Two polls later (one a second) the item alone has not been taken.
  basq::CThread::sleep(2500);
  client->getZaravoZedgress(seen);
  EXPECT_EQ(seen.getCurrentItem(), u"C:\\data\\b\\two.txt");
  EXPECT_EQ(listener->calls, callsAfterFirstRecord);
  progress->set(next);
  ASSERT_TRUE(
      strxtest::waitFor("the server's progress 0.5 at the client", progressOf(*client), strxtest::equalTo(0.5)));

  server.reset();  // the backup ends
  ASSERT_TRUE(strxtest::waitFor("the end of the run at the client (running)", runningOf(*client),
                                [](bool running) { return !running; }));
  client->getZaravoZedgress(seen);
  EXPECT_EQ(seen.getProgress(), -1) << "the record is reset";
}

// Holds each work step of a run 600 ms while the watchers are busy, so that
// every step serves the status endpoint (at most every 500 ms).
struct HoldingPace : basq::CBase, strx::IPaceController {
  std::atomic<bool> hold{true};
  void waitIfNecessary() override {
    if (hold) basq::CThread::sleep(600);
  }
};

TEST_F(StatusIPC, ARealRunServesItsStatusToThePeerAndTheClient) {
  for (int i = 0; i < 30; ++i) put(data + "/many/n" + std::to_string(i) + ".txt", std::string(5000 + i, 'n'));
  P<HoldingPace> pace(new HoldingPace());
  P<RunningListener> running(new RunningListener());
  P<CBackupStatusClient> client(new CBackupStatusClient(address, running.get()));
  std::atomic<bool> finished{false};
  std::string failure;
  std::thread run([&] {
    try {
      P<CTestController> c(new CTestController(plan.get(), params.get(), chests.get(), nullptr, nullptr, pace.get(),
                                               nullptr));
      P<strx::IOperation> op;
      if (readyState(*c, op) != strx::IBackupPlanController::readyReady) throw std::runtime_error("not ready");
      c->activate();
      op = nullptr;
      while (!c->isBackupFinished()) c->workBackup();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    finished = true;
  });
  EXPECT_TRUE(strxtest::waitFor(
      "a running status at the client, or the run's end (seen running, ended)",
      [&] { return std::pair(running->seenRunning.load(), finished.load()); },
      [](const auto& seen) { return seen.first || seen.second; }));
  EXPECT_FALSE(finished) << "the run was held";
  std::vector<nlohmann::json> got = peer({}, address, "status 5 status");
  pace->hold = false;
  run.join();
  EXPECT_EQ(failure, "");
  ASSERT_EQ(got.size(), 4u);
  for (int i : {1, 3}) {
    EXPECT_EQ(got[i]["recordVersion"], 2);
    EXPECT_GE(got[i]["action"].get<int>(), 1) << "preparing, working or finalizing";
    EXPECT_LE(got[i]["action"].get<int>(), 3);
    EXPECT_GT(got[i]["elapsed"].get<int64_t>(), 0);
  }
  EXPECT_EQ(got[2]["type"], 100);
  EXPECT_TRUE(strxtest::waitFor("the end of the run at the client (running)", runningOf(*client), [](bool running) {
    return !running;
  })) << "not running after the end";
}

TEST(PlanStatusCheckerFactory, PicksTheCheckerByFormat) {
  const basq::TPathImpl<basq::CWindowsPathTraits> folder(u"C:\\control");
  EXPECT_NE(dynamic_cast<strx::CBackupPlanStatusChecker*>(
                strx::CBackupPlanStatusCheckerFactory::createChecker(u"p1", strx::backupFormatStandard, folder).get()),
            nullptr);
  for (int format : {2, 5})
    EXPECT_NE(dynamic_cast<strx::CFileCopyBackupPlanStatusChecker*>(
                  strx::CBackupPlanStatusCheckerFactory::createChecker(u"p1", static_cast<strx::BackupFormat>(format),
                                                                       folder)
                      .get()),
              nullptr);
  for (int format : {3, 4, 6}) {
    SCOPED_TRACE(format);
    EXPECT_NE(dynamic_cast<strx::CImageBackupPlanStatusChecker*>(
                  strx::CBackupPlanStatusCheckerFactory::createChecker(u"p1", static_cast<strx::BackupFormat>(format),
                                                                       folder)
                      .get()),
              nullptr);
  }
  for (int format : {0, 7}) {
    try {
      strx::CBackupPlanStatusCheckerFactory::createChecker(u"p-x", static_cast<strx::BackupFormat>(format), folder);
      ADD_FAILURE();
    } catch (const strx::CUnknownBackupPlanTypeError& e) {
      EXPECT_EQ(e.getMessage(), u"Internal error: backup plan object has an unknown type (plan id: 'p-x').");
    }
  }
}

}  // namespace
}  // namespace plancontroltest
