// The service core in the test's process, reached through its real
// endpoints by peers in other processes.
#include <sys/stat.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include "ServiceCoreTestSupport.h"
#include "strxtest/FolderTree.h"
#include "strxtest/Sessions.h"
#include "strxtest/StorageGivesBack.h"
#include "basq/SystemSleep.h"
#include "strx/BackupObjectsXMLSerializer.h"
#include "strx/BackupPlanStatusChecker.h"
#include "strx/FileBasedAuthorization.h"
#include "strx/RestoreClient.h"
#include "strx/StorageFileSystems.h"
#include "paneli/XMLUtils.h"

namespace servicecoretest {

using nlohmann::json;
using strx::CBackupDaemonCore;

// The work loop is not started here: with start() alone the control endpoint already answers. Each
// case is a list of peer steps for one connection and a check on the JSON lines that come back.
TEST_F(CoreWorld, ControlConnectionsAnswerEachMessageInOrderAndStayUsable) {
  install(*filePlan("plan-a"));
  start();
  struct Case {
    const char* what;
    std::vector<std::string> steps;
    std::function<void(const std::vector<json>&)> check;
  };
  const Case cases[] = {
      {"a type the message set does not know, then a request on the same connection",
       {"send", "5", "recv", "send", "21", "u8:1", "s:plan-a", "recv"},
       [](const std::vector<json>& a) {
         // The first line a peer prints is the admission, so two "recv" steps give three entries
         // and the answers begin at a[1].
         ASSERT_EQ(a.size(), 3u);
         EXPECT_EQ(a[1]["type"], 100);
         EXPECT_EQ(a[1]["errors"][0]["message"], "Unknown message type: 5");
         EXPECT_EQ(a[1]["errors"][0]["code"], -1);
         // The second answer is the point of the case: the unknown type got an error answer, yet
         // the connection still serves the next request. plan-a was installed before start(), so
         // it is found.
         EXPECT_EQ(a[2]["type"], 22);
         EXPECT_EQ(a[2]["found"], 1);
       }},
      {"known types outside the dispatch table",
       {"send", "3", "recv", "send", "101", "recv"},
       [](const std::vector<json>& a) {
         ASSERT_EQ(a.size(), 3u);
         // Types 3 and 101 get the same error answer as a wholly unknown number, though 101 is
         // itself a type the service sends.
         EXPECT_EQ(a[1]["errors"][0]["message"], "Unknown message type: 3");
         EXPECT_EQ(a[2]["errors"][0]["message"], "Unknown message type: 101");
       }},
      {"a message in pieces, and two requests answered in order",
       {"split", "21", "u8:1", "s:nothing", "send", "108", "u8:1", "recv", "recv"},
       [](const std::vector<json>& a) {
         // Both requests are sent before either answer is read, so the types 22 and then 107 show
         // that the answers keep the order of the requests.
         ASSERT_EQ(a.size(), 3u);
         EXPECT_EQ(a[1]["type"], 22);
         EXPECT_EQ(a[1]["found"], 0);
         EXPECT_EQ(a[2]["type"], 107);
         EXPECT_EQ(a[2]["plans"].size(), 0u);
       }},
      {"a batch with shutdown while the product does not allow it",
       {"send", "107", "u8:1", "b:1", "i32:1", "s:plan-a", "recv"},
       [](const std::vector<json>& a) {
         // The fields after "u8:1" are the shutdown flag, the number of plans and the plan ids.
         // The flag is set here, so the batch is refused although plan-a exists.
         ASSERT_EQ(a.size(), 2u);
         EXPECT_EQ(a[1]["errors"][0]["domain"], "sys");
         EXPECT_EQ(a[1]["errors"][0]["code"], 50);
         const std::string props = a[1]["errors"][0]["props"];
         // The error's properties must name the place that refused and the setting it tested, so
         // the same code raised elsewhere would not pass.
         EXPECT_NE(props.find("CBackupDaemonCore::handleStartBatchModeBackupsMessage"), std::string::npos) << props;
         EXPECT_NE(props.find("backupAndShutDownEnabled"), std::string::npos) << props;
       }},
      {"an empty batch, a reload of all plans and of one",
       {"send", "107", "u8:1", "b:1", "i32:0", "recv", "send", "1", "u8:1", "s:", "b:0", "b:0", "recv", "send", "1",
        "u8:1", "s:plan-a", "b:0", "b:1", "recv"},
       [](const std::vector<json>& a) {
         // The batch also carries the shutdown flag, but with no plan in it the answer is a plain
         // 101 and not the refusal of the case before. An empty id in the reload message stands
         // for all plans.
         ASSERT_EQ(a.size(), 4u);
         for (size_t i = 1; i < 4; ++i) EXPECT_EQ(a[i]["type"], 101) << i;
       }},
  };
  // A new peer process runs for each case, so no case depends on the connection state another one
  // left. The service and its log are shared, which is why the counts below cover all cases
  // together.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args{control()};
    args.insert(args.end(), c.steps.begin(), c.steps.end());
    c.check(parsed(peer(args)));
  }
  // The type is part of the text, so the records for types 3 and 101 do not add to this count.
  EXPECT_EQ(count("Backup daemon received unknown message (type: 5)"), 1);
  EXPECT_EQ(count("Received startBatchModeBackups request with NO plan ids"), 1);
  // The reload of plan-a alone loads one plan too but does not write this record, or the count
  // would be 3.
  EXPECT_EQ(count("Finished loading 1 backup plans"), 2) << "at start-up and on request";
  EXPECT_EQ(count("Plan successfully added to starter."), 1);
  EXPECT_EQ(count("Closing control connection"), 0);
  // A client that closes at once: its thread ends without a word.
  const size_t before = log.records().size();
  peer({control(), "close"});
  // A further request after the abrupt close shows that the endpoint still takes connections,
  // before the log is searched.
  EXPECT_TRUE(parsed(peer({control(), "send", "21", "u8:1", "s:plan-a", "recv"}))[1]["found"] == 1);
  for (size_t i = before; i < log.records().size(); ++i) {
    const std::string m = log.records()[i].message.toUTF8();
    // Leaving out the first letter matches both "Error" and "error".
    EXPECT_EQ(m.find("rror"), std::string::npos) << m;
  }
}

// Reloads are answered on the control connection, so this test needs no work loop. It changes the
// plan folder on disk and asks the service after each step whether it still holds plan-a.
TEST_F(CoreWorld, ReloadsFollowThePlanFolder) {
  install(*filePlan("plan-a"));
  start();
  const std::string file = svc + "/plans/backupplan-plan-a.xml";
  // Each call opens a new connection and asks the running service, not the disk, so it tells what
  // the service holds in memory.
  auto found = [&] { return parsed(peer({control(), "send", "21", "u8:1", "s:plan-a", "recv"}))[1]["found"] == 1; };
  // An empty "only" reloads all plans. With "update" set, the service refreshes a plan it holds
  // but does not drop it when its file is gone.
  auto reload = [&](const char* only, bool update, bool shutdown) {
    std::vector<json> a = parsed(peer({control(), "send", "1", "u8:1", std::string("s:") + only,
                                       update ? "b:1" : "b:0", shutdown ? "b:1" : "b:0", "recv"}));
    // A fatal assertion inside a lambda leaves the lambda and not the test, so the checks after a
    // failed reload still run.
    ASSERT_EQ(a.size(), 2u);
    // The answer is 101 even when the plan's file is missing. What became of the plan shows in the
    // log and in found().
    EXPECT_EQ(a[1]["type"], 101);
  };
  ASSERT_TRUE(found());
  fs::remove(file);
  // An update of a plan whose file went keeps the plan; a reload drops it.
  reload("plan-a", true, true);
  EXPECT_TRUE(log.contains(u"Received reloading request for plan \"plan-a\" bOnlyUpdatePlan:true\" bShutdownAfterBackup:true."));
  EXPECT_EQ(count("Plan does not exist anymore."), 1);
  EXPECT_TRUE(found());
  reload("plan-a", false, true);
  EXPECT_TRUE(log.contains(u"Received reload request for plan 'plan-a'."));
  // The count runs over the whole log: one record from the update before and one from this reload.
  EXPECT_EQ(count("Plan does not exist anymore."), 2);
  EXPECT_FALSE(found());
  // Without a plan folder the plans held stay.
  install(*filePlan("plan-a"));
  reload("", false, false);
  ASSERT_TRUE(found());
  fs::remove_all(svc + "/plans");
  // The reload of all plans above has already logged "Finished loading 1 backup plans", so the
  // search must start after it or it would match the older record.
  const size_t before = log.records().size();
  reload("", false, false);
  bool warned = false, counted = false;
  for (size_t i = before; i < log.records().size(); ++i) {
    const basq::CLogRecord r = log.records()[i];
    warned = warned || (r.level == basq::LogWarning && r.message == u"Plan folder does not exist.");
    // Requiring "warned" first ties the order down: the warning comes before the count, and the
    // count is still 1 with the folder gone.
    counted = counted || (warned && r.message == u"Finished loading 1 backup plans");
  }
  EXPECT_TRUE(warned && counted);
  EXPECT_TRUE(found());
}

// Peers run as uid 65534 against each of the four endpoints, once with nobody logged on and once
// with that user in the session file. The session file is the one thing that differs between the
// two passes.
TEST_F(CoreWorld, UsersNotLoggedOnAreRefusedOnEveryCommandAndPauseAddress) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing user needs root";
  strxtest::requireTool("setpriv");
  openRunFolderToOthers();
  start();
  const std::string utmp = machine.hostFolder("sessions") + "/utmp";
  const basq::CIPCAddress addresses[] = {config->getDaemonIPCAddress(), config->getPauseDaemonIPCAddress(),
                                         config->getDaemonDisableStealthIPCAddress(),
                                         config->getDaemonStatusIPCAddress()};
  {
    // The inner block ends this empty session list before the second list is made for the same
    // file.
    strxtest::CLoggedOnUsers nobodyLoggedOn(utmp, {});
    for (const basq::CIPCAddress& a : addresses) {
      SCOPED_TRACE(a.getName().toUTF8());
      ::chmod(fs::path(socketOf(a)).parent_path().c_str(), 0755);
      // The socket's folder is opened first so that the peer can reach the socket at all.
      // Otherwise the file system would turn it away and the service's own check would not be
      // tested.
      std::vector<json> got = parsed(peer({socketOf(a), "close"}, setpriv()));
      ASSERT_EQ(got.size(), 1u);
      // A refused peer is told so in its one line instead of just losing the connection.
      EXPECT_EQ(got[0]["admitted"], 0);
    }
  }
  EXPECT_TRUE(log.contains(u"refused a client (uid 65534, pid "));
  // This peer runs without setpriv and so as root, at a moment when no session list is in force.
  EXPECT_EQ(parsed(peer({control(), "send", "108", "u8:1", "recv"}))[0]["admitted"], 1) << "root is admitted";
  // A user's programs command the service while the user is logged on.
  strxtest::CLoggedOnUsers loggedOn(utmp, {"nobody"});
  for (const basq::CIPCAddress& a : addresses) {
    SCOPED_TRACE(a.getName().toUTF8());
    std::vector<json> got = parsed(peer({socketOf(a), "close"}, setpriv()));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["admitted"], 1);
  }
}

// The plan is installed after start(), so the service meets it first through the start message.
// The run must then be caught while going: started, paused, resumed, finished, in that order.
TEST_F(CoreWorld, AStartOfAnUnknownPlanLoadsItAndAPauseHeldFullPausesAndResumesTheRun) {
  // Enough files that the run is still going when the pause comes.
  for (int i = 0; i < 3000; ++i) put(data + "/many/" + std::to_string(i % 30) + "/f" + std::to_string(i), "x");
  start();
  // The start is answered on the control connection, but the service's work, and so the plan's
  // run, needs the loop.
  run();
  P<strx::CBackupPlan> plan = filePlan("plan-b");
  install(*plan);
  std::vector<json> a = parsed(peer({control(), "send", "4", "s:plan-b", "recv"}));
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[1]["type"], 9);
  // Result 0 means that the start was accepted. The run's beginning is awaited separately in the
  // plan's log.
  EXPECT_EQ(a[1]["result"], 0);
  EXPECT_TRUE(log.contains(u"BackupStarter does not yet know about the plan to start. Trying to load it."));
  EXPECT_TRUE(log.contains(u"Found new plan. Adding it to starter."));
  // The pause must come after this record, or it would hold back the start instead of interrupting
  // a run.
  ASSERT_TRUE(waitForStructlog("plan-b", ",STARTED"));
  // The pause lasts as long as this peer keeps its connection, until finish() below. Reading the
  // admission line makes sure that the service has taken the connection.
  CPeerProcess pause({socketOf(config->getPauseDaemonIPCAddress()), "hold"});
  ASSERT_EQ(pause.line(), "{\"admitted\": 1}");
  // The quick pause lasts only the full-pause delay: its record, not the
  // state, is what stays.
  ASSERT_TRUE(strxtest::waitForRecord(log, u"Quick-pausing daemon"));
  ASSERT_TRUE(strxtest::waitForRecord(log, u"Full-pausing daemon")) << "full pause after the delay";
  // Held, the full pause stays; the status follows the records.
  ASSERT_TRUE(strxtest::waitFor(
      "the full pause in the status", [&] { return status(); },
      [](const strx::CBackupDaemonStatus& s) { return s.getState() == 2; }));
  // Only the held pause is a reason here. The sleep notice uses 8, so the two can be told apart
  // and combined as bits.
  EXPECT_EQ(status().getPauseReasons(), 2u);

  ASSERT_TRUE(waitForStructlog("plan-b", "PAUSED"));
  // This guards the premise: were the 3000 files stored before the pause, the wait for FINISHED
  // below would pass without a resume.
  ASSERT_EQ(structlog("plan-b").find("FINISHED"), std::string::npos) << "the run ended before the pause came";
  pause.finish();
  ASSERT_TRUE(waitForStructlog("plan-b", "FINISHED"));
  EXPECT_TRUE(log.contains(u"Unpausing daemon"));
  // run() stores the text of an exception from work() here and ends the loop, so an empty text
  // means that the loop did not stop on one.
  EXPECT_EQ(workError, "");
}

// A plan's storage changed while its second run is under way (held by a
// pause here): the service takes the changed plan up, the run's state, of
// the storage before, goes, and the run ends with a result after a start
// later than the held run's, which is how a client of the API tells a run's
// end; that run reads everything into the new storage.
TEST_F(CoreWorld, ARunWhoseStorageChangedMeanwhileEndsWithAResultAfterALaterStart) {
  // Filling again with another text rewrites the same 3000 paths, so the next run finds every file
  // changed and lasts long enough to be held.
  const auto fill = [&](const std::string& text) {
    for (int i = 0; i < 3000; ++i) put(data + "/many/" + std::to_string(i % 30) + "/f" + std::to_string(i), text);
  };
  fill("x");
  start();
  run();
  P<strx::CBackupPlan> plan = filePlan("plan-m");
  install(*plan);
  // The start time a client is shown, as the plan's control folder keeps it.
  const auto lastStart = [] {
    return strx::CBackupPlanStatusChecker(u"plan-m", strx::CBackupPlanStatusChecker::Path(u"C:\\ctl-plan-m"),
                                          strx::backupFormatStandard)
        .getLastStartTime();
  };
  const auto startRun = [&] { return parsed(peer({control(), "send", "4", "s:plan-m", "recv"}))[1]["result"]; };
  // The log of the newest run, from its start on.
  const auto newestRun = [&] {
    // The plan's log gathers all its runs. Cutting at the last ",STARTED" keeps an earlier run's
    // FINISHED from being taken for the end of the newest one.
    const std::string log = structlog("plan-m");
    const size_t started = log.rfind(",STARTED");
    return started == std::string::npos ? std::string() : log.substr(started);
  };
  const auto ended = [](const std::string& run) {
    return run.find("FINISHED") != std::string::npos || run.find("ABORTED") != std::string::npos;
  };
  ASSERT_EQ(startRun(), 0);
  ASSERT_TRUE(strxtest::waitFor("the first run's end", newestRun, ended));
  // Later waits compare against this start time, as a run's end alone would not tell which run
  // ended.
  const CTime firstStart = lastStart();
  // A second run with every file to store again, held once it began.
  fill("y");
  ASSERT_EQ(startRun(), 0);
  // Until the second start is recorded, newestRun() still returns the first, finished run, so the
  // start time has to move on before that log is read.
  ASSERT_TRUE(strxtest::waitFor("the second run's start", [&] { return lastStart() > firstStart; }));
  const CTime heldStart = lastStart();
  CPeerProcess pause({socketOf(config->getPauseDaemonIPCAddress()), "hold"});
  ASSERT_EQ(pause.line(), "{\"admitted\": 1}");
  ASSERT_TRUE(strxtest::waitFor("the second run's pause", newestRun, strxtest::containing("PAUSED")));
  // Were the held run over already, the storage would change between two runs and not during one.
  ASSERT_FALSE(ended(newestRun())) << "the run ended before the pause came";

  // As the API changes a plan's storage: the plan file, then its reload.
  machine.hostFolder("st-moved");
  plan->setLocation(P<strx::IBackupLocation>(new strx::CFileSystemBackupLocation(
                        String(u"st-moved"), strx::CVolumeBasedURI(),
                        basq::CURI(basq::TPathImpl<basq::CWindowsPathTraits>(u"C:\\"), false)))
                        .get());
  install(*plan);
  // The reload is answered while the run is still paused. Releasing the pause before this answer
  // would let the run go on with the plan before the change.
  ASSERT_EQ(parsed(peer({control(), "send", "1", "u8:1", "s:plan-m", "b:0", "b:0", "recv"}))[1]["type"], 101);
  pause.finish();
  // Both conditions are needed: the held run may end too, but its start is not later than
  // heldStart.
  ASSERT_TRUE(strxtest::waitFor("a later run's end after the storage changed",
                                [&] { return lastStart() > heldStart && ended(newestRun()); }));
  // The wait accepts ABORTED as an end as well, so success is checked apart from it.
  EXPECT_NE(newestRun().find("FINISHED"), std::string::npos) << newestRun();
  EXPECT_EQ(count("describes another storage than the plan's. Deleting the state"), 1);
  // The new storage gives every file back.
  const fs::path tools = fs::path(std::getenv("STRX_TEST_BINARY_DIR")) / ".." / "tools";
  // The returned text is empty on success and otherwise describes the failure. The files must come
  // back from st-moved alone, with the text "y" that the second fill wrote.
  EXPECT_EQ(strxtest::storageGivesBack(tools, machine.hostFolder("st-moved"), machine.hostFolder("restored"), data,
                                       "many"),
            "");
  EXPECT_EQ(workError, "");
}

TEST_F(CoreWorld, ASleepNoticeQuickPausesUntilTheWakeDelayHasPassedAndNeverFullPauses) {
  start();
  run();
  // Reason 8 and the quick pause pass by themselves: the service's records
  // of its state changes are what stays; the statuses seen on the way may
  // show no pause, but any pause they show is reason 8 alone.
  std::set<std::pair<int, uint32_t>> seen;
  const auto look = [&] {
    const strx::CBackupDaemonStatus s = status();
    seen.insert({s.getState(), s.getPauseReasons()});
  };
  basq::CSystemSleepNotifier::get().notify(true);
  // The condition is the log record and not the status, since a short quick pause could begin and
  // end between two looks.
  ASSERT_TRUE(strxtest::waitFor(
      "the sleep's quick pause",
      [&] {
        look();
        return log.contains(u"Quick-pausing daemon");
      },
      [&] { return strxtest::lastRecords(log); }));
  basq::CSystemSleepNotifier::get().notify(false);
  // This is checked without a wait, so the record must be written by the time notify() returns.
  EXPECT_TRUE(log.contains(u"Computer has woken up from sleep."));
  // The full-pause delay (2 s) passes while reason 8 lasts (3 s after the
  // wake-up): the service stays quick-paused.
  ASSERT_TRUE(strxtest::waitFor(
      "the end of the sleep's pause",
      [&] {
        look();
        return log.contains(u"Unpausing daemon");
      },
      [&] { return strxtest::lastRecords(log); }));
  // One quick pause in all: the wake-up extends the pause under way and does not start a second
  // one.
  EXPECT_EQ(count("Quick-pausing daemon"), 1);
  EXPECT_EQ(count("Full-pausing daemon"), 0);
  for (const auto& [state, reasons] : seen) {
    // The states are 0 for no pause, 1 for the quick and 2 for the full pause, so 1 is the highest
    // allowed here.
    EXPECT_LE(state, 1) << "reasons " << reasons;
    EXPECT_TRUE(reasons == 0 || reasons == 8u) << "state " << state << ", reasons " << reasons;
  }
  // The log can run ahead of the published status, so the status gets a wait of its own.
  EXPECT_TRUE(strxtest::waitFor(
      "the end of the pause in the status", [&] { return status(); },
      [](const strx::CBackupDaemonStatus& s) { return s.getState() == 0 && s.getPauseReasons() == 0; }));
}

// The watcher process gets its first record without any change having happened. The second is
// brought about by a pause held from another process.
TEST_F(CoreWorld, StatusClientsGetTheRecordOnConnectAndOnEachChange) {
  start();
  run();
  CPeerProcess watcher({socketOf(config->getDaemonStatusIPCAddress()), "status", "status"});
  ASSERT_EQ(watcher.line(), "{\"admitted\": 1}");
  json first = json::parse(watcher.line());
  EXPECT_EQ(first["version"], 2);
  EXPECT_EQ(first["state"], 0);
  EXPECT_EQ(first["plan"], "");
  CPeerProcess pause({socketOf(config->getPauseDaemonIPCAddress()), "hold"});
  ASSERT_EQ(pause.line(), "{\"admitted\": 1}");
  json second = json::parse(watcher.line());
  EXPECT_EQ(second["reasons"], 2);
  // The state may be 1 or already 2, depending on when the record is made, so only a pause as such
  // is required.
  EXPECT_GE(second["state"].get<int>(), 1);
  EXPECT_EQ(watcher.finish(), 0);
  // Our own client follows too, and sees the pause end.
  struct Listener : basq::CBase, strx::CBackupDaemonStatusClient::IListener {
    // The client calls the listener while the test's thread waits, so the counters are atomic.
    std::atomic<int> changes{0}, errors{0};
    void onStatusChanged(const strx::CBackupDaemonStatus&) override { ++changes; }
    void onStatusError(const basq::CError&) override { ++errors; }
  };
  // Declared before the client and so destroyed after it: the client was given the bare pointer
  // and may still call it while closing.
  P<Listener> listener(new Listener());
  P<strx::CBackupDaemonStatusClient> client(
      new strx::CBackupDaemonStatusClient(config->getDaemonStatusIPCAddress(), listener.get()));
  ASSERT_TRUE(strxtest::waitFor(
      "the held pause in the client's status", [&] { return client->getStatus(); },
      [](const strx::CBackupDaemonStatus& s) { return s.getPauseReasons() == 2u; }));
  pause.finish();
  ASSERT_TRUE(strxtest::waitFor(
      "the end of the pause in the client's status", [&] { return client->getStatus(); },
      [](const strx::CBackupDaemonStatus& s) { return s.getState() == 0; }));
  // At least two updates are certain, the held pause and its end. States passed on the way, such
  // as the quick pause, can add more.
  EXPECT_GE(client->getStatusUpdateCount(), 2);
  EXPECT_EQ(listener->errors, 0);
}

// A status server alone, without a service core, is enough to check the bytes of a record: first
// with the Python peer, then with the C++ reader.
TEST(ServiceStatus, RecordsWithAndWithoutShutdownInfoOnTheWireAndRefusedVersions) {
  strxtest::CTestMachine machine;
  const basq::CIPCAddress address(u"StrxTest", u"dmnStatus", true);
  P<strx::CBackupDaemonStatusServer> server(new strx::CBackupDaemonStatusServer(address));
  strx::CBackupDaemonStatus s;
  s.setActivePlanID(u"plan-ä");
  s.setState(2);
  // The value 6 has two bits set (2 and 4), so the field must carry several reasons at once.
  s.setPauseReasons(6);
  // The time ends in 123456 microseconds, so rounding to seconds or milliseconds anywhere on the
  // way would show in "logOff".
  strx::CAutoShutDownInfo info(CTime::fromMicros(1700000000123456), basq::CIPCAddress(u"app", u"abortAutoShutDown", true));
  s.setAutoShutDownInfo(&info);
  // The status is set before the peer connects, and the peer still gets it, as the current record
  // is sent on connecting.
  server->setStatus(s);
  std::vector<std::string> lines = ServiceWorld::peer({address.getSocketPath().toUTF8(), "status"});
  ASSERT_EQ(lines.size(), 2u);
  json r = json::parse(lines[1]);
  EXPECT_EQ(r["plan"], "plan-ä");
  EXPECT_EQ(r["state"], 2);
  EXPECT_EQ(r["reasons"], 6);
  EXPECT_EQ(r["abortAppID"], "app");
  EXPECT_EQ(r["abortName"], "abortAutoShutDown");
  EXPECT_EQ(r["abortFlag"], 1);
  EXPECT_EQ(r["logOff"], 1700000000123456);
  s.setAutoShutDownInfo(nullptr);
  server->setStatus(s);
  r = json::parse(ServiceWorld::peer({address.getSocketPath().toUTF8(), "status"})[1]);
  // Without shutdown info the fields are missing from the record, not sent as empty values.
  EXPECT_FALSE(r.contains("abortAppID"));
  EXPECT_EQ(r["state"], 2);

  // Our reader: equal records, refused versions, nothing waiting.
  P<basq::TBuffer<unsigned char>> bytes(new basq::TBuffer<unsigned char>());
  basq::CBufferStream stream(bytes);
  basq::CDataOutStream out(stream);
  strx::CBackupDaemonStatus withInfo = s;
  withInfo.setAutoShutDownInfo(&info);
  // Two records lie back to back in one buffer, the longer one first. If the reader took a byte
  // too many or too few for the first, the second could not load.
  withInfo.store(out);
  s.store(out);
  // A second stream over the same buffer reads from the start, while the first one stands at the
  // end of what it wrote.
  basq::CBufferStream in(bytes);
  strx::CBackupDaemonStatus a, b;
  ASSERT_TRUE(a.loadIfAnyDataAvailable(in));
  ASSERT_TRUE(b.loadIfAnyDataAvailable(in));
  EXPECT_TRUE(a == withInfo);
  EXPECT_TRUE(b == s);
  EXPECT_TRUE(a != b) << "the shutdown info alone differs";
  // Both records are used up, so the call returns false instead of throwing or waiting.
  EXPECT_FALSE(b.loadIfAnyDataAvailable(in));
  EXPECT_TRUE(b == s) << "nothing read, nothing changed";
  // These are the neighbours of version 2, the one written: an older and a newer record are both
  // refused.
  for (unsigned char version : {1, 3}) {
    // The buffer holds nothing but the version byte, so the refusal must come before any other
    // field is read.
    P<basq::TBuffer<unsigned char>> bad(new basq::TBuffer<unsigned char>(&version, 1));
    basq::CBufferStream badStream(bad);
    basq::CDataInStream badIn(badStream);
    try {
      a.load(badIn);
      ADD_FAILURE() << "version " << int(version) << " read";
    } catch (const strx::CStreamFormatError& e) {
      EXPECT_EQ(e.getMessage(), u"Unknown version for 'backup daemon status' data.");
      EXPECT_EQ(e.getCode(), 1);
    }
  }
}

// A restore request as the service controller client sends it.
struct RestoreWorld : CoreWorld {
  std::string dest = machine.hostFolder("dest");
  // send() replaces the connection and the stream that writes to it together, so each request has
  // a connection of its own and a refused one leaves nothing behind for the next.
  P<basq::CIPCClientConnection> connection;
  std::unique_ptr<basq::CDataOutStream> out;

  static basq::CURI destURI() { return basq::CURI(basq::TPathImpl<basq::CWindowsPathTraits>(u"C:\\dest"), false); }
  // The plan's location, unless another text is given.
  void send(const std::optional<String>& locationXML = std::nullopt) {
    // The plan is not installed. The service learns location, control folder and destination from
    // the message, while filePlan() puts the folders and the password file in place.
    P<strx::CBackupPlan> plan = filePlan("plan-r");
    wxXmlDocument doc;
    doc.SetRoot(strx::CBackupObjectsXMLSerializer::createXMLNodeFromLocation(plan->getLocation().get()));
    strx::CBackupMessage_Restore m;
    m.setLocationXML(locationXML ? *locationXML : paneli::saveXMLDocumentToString(doc));
    m.setControlFolder(u"C:\\ctl-plan-r");
    m.setDestinationFolderURI(destURI());
    connection = new basq::CIPCClientConnection(config->getDaemonIPCAddress());
    out.reset(new basq::CDataOutStream(*connection->getOutStream()));
    strx::CBackupMessage::writeMessage(*out, m);
  }
  P<strx::CBackupMessage> next() { return strx::readMessageWithTimeoutStrict(*connection->getInStream(), 30000); }
  // Returns a copy, so the error stays valid when the message was a temporary, as in
  // errorOf(next()). Another message type throws with its number, which names the wrong answer in
  // the test's failure.
  static P<basq::CError> errorOf(const P<strx::CBackupMessage>& m) {
    auto* e = dynamic_cast<strx::CBackupMessage_ErrorResponse*>(m.get());
    if (!e) throw std::runtime_error("not an error answer: type " + std::to_string(m->getType()));
    return e->getError().clone();
  }
  // Counts the direct entries of the destination on the host, which is where a challenge file
  // would appear.
  int filesInDest() const {
    return static_cast<int>(std::distance(fs::directory_iterator(dest), fs::directory_iterator()));
  }
};

TEST_F(RestoreWorld, ANonEmptyDestinationIsRefusedBeforeAnyChallenge) {
  start();
  put(dest + "/kept.txt", "mine");
  send();
  P<strx::CBackupMessage> first = next();
  // The very first answer is the error, so no challenge was sent before it.
  P<basq::CError> e = errorOf(first);
  EXPECT_EQ(e->getMessage(), u"Folder is not empty");
  EXPECT_EQ(e->getDomain(), u"basqbck");
  EXPECT_EQ(e->getCode(), 19);
  EXPECT_EQ(e->getProp(u"uri"), basq::CURI(basq::TPathImpl<basq::CWindowsPathTraits>(u"C:\\dest"), false).toString(true));
  // The one entry is kept.txt, still there after the refusal.
  EXPECT_EQ(filesInDest(), 1) << "no challenge file";
}

// Three requests go through the same exchange and stop at different points: no answer, an answer
// without the file, and a full proof. Each one starts over with send().
TEST_F(RestoreWorld, AClientThatDoesNotMakeTheChallengeFileIsRefusedAndOneThatDoesReachesTheRestoreThread) {
  start();
  send();
  P<strx::CBackupMessage> challenge = next();
  ASSERT_TRUE(dynamic_cast<strx::CBackupMessage_AuthorizationChallenge*>(challenge.get()));
  // No answer: refused once the (shortened) wait is over.
  P<basq::CError> late = errorOf(next());
  // The fixture sets this wait to 2 seconds, well within the bound with which next() reads.
  EXPECT_EQ(late->getDomain(), String(strx::CTimeoutError::errorDomain()));
  EXPECT_EQ(filesInDest(), 0);
  // An answer without the file.
  send();
  ASSERT_TRUE(dynamic_cast<strx::CBackupMessage_AuthorizationChallenge*>(next().get()));
  strx::CBackupMessage::writeMessage(*out, strx::CBackupMessage_AuthorizationChallengeResponse());
  P<strx::CBackupMessage> verdict = next();
  // A refusal comes as two messages: the verdict first, then the error that ends the request.
  ASSERT_TRUE(dynamic_cast<strx::CBackupMessage_AuthorizationResult*>(verdict.get()));
  EXPECT_FALSE(dynamic_cast<strx::CBackupMessage_AuthorizationResult*>(verdict.get())->getAuthorized());
  EXPECT_EQ(errorOf(next())->getDomain(), u"unauthorized");
  // A client that makes the file passes and is told where its restore runs.
  send();
  P<basq::IFileSystem> fs = strx::createFileSystemForBackup();
  P<strx::CFileBasedAuthorizationClient> client(new strx::CFileBasedAuthorizationClient(connection.get(), fs.get(), 30000));
  // This call reads the challenge and the verdict itself, so the next message on the connection is
  // already the answer to the restore request.
  client->answerAuthorizationChallenge();
  P<strx::CBackupMessage> answer = next();
  auto* response = dynamic_cast<strx::CBackupMessage_RestoreResponse*>(answer.get());
  ASSERT_TRUE(response) << "type " << answer->getType();
  EXPECT_EQ(filesInDest(), 0) << "the challenge file is removed";
  // The restore's progress comes over an address of its own, named in the response, and not over
  // the control connection.
  P<strx::CRestoreClient> status = new strx::CRestoreClient(response->getRestoreServerAddress());
  String ended;
  try {
    // The bound of 400 steps keeps a restore that neither ends nor fails from hanging the test.
    for (int i = 0; i < 400 && !status->isFinished(); ++i) status->work();
  } catch (const basq::CError& e) {
    ended = e.getMessage();
  }
  // The plan has made no backup yet: the thread's error reaches the client.
  EXPECT_FALSE(status->isFinished());
  EXPECT_TRUE(ended.contains(String("Unable to determine the format of backup chest"))) << ended.toUTF8();
}

// A location nested deeper than the XML loader reads, from any logged-on
// user: the service first asks the client to prove that it may write the
// destination and reads the location only then. A client that cannot is
// refused with the location unread; one that can is told why its location
// is not read. The service answers on either way.
TEST_F(RestoreWorld, ADeeplyNestedLocationIsReadOnlyOnceTheClientHasProvenItselfAndIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing user needs root";
  strxtest::requireTool("setpriv");
  openRunFolderToOthers();
  start();
  ::chmod(fs::path(control()).parent_path().c_str(), 0755);
  strxtest::CLoggedOnUsers loggedOn(machine.hostFolder("sessions") + "/utmp", {"nobody"});
  // The peer sends 201 as its answer to the challenge without making the file, which it cannot do
  // in the destination as uid 65534.
  const std::vector<json> got = parsed(peer(
      {control(), "send", "2", "u8:6", "deep:1000000", "s:C:\\ctl-plan-r", "s:" + destURI().toString(true).toUTF8(),
       "s:", "b:0", "i64:0", "b:0", "recv", "send", "201", "u8:1", "recv", "recv"},
      setpriv()));
  // One admission line and three answers: challenge, verdict and error.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0]["admitted"], 1);
  EXPECT_EQ(got[1]["type"], 200) << "the challenge";
  EXPECT_EQ(got[2]["type"], 202) << "the verdict";
  ASSERT_EQ(got[3]["type"], 100);
  EXPECT_EQ(got[3]["errors"][0]["domain"], "unauthorized");
  EXPECT_EQ(count("Received restore request"), 0) << "the location is not read";

  P<basq::IFileSystem> fs = strx::createFileSystemForBackup();
  // The depths run from just above the limit of 256 to a million, where a parser that recursed for
  // each level could exhaust the stack.
  for (size_t depth : {size_t(300), size_t(100000), size_t(1000000)}) {
    SCOPED_TRACE(depth);
    std::string nested;
    // Depth 2 would give "<a><a></a></a>": well formed, so nothing but the nesting can be the
    // reason for the refusal.
    for (size_t i = 0; i < depth; ++i) nested += "<a>";
    for (size_t i = 0; i < depth; ++i) nested += "</a>";
    send(String::fromUTF8(nested));
    P<strx::CFileBasedAuthorizationClient> client(
        new strx::CFileBasedAuthorizationClient(connection.get(), fs.get(), 30000));
    client->answerAuthorizationChallenge();
    // The test's process can write the destination, so it passes the challenge and gets the
    // parser's error as the cause, where the peer above got "unauthorized".
    P<basq::CError> e = errorOf(next());
    EXPECT_EQ(e->getMessage(), u"The restore request's backup location is no XML document the service reads.");
    ASSERT_TRUE(e->getCause());
    EXPECT_EQ(e->getCause()->getMessage(), u"XML parsing error: 'elements nested deeper than 256 levels' at line 1");
    EXPECT_EQ(filesInDest(), 0);
  }
  EXPECT_EQ(parsed(peer({control(), "send", "108", "u8:1", "recv"}))[1]["type"], 107) << "the service answers on";
}

// The modes of the folders and the plan file are opened wide before each start, so the modes read
// afterwards are the ones the start has set or left.
TEST_F(CoreWorld, ServiceAndPlanFoldersAreTheServiceUsersAlone) {
  for (auto mode : {CBackupDaemonCore::InProcess, CBackupDaemonCore::Service}) {
    SCOPED_TRACE(mode);
    install(*filePlan("plan-p"));
    ::chmod(svc.c_str(), 0777);
    ::chmod((svc + "/plans").c_str(), 0777);
    const std::string planFile = svc + "/plans/backupplan-plan-p.xml";
    ::chmod(planFile.c_str(), 0666);
    start(mode);
    for (const std::string& p : {svc, svc + "/plans"}) {
      struct stat st {};
      ASSERT_EQ(::stat(p.c_str(), &st), 0);
      // The mask drops the file type and keeps the permission bits with the set-id and sticky
      // bits: 040700 becomes 0700.
      EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
      EXPECT_EQ(st.st_uid, ::geteuid()) << p;
    }
    struct stat st {};
    ASSERT_EQ(::stat(planFile.c_str(), &st), 0);
    // The plan file keeps its 0666 in the in-process mode and becomes 0600 in the service mode,
    // while both modes close the folders.
    EXPECT_EQ(st.st_mode & 07777, mode == CBackupDaemonCore::Service ? 0600u : 0666u)
        << "only the service repairs what lies inside";
    // The core is released before the next pass starts another one with the same configuration and
    // so the same endpoints.
    core = nullptr;
  }
}

}  // namespace servicecoretest
