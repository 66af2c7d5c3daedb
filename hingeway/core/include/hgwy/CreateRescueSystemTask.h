#pragma once
// CreateRescueSystemTask: drives a rescue medium's creation on a thread of
// its own, a pass at most every 200 ms, and passes its status on: the
// step's text, its progress (-1 while the step knows none), a message for
// the user to confirm, and at the end a message and address for the user
// (code 4) or the error. Dropping the task aborts the creation; the
// creator and the task's status live in a holder that the thread keeps,
// so the thread may end after the task is gone.

#include <memory>
#include <string>

#include "basq/Base.h"
#include "basq/Mutex.h"
#include "basq/String.h"
#include "hgwy/LongTask.h"
#include "hgwy/RescueMediaCreator.h"

namespace Ziza {
class RescueSystemDriverImport;
}

namespace hgwy {

// What the task asks of a creator (RescueMediaCreator in the product, a
// double in tests). update and getStatus come from the task's thread,
// userHasConfirmedMessage and abort from any thread.
class IRescueMediaCreation : public virtual basq::IBase {
 public:
  virtual void start() = 0;
  virtual void update() = 0;
  virtual void getStatus(RescueMediaCreator::Status& status) = 0;
  virtual void userHasConfirmedMessage() = 0;
  virtual void abort() = 0;
};

// The product's creator behind that interface.
basq::P<IRescueMediaCreation> wrapRescueMediaCreator(RescueMediaCreator* creator);

// The creator's driver settings for the API's driver import: "noImport"
// and unknown values none, "basic" the host's drivers, "extended" and "all"
// those with "-extended-" or "-all-".
RescueBuildOptions makeRescueBuildOptions(const Ziza::RescueSystemDriverImport& driverImport,
                                          const std::string& customDriverImportFolder);

class CreateRescueSystemTask : public LongTask {
 public:
  class Work;

  // Starts the creator; the begin operation starts the thread.
  explicit CreateRescueSystemTask(IRescueMediaCreation* creator);
  // Aborts the creator and asks the thread to stop; does not wait.
  ~CreateRescueSystemTask() override;
  void startThread();

  double getProgress() override;
  std::string getAction() override;
  std::string getUserMessageToConfirm() override;
  void userHasConfirmedMessage() override;
  bool isFinished() override;
  std::shared_ptr<ApiCoreError> getError() override;
  std::string getResultMessage() override;
  std::string getResultUrl() override;

 private:
  basq::P<Work> m_work;
  basq::P<FuncThread> m_thread;
};

}  // namespace hgwy
