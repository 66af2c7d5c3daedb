// The long-task frame: a thread task's three states and what its work's
// errors become; a task dropped while its work runs.

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "CoreTestSupport.h"
#include "basq/Error.h"
#include "basq/Log.h"
#include "hgwy/ApiCoreError.h"
#include "hgwy/LongTask.h"
#include "strx/BackupDaemonControllerBase.h"

using basq::String;
using coretest::errorText;

namespace {

class TestTask : public hgwy::ThreadTask {
 public:
  explicit TestTask(Work work) : ThreadTask(String("Test")) { startThread(std::move(work)); }
};

// Polls as the API program does until the task says it is finished.
void pollUntilFinished(hgwy::LongTask& task) {
  ASSERT_TRUE(strxtest::waitFor(
      "the task to finish",
      [&] {
        task.updateCachedStatusInfo();
        EXPECT_EQ(task.getProgress(), -1.0);
        return task.isFinished();
      },
      [&] { return coretest::taskStatus(task); }));
}

struct Outcome {
  const char* name;
  std::function<std::string()> work;
  std::string result;  // getResultJson once finished
  std::string error;   // the error's text, empty for none
};

}  // namespace

TEST(ThreadTask, StatesAndWhatTheWorksErrorsBecome) {
  const Outcome outcomes[] = {
      {"result", [] { return std::string(R"({"a":1})"); }, R"({"a":1})", ""},
      {"engine error", []() -> std::string { throw basq::CError("disk gone", "file", 5); }, "",
       "disk gone [file:5] [lwk:unknownError]"},
      {"API error as it is", []() -> std::string { throw hgwy::ApiCoreError::folderNotEmpty("not empty"); }, "",
       "not empty [lwk:folderNotEmpty]"},
      {"lost service", []() -> std::string { throw strx::CBackupDaemonConnectionError(); }, "",
       "Error connecting to backup service [lwk:errorConnectingToBackupService]"},
      {"other exception", []() -> std::string { throw std::runtime_error("odd"); }, "", "odd [lwk:unknownError]"},
  };
  for (const Outcome& o : outcomes) {
    SCOPED_TRACE(o.name);
    basq::P<basq::CLogCapture> log(new basq::CLogCapture());
    basq::P<basq::CSignal> go(new basq::CSignal());
    TestTask task([&, go](basq::CSignal*) {
      go->wait();
      return o.work();
    });
    EXPECT_FALSE(task.isFinished());
    EXPECT_EQ(task.getProgress(), -1.0);
    go->set();
    // Ended or not, nothing changes until the poller collects it.
    ASSERT_TRUE(strxtest::waitForRecord(*log, u"Long task Test " + String(o.error.empty() ? "finished" : "ended")));
    EXPECT_FALSE(task.isFinished());
    EXPECT_FALSE(task.getError());
    EXPECT_EQ(task.getResultJson(), "");
    pollUntilFinished(task);
    EXPECT_EQ(task.getResultJson(), o.result);
    EXPECT_EQ(task.getError() ? std::string(task.getError()->what()) : std::string(), o.error);
    EXPECT_TRUE(log->contains(u"Long task Test begins...", basq::LogInfo));
    if (o.error.empty())
      EXPECT_TRUE(log->contains(u"Long task Test finished successfully", basq::LogInfo));
    else
      EXPECT_TRUE(log->contains(u"Long task Test ended with an error: " + String::fromUTF8(o.error), basq::LogError));
    // Collected values never change again.
    task.updateCachedStatusInfo();
    EXPECT_EQ(task.getResultJson(), o.result);
    EXPECT_EQ(errorText([&] { task.userHasConfirmedMessage(); }), "Not implemented");
    EXPECT_EQ(task.getAction(), "");
    EXPECT_TRUE(task.getErrorLog().empty());
  }
}

TEST(ThreadTask, DroppedWhileRunningReturnsAtOnceAndTheWorkerSeesTheAbort) {
  struct Seen : basq::CBase {
    std::atomic<bool> aborted{false};
    basq::CSignal ended;
  };
  basq::P<Seen> seen(new Seen());
  basq::P<basq::CSignal> started(new basq::CSignal()), release(new basq::CSignal());
  {
    auto task = std::make_shared<TestTask>([seen, started, release](basq::CSignal* abort) {
      started->set();
      abort->wait();  // as long as the task lives
      seen->aborted = abort->isSet();
      // Only once the drop has returned: a drop that waited for the worker
      // would hang here.
      release->wait();
      seen->ended.set();
      return std::string("late");
    });
    started->wait();
  }
  release->set();
  seen->ended.wait();
  EXPECT_TRUE(seen->aborted);
}
