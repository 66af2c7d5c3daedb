/*
 * Runs a rescue media creation on a background thread and lets other threads poll its progress,
 * questions and outcome. The constructor starts the creator, and startThread then starts the loop
 * in Work::run, which updates the creator, copies its status through apply and sleeps, until a
 * final status, an interruption or an exception ends it. The getters read that copied state under
 * the mutex in Work. Work is shared between the task and the thread's function, so it survives the
 * task being destroyed while the loop still runs.
 */
#include "hgwy/CreateRescueSystemTask.h"

#include "basq/Log.h"
#include "hgwy/Enums.h"

namespace hgwy {

using basq::String;

namespace {

// Forwards calls unchanged to a concrete creator so that the task can work against the interface
// alone, and holds a reference that keeps the creator alive as long as the wrapper.
class ProductCreator : public basq::CBase, public virtual IRescueMediaCreation {
 public:
  explicit ProductCreator(RescueMediaCreator* creator) : m_creator(creator) {}
  void start() override { m_creator->start(); }
  void update() override { m_creator->update(); }
  void getStatus(RescueMediaCreator::Status& status) override { m_creator->getStatus(status); }
  void userHasConfirmedMessage() override { m_creator->userHasConfirmedMessage(); }
  void abort() override { m_creator->abort(); }

 private:
  basq::P<RescueMediaCreator> m_creator;
};

}  // namespace

basq::P<IRescueMediaCreation> wrapRescueMediaCreator(RescueMediaCreator* creator) {
  return new ProductCreator(creator);
}

RescueBuildOptions makeRescueBuildOptions(const Ziza::RescueSystemDriverImport& driverImport,
                                          const std::string& customDriverImportFolder) {
  RescueBuildOptions options;
  const std::string value = driverImport.getValue();
  // "basic" includes host drivers without naming a driver class, while "extended" and "all" each
  // add one class as well. Any other value leaves the flag false and the class list without an
  // addition.
  options.includeHostDrivers = value == "basic" || value == "extended" || value == "all";
  if (value == "extended") options.driverClasses.push_back("-extended-");
  if (value == "all") options.driverClasses.push_back("-all-");
  options.userDriverFolder = customDriverImportFolder;
  options.restartAfterExit = true;
  options.unusedFlag = true;
  return options;
}

// State shared by the worker and the task. The mutex guards everything except creator, which both
// sides call without the lock, so an implementation has to cope with calls from two threads.
class CreateRescueSystemTask::Work : public basq::CBase {
 public:
  explicit Work(IRescueMediaCreation* creator) : creator(creator) {}

  void run(basq::CThread& thread);
  // True when the status ends the creation.
  bool apply(const RescueMediaCreator::Status& status);

  const basq::P<IRescueMediaCreation> creator;
  basq::CMutex mutex;
  // Holds -1.0 until the first status arrives, and again whenever the current step reports -1.0.
  double progress GUARDED_BY(mutex) = -1.0;
  std::string action GUARDED_BY(mutex);
  std::string userMessage GUARDED_BY(mutex);
  bool finished GUARDED_BY(mutex) = false;
  std::string resultMessage GUARDED_BY(mutex);
  std::string resultUrl GUARDED_BY(mutex);
  std::shared_ptr<ApiCoreError> error GUARDED_BY(mutex);
};

bool CreateRescueSystemTask::Work::apply(const RescueMediaCreator::Status& status) {
  // Copied out of the locked block so that logging happens after the mutex is released and does
  // not hold up the getters.
  std::shared_ptr<ApiCoreError> failure;
  {
    basq::CMutexLock lock(mutex);
    // With an overall progress of 0.4, a step progress of 0.5 publishes 0.4, but a step progress
    // of -1.0 publishes -1.0.
    progress = status.stepProgress == -1.0 ? -1.0 : status.overallProgress;
    action = status.statusText.toUTF8();
    userMessage = status.userMessage.toUTF8();
    // While the creation runs, only the three fields above change; the error and result fields are
    // written once it ends.
    if (status.result == RescueMediaCreator::ResultRunning) return false;
    switch (status.result) {
      case RescueMediaCreator::ResultSuccess: break;
      case RescueMediaCreator::ResultError:
        error = std::make_shared<ApiCoreError>(Ziza::ErrorCode("rescueCreationError"), status.resultMessage.toUTF8());
        break;
      case RescueMediaCreator::ResultAborted:
        error = std::make_shared<ApiCoreError>(Ziza::ErrorCode("abortedByUser"), status.resultMessage.toUTF8());
        break;
      // Counts as success: no error is set, but the text and link are kept for the caller to show.
      case RescueMediaCreator::ResultMessage:
        resultMessage = status.resultMessage.toUTF8();
        resultUrl = status.moreInfoUrl.toUTF8();
        break;
      // An unknown value ends the task with an error, as otherwise the loop would keep polling a
      // state it cannot interpret.
      default:
        error = std::make_shared<ApiCoreError>(Ziza::ErrorCode("rescueCreationError"),
                                               "Unknown result value: " + std::to_string(status.result));
    }
    failure = error;
  }
  if (failure)
    basq::log(basq::LogError, u"CreateRescueSystemTask ended with error: " + String::fromUTF8(failure->what()));
  else
    basq::logInfo(u"CreateRescueSystemTask ended successfully.");
  return true;
}

void CreateRescueSystemTask::Work::run(basq::CThread& thread) {
  basq::logInfo(u"CreateRescueSystemTask begins...");
  try {
    for (;;) {
      creator->update();
      RescueMediaCreator::Status status;
      creator->getStatus(status);
      if (apply(status)) break;
      // The creator is updated every 200 ms, so its questions reach the user soon.
      if (!thread.sleepInterruptible(200)) {
        // An interrupted sleep reports the same error code as a creator that says it was aborted.
        basq::CMutexLock lock(mutex);
        error = std::make_shared<ApiCoreError>(Ziza::ErrorCode("abortedByUser"), "Aborted");
        break;
      }
    }
  } catch (...) {
    // Converted before the lock is taken, so the getters do not wait for it.
    std::shared_ptr<ApiCoreError> failure = loggedCurrentExceptionAsTaskError(u"Exception in CreateRescueSystemTask");
    basq::CMutexLock lock(mutex);
    error = failure;
  }
  std::shared_ptr<ApiCoreError> failure;
  {
    basq::CMutexLock lock(mutex);
    failure = error;
  }
  if (failure)
    basq::log(basq::LogError, u"CreateRescueSystemTask failed: " + String::fromUTF8(failure->what()));
  else
    basq::logInfo(u"CreateRescueSystemTask finished successfully");
  // finished is set last and under the same lock as the final progress, after any error has been
  // stored, so a poller that sees it true can read the definitive outcome. Progress becomes 1.0 on
  // failure as well; only getError tells the two apart.
  basq::CMutexLock lock(mutex);
  progress = 1.0;
  action.clear();
  finished = true;
}

CreateRescueSystemTask::CreateRescueSystemTask(IRescueMediaCreation* creator) : m_work(new Work(creator)) {
  // If start throws, the constructor fails before a thread exists, and the destructor with its
  // abort call does not run.
  m_work->creator->start();
  // The function captures its own reference to Work and not the task, which may be gone before the
  // loop ends.
  m_thread = new FuncThread(u"hgwy.createRescueSystem",
                            [work = m_work] { work->run(*basq::CThread::getCurrentThread()); });
}

CreateRescueSystemTask::~CreateRescueSystemTask() {
  try {
    // An exception leaving a destructor would terminate the program, so a failing abort is logged
    // and the thread is still told to stop.
    m_work->creator->abort();
  } catch (const std::exception& e) {
    basq::logError(e, u"Error aborting the rescue media creation. Ignoring.");
  }
  m_thread->stop(false);
}

void CreateRescueSystemTask::startThread() { m_thread->start(); }

// Each getter returns a copy made under the lock. Two calls in a row may reflect different
// statuses until isFinished returns true, after which the worker writes nothing more.
#define HGWY_RESCUE_FIELD(type, getter, field) \
  type CreateRescueSystemTask::getter() {      \
    basq::CMutexLock lock(m_work->mutex);      \
    return m_work->field;                      \
  }
HGWY_RESCUE_FIELD(double, getProgress, progress)
HGWY_RESCUE_FIELD(std::string, getAction, action)
HGWY_RESCUE_FIELD(std::string, getUserMessageToConfirm, userMessage)
HGWY_RESCUE_FIELD(bool, isFinished, finished)
HGWY_RESCUE_FIELD(std::shared_ptr<ApiCoreError>, getError, error)
HGWY_RESCUE_FIELD(std::string, getResultMessage, resultMessage)
HGWY_RESCUE_FIELD(std::string, getResultUrl, resultUrl)
#undef HGWY_RESCUE_FIELD

void CreateRescueSystemTask::userHasConfirmedMessage() { m_work->creator->userHasConfirmedMessage(); }

}  // namespace hgwy
