// The rescue task over a creator double whose statuses the test scripts:
// every result code, a confirmation, a step without a figure, a drop; and
// what the begin operation makes of the API's request.

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>

#include "CoreTestSupport.h"
#include "basq/Log.h"
#include "hgwy/ApiCore.h"
#include "hgwy/CreateRescueSystemTask.h"

using basq::P;
using basq::String;
using coretest::errorText;
using Status = hgwy::RescueMediaCreator::Status;

namespace {

// Answers the scripted statuses one update after another (the last one
// stays); a confirmation or an abort may end the script early.
class ScriptedCreator : public basq::CBase, public virtual hgwy::IRescueMediaCreation {
 public:
  // The script must hold at least one status: getStatus() reads front() without a check, and
  // update() never removes the last entry, so that stays true for the whole run.
  explicit ScriptedCreator(std::deque<Status> script) : m_script(std::move(script)) {}
  // Atomic, because the test reads these counts while the task's thread may still be calling the
  // creator.
  std::atomic<int> starts{0}, confirmations{0}, aborts{0}, updates{0};
  // A status waiting for the user stays until confirmed, then this one.
  Status afterConfirmation;

  void start() override { ++starts; }
  // Moves the script on by one entry at most. An entry with a userMessage holds it in place: for
  // {Preparing, asking}, the first update drops "Preparing", and later ones leave the question in
  // front until userHasConfirmedMessage() replaces it.
  void update() override {
    ++updates;
    std::lock_guard lock(m_mutex);
    if (m_script.size() > 1 && m_script.front().userMessage.isEmpty()) m_script.pop_front();
  }
  // Copies under the lock, so that an update or a confirmation from another thread cannot change
  // the script during the read.
  void getStatus(Status& status) override {
    std::lock_guard lock(m_mutex);
    status = m_script.front();
  }
  void userHasConfirmedMessage() override {
    ++confirmations;
    std::lock_guard lock(m_mutex);
    // Throws away the rest of the script, not just the question. afterConfirmation is set without
    // the lock, so a test has to fill it before it starts the task's thread.
    m_script = {afterConfirmation};
  }
  void abort() override { ++aborts; }

 private:
  std::mutex m_mutex;
  std::deque<Status> m_script;
};

// Progress values are fractions of 1, with -1 for a step that has no figure. The default result 0
// leaves the task running; the cases below end it with other codes.
Status status(const char* text, double step, double overall, int result = 0, const char* resultText = "",
              const char* url = "") {
  Status s;
  s.statusText = String(text);
  s.stepProgress = step;
  s.overallProgress = overall;
  s.result = result;
  s.resultMessage = String(resultText);
  s.moreInfoUrl = String(url);
  return s;
}

}  // namespace

TEST(CreateRescueSystemTask, EveryResultCodeEndsTheTaskAsTheApiTellsIt) {
  struct Case {
    int code;
    std::string error;
    std::string message, url;
  };
  // The creator gives the same text and URL each time, and the code decides where they go: 1 drops
  // both, 2 and 3 turn the text into an error with a tag of its own, 4 succeeds and passes both
  // on, and an unknown code such as 7 gives an error that names the number instead of the text.
  const Case cases[] = {
      {1, "", "", ""},
      {2, "disk full [lwk:rescueCreationError]", "", ""},
      {3, "disk full [lwk:abortedByUser]", "", ""},
      {4, "", "disk full", "https://example.org/more"},
      {7, "Unknown result value: 7 [lwk:rescueCreationError]", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    P<ScriptedCreator> creator(new ScriptedCreator(
        {status("Downloading", 0.5, 0.25), status("Done", 1, 1, c.code, "disk full", "https://example.org/more")}));
    hgwy::CreateRescueSystemTask task(creator.get());
    // The constructor has already started the creator, before startThread() is called.
    EXPECT_EQ(creator->starts, 1);
    task.startThread();
    ASSERT_TRUE(coretest::waitUntilFinished(task));
    // A task without an error is compared as an empty text, so one line covers success and
    // failure.
    EXPECT_EQ(task.getError() ? std::string(task.getError()->what()) : std::string(), c.error);
    EXPECT_EQ(task.getResultMessage(), c.message);
    EXPECT_EQ(task.getResultUrl(), c.url);
    EXPECT_EQ(task.getResultJson(), "");
    EXPECT_EQ(task.getProgress(), 1.0);
    // The action is empty after the end, although the last status said "Done".
    EXPECT_EQ(task.getAction(), "");
  }
}

TEST(CreateRescueSystemTask, AConfirmationAndAStepWithoutAFigure) {
  Status asking = status("Waiting", 0.2, 0.4);
  asking.userMessage = u"Insert a USB stick";
  P<ScriptedCreator> creator(new ScriptedCreator({status("Preparing", -1.0, 0.3), asking}));
  // Set before startThread(): once the task has confirmed, this status with result 1 is what ends
  // it.
  creator->afterConfirmation = status("Done", 1, 1, 1);
  hgwy::CreateRescueSystemTask task(creator.get());
  task.startThread();
  // The first step knows no figure: none although the overall one is known.
  ASSERT_TRUE(strxtest::waitFor(
      "the task's question", [&] { return task.getUserMessageToConfirm(); }, strxtest::equalTo("Insert a USB stick")));
  EXPECT_EQ(task.getAction(), "Waiting");
  // The figure is the overall 0.4, not the step's 0.2; the step's value only decides whether there
  // is a figure at all.
  EXPECT_DOUBLE_EQ(task.getProgress(), 0.4);
  EXPECT_FALSE(task.isFinished());
  task.userHasConfirmedMessage();
  ASSERT_TRUE(coretest::waitUntilFinished(task));
  EXPECT_FALSE(task.getError());
  EXPECT_EQ(creator->confirmations, 1);
  EXPECT_EQ(task.getUserMessageToConfirm(), "");
}

TEST(CreateRescueSystemTask, TheFirstStatusWithoutAFigureIsMinusOne) {
  P<ScriptedCreator> creator(new ScriptedCreator({status("Preparing", -1.0, 0.3)}));
  // A script of one entry with result 0 never finishes, so the task can only end by being dropped.
  // The shared_ptr lets the test do that with reset() while the thread still runs.
  auto task = std::make_shared<hgwy::CreateRescueSystemTask>(creator.get());
  task->startThread();
  ASSERT_TRUE(strxtest::waitFor(
      "the task's action", [&] { return task->getAction(); }, strxtest::equalTo("Preparing")));
  EXPECT_EQ(task->getProgress(), -1.0);
  // Dropped: the creator is aborted, the thread ends alone.
  P<basq::CLogCapture> log(new basq::CLogCapture());
  // The log capture already exists here, so the record of the ending thread cannot be missed. The
  // abort is counted as soon as reset() returns, whereas the thread ends later and has to be
  // waited for.
  task.reset();
  EXPECT_EQ(creator->aborts, 1);
  ASSERT_TRUE(strxtest::waitForRecord(*log, u"CreateRescueSystemTask failed: Aborted"));
}

TEST(CreateRescueSystemTask, DriverImportsBecomeTheCreatorsSettings) {
  struct Case {
    const char* driverImport;
    bool hostDrivers;
    std::vector<std::string> arguments;
  };
  // "extended" and "all" differ from "basic" only in the driver class they add. A value that is
  // not known counts as "noImport" and raises no error.
  const Case cases[] = {{"noImport", false, {}},
                        {"basic", true, {}},
                        {"extended", true, {"-extended-"}},
                        {"all", true, {"-all-"}},
                        {"whatever", false, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.driverImport);
    const hgwy::RescueBuildOptions o =
        hgwy::makeRescueBuildOptions(Ziza::RescueSystemDriverImport(std::string(c.driverImport)), "D:\\drivers");
    EXPECT_EQ(o.includeHostDrivers, c.hostDrivers);
    EXPECT_EQ(o.driverClasses, c.arguments);
    EXPECT_TRUE(o.excludedDriverIdPatterns.empty());
    EXPECT_EQ(o.userDriverFolder, "D:\\drivers");
    EXPECT_TRUE(o.restartAfterExit);
    EXPECT_TRUE(o.unusedFlag);
  }
}

struct RescueRequests : coretest::CoreMachine {
  hgwy::ApiCore core;
  RescueRequests() {
    initCore(core, {.ipcSuffix = u"-rescue"});
  }
};

// Each request has exactly one unknown value, so the error text shows which check refused it. The
// request object is reused, which is why the media type is made valid before the architecture is
// spoiled.
TEST_F(RescueRequests, UnknownMediaTypesAndArchitecturesFailBeforeACreatorIsMade) {
  Ziza::CreateRescueSystemRequest request;
  request.setMediaType(Ziza::RescueSystemMediaType(std::string("floppy")));
  request.setArchitecture(Ziza::RescueSystemArchitecture::X64());
  EXPECT_EQ(errorText([&] { core.beginCreateRescueSystem(request); }),
            "Unknown RescueSystemMediaType value: floppy [:-1]");
  request.setMediaType(Ziza::RescueSystemMediaType::UsbDrive());
  request.setArchitecture(Ziza::RescueSystemArchitecture(std::string("arm64")));
  EXPECT_EQ(errorText([&] { core.beginCreateRescueSystem(request); }),
            "Unknown RescueSystemArchitecture value: arm64 [:-1]");
}
