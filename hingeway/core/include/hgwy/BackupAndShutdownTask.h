#pragma once
// BackupAndShutdownTask: has the backup service run a list of plans one
// after another and shut the computer down afterwards, and follows the
// batch: "done / total" and its fraction, until the service has neither a
// pending plan nor a shutdown to follow. The shutdown is the service's.
// Dropping the task while the batch runs aborts the batch and its shutdown
// at the service.

#include <list>
#include <string>

#include "basq/Base.h"
#include "basq/Mutex.h"
#include "basq/String.h"
#include "hgwy/LongTask.h"

namespace strx {
class IBackupDaemonController;
}

namespace hgwy {

class BackupAndShutdownTask : public ThreadTask {
 public:
  // Shared by the task and its worker, which may write to it after the
  // task is gone.
  class StatusHolder : public basq::CBase {
   public:
    basq::CMutex mutex;
    basq::String action GUARDED_BY(mutex);
    double progress GUARDED_BY(mutex) = -1.0;
  };

  // The service is asked about the batch once a pass, a pass at most every
  // this many milliseconds (at once when the task is dropped).
  static constexpr int kPassPauseMillis = 1000;

  BackupAndShutdownTask(strx::IBackupDaemonController* serviceController, const std::list<basq::String>& planIds);
  ~BackupAndShutdownTask() override;

  double getProgress() override;
  std::string getAction() override;

 private:
  basq::P<StatusHolder> m_statusHolder;
};

}  // namespace hgwy
