// The plan status monitor over a log file and a scripted bridge: the first
// call gives the current status, later ones only a changed one; the running
// backup's progress comes from the progress client, which lives exactly
// while the plan runs; start times refresh on new entries or after 30 s.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "lampwick/BackupStatusLog.h"
#include "lampwick/ModelUtil.h"
#include "lampwick/StatusMonitors.h"
#include "strxtest/TempDir.h"

namespace {

using namespace LampwickLib::Status;
using LampwickLib::Model::BackupRunResult;
using LampwickLib::Model::BackupRunState;
using LampwickLib::Model::BackupStatus;
using LampwickLib::Util::ModelUtil;
using Lampwick::CancellationToken;
using Clock = BackupStartTimeTracker::Clock;

struct Bridge {
  std::string logPath;
  bool verify = false;
  std::int64_t lastStart = 0, nextStart = 0;
  int startTimeCalls = 0;
  Clock::time_point now{};
  // The progress client's state.
  int clients = 0, clientsMade = 0;
  bool newProgress = false;
  std::optional<std::string> progressJson;
  int progressFetches = 0;
};

class ScriptedSource : public IPlanStatusSource {
 public:
  explicit ScriptedSource(Bridge& b) : m_b(b) {}
  class Progress : public IProgressClient {
   public:
    explicit Progress(Bridge& b) : m_b(b) { ++m_b.clients, ++m_b.clientsMade; }
    ~Progress() override { --m_b.clients; }
    bool HasNewProgress() override { return m_b.newProgress; }
    std::optional<std::string> GetProgressJson() override {
      ++m_b.progressFetches;
      m_b.newProgress = false;
      return m_b.progressJson;
    }

   private:
    Bridge& m_b;
  };
  bool VerifyEnabled() override { return m_b.verify; }
  std::string StructuredLogHostPath() override { return m_b.logPath; }
  std::int64_t LastStartTime() override {
    ++m_b.startTimeCalls;
    return m_b.lastStart;
  }
  std::int64_t NextStartTime() override { return m_b.nextStart; }
  std::unique_ptr<IProgressClient> CreateProgressClient() override { return std::make_unique<Progress>(m_b); }
  Clock::time_point Now() override { return m_b.now; }

 private:
  Bridge& m_b;
};

void append(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

std::optional<BackupStatus> next(PlanStatusMonitor& monitor) {
  const auto json = monitor.GetNextChangedStatus(CancellationToken(), std::chrono::milliseconds(0));
  if (!json) return std::nullopt;
  return ModelUtil::ParseModelJson<BackupStatus>(*json);
}

TEST(PlanStatusMonitor, GivesEachChangedStatusOnce) {
  strxtest::TempDir dir;
  Bridge bridge;
  bridge.logPath = dir / "log";
  bridge.lastStart = 1700000000;
  PlanStatusMonitor monitor(std::make_unique<ScriptedSource>(bridge));

  // At once the current status, though no log exists yet.
  const auto json = monitor.GetNextChangedStatus(CancellationToken(), std::chrono::milliseconds(-1));
  EXPECT_EQ(json, R"({"lastStartTime":1700000000,"nextStartTime":0,"runState":"idle","idleDetails":null,)"
                  R"("runningDetails":null,"interruptedDetails":null})");
  EXPECT_FALSE(next(monitor));
  EXPECT_EQ(bridge.clientsMade, 0);

  // Running: the tracker's own running status first, then the bridge's
  // progress each time it has a new one.
  append(bridge.logPath, "2024-03-07T09:05:00,I,STARTED\n");
  bridge.newProgress = true;
  auto status = next(monitor);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->RunState, BackupRunState::Running);
  EXPECT_EQ(status->RunningDetails->Progress->Progress, -1.0);
  EXPECT_EQ(bridge.clients, 1);
  EXPECT_EQ(bridge.progressFetches, 1);  // none delivered yet

  bridge.progressJson = R"({"action":"working","progress":0.25,"totalSourceSize":400,"totalSourceSizeDone":100})";
  bridge.newProgress = true;
  status = next(monitor);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->RunningDetails->Progress->Progress, 0.25);
  EXPECT_EQ(status->RunningDetails->Progress->TotalSourceSizeDone, 100);
  EXPECT_FALSE(next(monitor));  // no new progress: no bridge call either
  EXPECT_EQ(bridge.progressFetches, 2);
  bridge.newProgress = true;  // new, but the same values
  EXPECT_FALSE(next(monitor));
  EXPECT_EQ(bridge.progressFetches, 3);

  // The run ends: the client goes on that poll, the status is the tracker's.
  append(bridge.logPath, "2024-03-07T09:06:00,E,x,3,{\"-msg-\":\"Folder missing\"}\n2024-03-07T09:06:01,I,FINISHED\n");
  status = next(monitor);
  ASSERT_TRUE(status);
  EXPECT_EQ(bridge.clients, 0);
  EXPECT_EQ(status->IdleDetails->RunResult, BackupRunResult::FinishedWithErrors);
  EXPECT_EQ(status->IdleDetails->LogSinceLastResume->size(), 1u);
  EXPECT_FALSE(next(monitor));

  // A new run and its end between two polls show as the end only.
  append(bridge.logPath, "2024-03-07T09:07:00,I,STARTED\n2024-03-07T09:07:01,I,FINISHED\n");
  status = next(monitor);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->IdleDetails->RunResult, BackupRunResult::Finished);
  EXPECT_EQ(bridge.clients, 0);

  monitor.Dispose();
  monitor.Dispose();
  EXPECT_THROW(next(monitor), std::logic_error);
}

// The engine appends its lines one byte at a time while the monitor polls:
// every status the monitor gives is the one of some whole lines written so
// far, and the last is the run's end.
TEST(PlanStatusMonitor, AWriterAppendingByteByByteNeverShowsAWrongStatus) {
  const std::string log =
      "2024-03-07T09:05:00,I,ACTIVATING-START\n2024-03-07T09:05:01,I,STARTED\n"
      "2024-03-07T09:05:02,E,x,3,{\"-msg-\":\"C:\\\\Users\\\\new\\r\\nline, \\\"q\\\"\"}\n"
      "2024-03-07T09:05:03,I,PAUSED\n2024-03-07T09:05:04,I,RESUMED\n"
      "2024-03-07T09:05:05,V,\"v\",\"C:\\\\\",\"L\",1,full,2,3,4,_,_,{},0,1,0\n"
      "2024-03-07T09:05:06,I,FINALIZED\n2024-03-07T09:05:07,I,FINISHED\n";
  // The status after each number of whole lines, as the client sees it.
  std::set<std::string> possible;
  for (size_t end = 0;; end = log.find('\n', end) + 1) {
    BackupStatusTracker tracker(false);
    for (size_t at = 0; at < end;) {
      const size_t eol = log.find('\n', at);
      HandleStatusLogLine(std::string_view(log).substr(at, eol - at), tracker);
      at = eol + 1;
    }
    possible.insert(ModelUtil::ModelToJson(tracker.Status()));
    if (end == log.size()) break;
  }
  strxtest::TempDir dir;
  Bridge bridge;
  bridge.logPath = dir / "log";
  PlanStatusMonitor monitor(std::make_unique<ScriptedSource>(bridge));
  std::atomic<bool> written{false};
  std::thread writer([&] {
    std::ofstream out(bridge.logPath, std::ios::binary | std::ios::app);
    for (char c : log) out.put(c).flush();
    written = true;
  });
  std::string last;
  for (bool done = false; !done;) {
    done = written;  // one more poll after the last byte
    if (auto json = monitor.GetNextChangedStatus(CancellationToken(), std::chrono::milliseconds(0))) {
      EXPECT_TRUE(possible.count(*json)) << *json;
      last = *json;
    }
  }
  writer.join();
  EXPECT_NE(last.find(R"("runResult":"finishedWithErrors")"), std::string::npos) << last;
}

TEST(PlanStatusMonitor, StartTimesAloneMakeANewStatusOnceRefreshed) {
  strxtest::TempDir dir;
  Bridge bridge;
  bridge.logPath = dir / "log";
  append(bridge.logPath, "2024-03-07T09:05:00,I,STARTED\n2024-03-07T09:06:00,I,FINISHED\n");
  PlanStatusMonitor monitor(std::make_unique<ScriptedSource>(bridge));
  ASSERT_TRUE(next(monitor));
  EXPECT_EQ(bridge.startTimeCalls, 1);

  bridge.nextStart = 1800000000;  // the schedule was edited
  bridge.now += std::chrono::seconds(29);
  EXPECT_FALSE(next(monitor));
  EXPECT_EQ(bridge.startTimeCalls, 1);
  bridge.now += std::chrono::seconds(1);
  const auto status = next(monitor);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->NextStartTime, 1800000000);
  EXPECT_EQ(status->IdleDetails->RunResult, BackupRunResult::Finished);
  EXPECT_EQ(bridge.startTimeCalls, 2);

  // A new entry refreshes at once.
  bridge.lastStart = 1750000000;
  append(bridge.logPath, "2024-03-07T09:07:00,I,ACTIVATING-START\n");
  EXPECT_EQ(next(monitor)->LastStartTime, 1750000000);

  Lampwick::CancellationSource stop;
  stop.Cancel();
  EXPECT_THROW(monitor.GetNextChangedStatus(stop.Token(), std::chrono::milliseconds(-1)),
               Lampwick::OperationCanceledError);
}

}  // namespace
