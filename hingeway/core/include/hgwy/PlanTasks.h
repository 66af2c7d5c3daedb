#pragma once
// The two long tasks that change a plan's storage, on the client side only
// (the service's registered copy changes through the registration):
//
// ChangeBackupLocationExceptInServiceRegistrationTask moves a plan to a new
// location: it blocks the plan at the service, copies the backup data there
// (or makes the empty folder a storage), drops the plan's in-progress state
// and saves the plan with its new location. A run in progress, which cannot
// go on without that state, is then aborted through the service, so that
// the plan's status shows its end. A new location equal to or
// inside the current backup folder is refused before anything is made
// there (a copy would descend into its own output). Dropping the task
// stops the copy at its next check; the plan is not saved then, files
// already copied stay.
//
// DeletePlanExceptServiceRegistrationTask takes a plan out of the client
// plan directory, with its backup data on request.

#include <cstdint>
#include <memory>

#include "basq/Base.h"
#include "basq/FileSystem.h"
#include "basq/FileSystemLogin.h"
#include "basq/Mutex.h"
#include "basq/Path.h"
#include "basq/Time.h"
#include "basq/URI.h"
#include "hgwy/LongTask.h"

namespace strx {
class CConfiguration;
class IBackupDaemonController;
class IBackupPlanBase;
class IBackupPlanDirectory;
}  // namespace strx

namespace hgwy {

class ChangeBackupLocationExceptInServiceRegistrationTask : public LongTask {
 public:
  // Everything the copy uses, shared by the task and its thread, which
  // runs on alone when the task is dropped.
  class Work;

  ChangeBackupLocationExceptInServiceRegistrationTask(strx::IBackupPlanBase* plan,
                                                      basq::CFileSystemLoginManager* loginManager,
                                                      const basq::CURI& newLocationUri, bool copyBackupData,
                                                      const basq::String& planId,
                                                      strx::IBackupDaemonController* serviceController,
                                                      strx::IBackupPlanDirectory* planDirectory,
                                                      strx::CConfiguration* configuration);
  // Asks the thread to stop; does not wait for it.
  ~ChangeBackupLocationExceptInServiceRegistrationTask() override;

  // The begin operation starts the work.
  void start();

  double getProgress() override;
  bool isFinished() override;
  std::shared_ptr<ApiCoreError> getError() override;

 private:
  basq::P<Work> m_work;
  basq::P<FuncThread> m_thread;
};

class DeletePlanExceptServiceRegistrationTask : public ThreadTask {
 public:
  DeletePlanExceptServiceRegistrationTask(strx::IBackupPlanDirectory* planDirectory,
                                          const basq::TPathImpl<basq::CWindowsPathTraits>& plansFolder,
                                          strx::IBackupDaemonController* serviceController,
                                          strx::CConfiguration* configuration, const strx::IBackupPlanBase& plan,
                                          bool deleteBackupData);
};

}  // namespace hgwy
