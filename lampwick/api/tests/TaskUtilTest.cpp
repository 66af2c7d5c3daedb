// Long tasks as progress records: what each poll yields, the finished
// record's result (success, error with its log, a failing follow-up), the
// confirmations, and the release of a task whose reader stops early; then
// the same over the bridge's rescue task on its own thread.

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <set>

#include "../../../hingeway/core/tests/CoreTestSupport.h"
#include "hgwy/ApiCoreError.h"
#include "hgwy/CreateRescueSystemTask.h"
#include "hgwy/LongTask.h"
#include "lampwick/ApiException.h"
#include "lampwick/ModelUtil.h"
#include "lampwick/StatusRecords.h"
#include "lampwick/TaskUtil.h"
#include "lampwick/UserConfirmationRegistry.h"

namespace {

using namespace LampwickLib;
using Lampwick::CancellationToken;
using Lampwick::LogLevel;
using Lampwick::Handlers::Util::IProgressSequence;
using Util::TaskUtil;

// Checks the stream of progress records that TaskUtil makes from a long task, against scripted and
// real tasks. A test queues states in a ScriptedTask, hands the task to TaskUtil and drains the
// returned sequence with readAll, which turns the JSON it gets back into records to compare. The
// log lines kept by MemoryLogger and the counters in the fakes show side effects that no record
// carries. The last two tests put a real CreateRescueSystemTask, running on its own thread,
// between the stream and a WaitingCreator. The confirmation registry is passed as a raw pointer,
// so it is declared before the sequence that uses it.
struct State {
  double progress = -1.0;
  std::string action, confirm, resultJson;
  bool finished = false;
  // Null makes a finished state a success; once set, the error decides the result and resultJson
  // is not read.
  std::shared_ptr<hgwy::ApiCoreError> error;
  std::vector<std::shared_ptr<Ziza::LogEntry>> log;
};

// Each poll takes the next state; the last one stays.
class ScriptedTask : public hgwy::LongTask {
 public:
  explicit ScriptedTask(std::deque<State> states) : m_states(std::move(states)) {}
  void updateCachedStatusInfo() override {
    // The first poll must show the first state, so it only counts and pops nothing. With {running,
    // finished}, poll 1 leaves running in front, poll 2 pops it, and poll 3 finds a single state
    // and keeps it. The size test also keeps front() valid for the getters, so the deque must
    // start with at least one state.
    if (m_states.size() > 1 && m_polls++ > 0) m_states.pop_front();
  }
  double getProgress() override { return m_states.front().progress; }
  std::string getAction() override { return m_states.front().action; }
  std::string getUserMessageToConfirm() override { return m_states.front().confirm; }
  void userHasConfirmedMessage() override { ++confirmed; }
  bool isFinished() override { return m_states.front().finished; }
  std::shared_ptr<hgwy::ApiCoreError> getError() override { return m_states.front().error; }
  std::string getResultJson() override {
    // Counted so that a test can prove the result was not asked for at all.
    ++resultCalls;
    return m_states.front().resultJson;
  }
  std::vector<std::shared_ptr<Ziza::LogEntry>> getErrorLog() override { return m_states.front().log; }

  int confirmed = 0, resultCalls = 0;

 private:
  std::deque<State> m_states;
  int m_polls = 0;
};

struct MemoryLogger : Lampwick::IApiLogger {
  void Log(LogLevel level, const std::string& message) override {
    // Tasks may log from a thread other than the test's, so appending is locked; the tests read
    // lines directly, after the reading or disposal they check.
    std::lock_guard lock(mutex);
    // Any level other than Error gets the "I " prefix, so an expected "I " line does not tell the
    // lower levels apart.
    lines.push_back((level == LogLevel::Error ? "E " : "I ") + message);
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

// Reads until the sequence ends or limit records are held. A task that never finishes has no end
// to reach, so its test has to pass a small limit.
std::vector<Model::TaskProgress> readAll(IProgressSequence& sequence, size_t limit = 100) {
  std::vector<Model::TaskProgress> records;
  std::string json;
  for (;;) {
    const auto step = sequence.Next(CancellationToken(), std::chrono::milliseconds(5000), json);
    // The limit is tested after Next has returned, so a full list costs one more step: with limit
    // 1 the first item is stored, and whatever the following step brings is dropped unparsed.
    if (step == IProgressSequence::Step::End || records.size() == limit) break;
    // A step that is neither End nor Item adds nothing, and the loop simply asks again.
    if (step == IProgressSequence::Step::Item) records.push_back(Util::ModelUtil::ParseModelJson<Model::TaskProgress>(json));
  }
  return records;
}

// The error stays null, so this is a success unless the caller sets one afterwards.
State finishedWith(std::string resultJson) {
  State s;
  s.progress = 1.0;
  s.finished = true;
  s.resultJson = std::move(resultJson);
  return s;
}

TEST(TaskUtil, FinishedResults) {
  auto logger = std::make_shared<MemoryLogger>();
  {
    auto task = std::make_shared<ScriptedTask>(std::deque<State>{finishedWith(R"({"planId":"p1"})")});
    auto sequence = TaskUtil::LongTaskToProgressEvents(logger, task, nullptr, CancellationToken());
    const auto records = readAll(*sequence);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].Finished);
    EXPECT_EQ(records[0].Result->Status, 200);
    EXPECT_EQ(records[0].Result->Reason, "OK");
    EXPECT_EQ(records[0].Result->BodyJson, R"({"planId":"p1"})");
  }
  {
    auto task = std::make_shared<ScriptedTask>(std::deque<State>{finishedWith("")});
    // The temporary sequence lives until the full expression ends, which is long enough for
    // readAll to drain it.
    const auto records = readAll(*TaskUtil::LongTaskToProgressEvents(logger, task, nullptr, CancellationToken()));
    // An empty result stays an empty body; it is not turned into "null" or "{}".
    EXPECT_EQ(records.at(0).Result->BodyJson, "");
  }
  {
    // The text is not valid JSON on purpose: if it reached the body, the comparison below would
    // show it.
    State failed = finishedWith("never read");
    failed.error = std::make_shared<hgwy::ApiCoreError>(hgwy::ApiCoreError::planNotFound());
    auto entry = std::make_shared<Ziza::LogEntry>(std::string(R"({"unixTime":7,"text":"Read error"})"));
    failed.log = {entry};
    auto task = std::make_shared<ScriptedTask>(std::deque<State>{failed});
    const auto records = readAll(*TaskUtil::LongTaskToProgressEvents(logger, task, nullptr, CancellationToken()));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].Result->Status, 404);
    EXPECT_EQ(records[0].Result->Reason, "planNotFound");
    // The entry's own JSON goes into the "log" array as an object, not as a quoted string.
    EXPECT_EQ(records[0].Result->BodyJson,
              R"({"error":{"message":"Plan not found","code":"planNotFound","log":[{"unixTime":7,"text":"Read error"}]}})");
    EXPECT_EQ(task->resultCalls, 0);
  }
  // A task's own failure travels in its record alone; the logger hears nothing of it.
  EXPECT_TRUE(logger->lines.empty());
}

TEST(TaskUtil, ProgressThenTheEndAndTheFollowUps) {
  State running;
  running.progress = 0.5;
  running.action = "Copying";
  auto logger = std::make_shared<MemoryLogger>();
  std::vector<std::string> calls;
  // Two states give exactly two records, the second poll having moved the script on.
  auto task = std::make_shared<ScriptedTask>(std::deque<State>{running, finishedWith(R"("done")")});
  auto sequence = TaskUtil::ExtendLongTask(
      logger, task, [&](const std::string& body) { calls.push_back("success " + body); },
      [&](const std::string& body) { calls.push_back("error " + body); }, nullptr, CancellationToken());
  const auto records = readAll(*sequence);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].Progress, 0.5);
  EXPECT_EQ(records[0].Action, "Copying");
  EXPECT_FALSE(records[0].Finished);
  EXPECT_FALSE(records[0].Result);
  EXPECT_TRUE(records[1].Finished);
  // The action gets the body as JSON text, so the quotes around done are still there. The error
  // action was not called, or calls would hold a second entry.
  EXPECT_EQ(calls, std::vector<std::string>{"success \"done\""});

  // A failing success action turns the result into its error, with an empty log.
  task = std::make_shared<ScriptedTask>(std::deque<State>{finishedWith("{}")});
  sequence = TaskUtil::ExtendLongTask(
      logger, task, [](const std::string&) { throw std::runtime_error("Registration failed [lwk:planNotFound]"); },
      nullptr, nullptr, CancellationToken());
  auto result = readAll(*sequence).at(0).Result;
  EXPECT_EQ(result->Status, 404);
  // The "[lwk:planNotFound]" marker is cut from the message and becomes the code, which also gives
  // the 404. The log line below keeps the whole text, marker included.
  EXPECT_EQ(result->BodyJson, R"({"error":{"message":"Registration failed","code":"planNotFound","log":[]}})");
  // Exactly one line also shows that the first, successful stream logged nothing.
  ASSERT_EQ(logger->lines.size(), 1u);
  EXPECT_EQ(logger->lines[0],
            "E onSuccess handler after LongTask has thrown an exception: std::runtime_error - Registration failed "
            "[lwk:planNotFound]");

  // A failing error action is logged and the error result stays.
  State failed = finishedWith("");
  failed.error = std::make_shared<hgwy::ApiCoreError>(hgwy::ApiCoreError::planNotFound());
  task = std::make_shared<ScriptedTask>(std::deque<State>{failed});
  sequence = TaskUtil::ExtendLongTask(logger, task, nullptr,
                                      [](const std::string&) { throw std::runtime_error("again"); }, nullptr,
                                      CancellationToken());
  // The status is still that of planNotFound; the text "again" shows up only in the log.
  EXPECT_EQ(readAll(*sequence).at(0).Result->Status, 404);
  EXPECT_EQ(logger->lines.back(),
            "E onError handler after LongTask has thrown an exception (ignoring): std::runtime_error - again");
}

TEST(TaskUtil, EachPendingConfirmationGetsItsOwnId) {
  State asking;
  asking.confirm = "Erase the disk?";
  // The three equal states stand for three polls that find the same question still open.
  auto task = std::make_shared<ScriptedTask>(std::deque<State>{asking, asking, asking, finishedWith("")});
  Util::UserConfirmationRegistry registry;
  auto logger = std::make_shared<MemoryLogger>();
  const auto records = readAll(*TaskUtil::LongTaskToProgressEvents(logger, task, &registry, CancellationToken()));
  ASSERT_EQ(records.size(), 4u);
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(records[i].UserConfirmation);
    EXPECT_EQ(records[i].UserConfirmation->Message, "Erase the disk?");
    ids.insert(*records[i].UserConfirmation->Id);
  }
  // Equal messages do not share an identifier: three polls, three ids.
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_FALSE(records[3].UserConfirmation);
  EXPECT_TRUE(registry.NotifyUserConfirmation(*records[1].UserConfirmation->Id));
  EXPECT_FALSE(registry.NotifyUserConfirmation(*records[1].UserConfirmation->Id));
  EXPECT_FALSE(registry.NotifyUserConfirmation("unknown"));
  EXPECT_EQ(task->confirmed, 1);
  // Using up one id leaves the others valid, even for the same question, so the scripted task is
  // told a second time.
  EXPECT_TRUE(registry.NotifyUserConfirmation(*records[2].UserConfirmation->Id));
  EXPECT_EQ(task->confirmed, 2);

  // Without a registry the stream fails.
  auto lone = std::make_shared<ScriptedTask>(std::deque<State>{asking});
  auto sequence = TaskUtil::LongTaskToProgressEvents(logger, lone, nullptr, CancellationToken());
  EXPECT_THROW(readAll(*sequence), Api::ApiException);
}

TEST(TaskUtil, AReaderThatStopsEarlyReleasesTheTask) {
  State running;
  auto logger = std::make_shared<MemoryLogger>();
  auto task = std::make_shared<ScriptedTask>(std::deque<State>{running});
  std::weak_ptr<ScriptedTask> watch = task;
  // The move leaves the stream as the task's only owner; a reference kept here would stop watch
  // from expiring.
  auto sequence = TaskUtil::LongTaskToProgressEvents(logger, std::move(task), nullptr, CancellationToken());
  EXPECT_EQ(readAll(*sequence, 1).size(), 1u);
  // The sequence object still exists afterwards, so it is Dispose itself, not the destructor, that
  // has to let the task go.
  sequence->Dispose();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(logger->lines, (std::vector<std::string>{"E Aborting long task because the event enumeration was cancelled.",
                                                     "I Long task was disposed successfully."}));

  // A cancelled token ends the wait before the next poll.
  Lampwick::CancellationSource source;
  task = std::make_shared<ScriptedTask>(std::deque<State>{running});
  // This token belongs to the whole stream; the calls to Next below pass a fresh one, so only
  // source can cancel them.
  sequence = TaskUtil::LongTaskToProgressEvents(logger, task, nullptr, source.Token());
  std::string json;
  EXPECT_EQ(sequence->Next(CancellationToken(), std::chrono::milliseconds(5000), json), IProgressSequence::Step::Item);
  source.Cancel();
  // Cancellation comes out as an exception, not as Step::End, so a reader can tell it from a
  // finished task.
  EXPECT_THROW(sequence->Next(CancellationToken(), std::chrono::milliseconds(5000), json),
               Lampwick::OperationCanceledError);
}

// The bridge's rescue task over a creator whose status the test sets: one
// waiting for the user stays until confirmed.
class WaitingCreator : public basq::CBase, public virtual hgwy::IRescueMediaCreation {
 public:
  WaitingCreator() {
    m_status.statusText = u"Waiting";
    m_status.overallProgress = 0.5;
    m_status.stepProgress = 0.5;
    m_status.userMessage = u"Insert a USB stick";
  }
  void start() override {}
  void update() override {}
  void getStatus(hgwy::RescueMediaCreator::Status& status) override {
    // The task's thread may read the status while a confirmation from the test's thread changes
    // it; both take the lock, so the message, text and result change together.
    std::lock_guard lock(m_mutex);
    status = m_status;
  }
  void userHasConfirmedMessage() override {
    ++confirmations;
    std::lock_guard lock(m_mutex);
    m_status.userMessage.clear();
    m_status.statusText.clear();
    m_status.result = 1;  // done
  }
  void abort() override { ++aborts; }
  // Atomic because they are raised outside the lock and read by the test while the task's thread
  // may be running.
  std::atomic<int> confirmations{0}, aborts{0};

 private:
  std::mutex m_mutex;
  hgwy::RescueMediaCreator::Status m_status;
};

std::shared_ptr<hgwy::CreateRescueSystemTask> startRescueTask(WaitingCreator* creator) {
  auto task = std::make_shared<hgwy::CreateRescueSystemTask>(creator);
  task->startThread();
  // Without this wait the first poll could come before the task's thread has fetched the status,
  // and the first record would carry no question. EXPECT is used because gtest's ASSERT macros
  // need a function that returns void.
  EXPECT_TRUE(strxtest::waitFor(
      "the task's question", [&] { return task->getUserMessageToConfirm(); }, strxtest::equalTo("Insert a USB stick")));
  return task;
}

TEST(TaskUtil, ARealTaskAsksThreeTimesAndOneAnswerConfirmsIt) {
  // The test keeps its own reference, so the counters can still be read after the task is gone.
  basq::P<WaitingCreator> creator(new WaitingCreator());
  auto logger = std::make_shared<MemoryLogger>();
  Util::UserConfirmationRegistry registry;
  auto sequence = TaskUtil::LongTaskToProgressEvents(logger, startRescueTask(creator.get()), &registry,
                                                     CancellationToken());
  // Nothing has been confirmed yet, so the question stays open and only the limit ends this read.
  const auto records = readAll(*sequence, 3);
  ASSERT_EQ(records.size(), 3u);
  std::set<std::string> ids;
  for (const auto& record : records) {
    ASSERT_TRUE(record.UserConfirmation);
    EXPECT_EQ(record.UserConfirmation->Message, "Insert a USB stick");
    EXPECT_EQ(record.Action, "Waiting");
    ids.insert(*record.UserConfirmation->Id);
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_TRUE(registry.NotifyUserConfirmation(*records[1].UserConfirmation->Id));
  EXPECT_FALSE(registry.NotifyUserConfirmation(*records[1].UserConfirmation->Id));
  EXPECT_EQ(creator->confirmations, 1);

  // The task ends once confirmed; reading to its end leaves the log quiet.
  Model::TaskProgress last;
  // How many records come before the end depends on the task's thread, so only the last one is
  // checked.
  for (const auto& record : readAll(*sequence)) last = record;
  EXPECT_TRUE(last.Finished);
  EXPECT_EQ(last.Result->Status, 200);
  // Disposing after the end is not an abort: neither of the two lines an early stop writes may
  // appear.
  sequence->Dispose();
  EXPECT_TRUE(logger->lines.empty());
}

TEST(TaskUtil, AReaderThatStopsEarlyAbortsTheRealTask) {
  basq::P<WaitingCreator> creator(new WaitingCreator());
  auto logger = std::make_shared<MemoryLogger>();
  Util::UserConfirmationRegistry registry;
  auto sequence = TaskUtil::LongTaskToProgressEvents(logger, startRescueTask(creator.get()), &registry,
                                                     CancellationToken());
  ASSERT_EQ(readAll(*sequence, 1).size(), 1u);
  // Destroying the sequence without Dispose must have the same effect: the abort has reached the
  // creator by the time reset returns.
  sequence.reset();  // the client went away
  EXPECT_EQ(creator->aborts, 1);
  EXPECT_EQ(creator->confirmations, 0);
  EXPECT_EQ(logger->lines, (std::vector<std::string>{"E Aborting long task because the event enumeration was cancelled.",
                                                     "I Long task was disposed successfully."}));
}

}  // namespace

