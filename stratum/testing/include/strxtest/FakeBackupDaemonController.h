/*
 * Stands in for the service controller where the code under test should only ask for a running
 * backup to stop. That one request goes through a counter, an optional callback and an optional
 * error, which the test sets up beforehand and inspects afterwards. The health query reports a
 * working service, and every other request throws, so an unexpected call shows up as an error
 * instead of passing with a made-up result.
 */
#pragma once
// A service controller client for tests: counts its calls, runs a check
// the test gives (what must hold when the service would be asked) and can
// fail like the IPC exchange does.

#include <atomic>
#include <functional>

#include "basq/Error.h"
#include "strx/BackupDaemonController.h"

namespace strxtest {

class CFakeBackupDaemonController : public basq::CBase, public virtual strx::IBackupDaemonController {
 public:
  // Atomic, so a test may read it while another thread makes the call; the two members below have
  // no such protection and should be set before that thread starts.
  std::atomic<int> stopBackupCalls{0};
  std::function<void()> onStopBackup;  // runs first when set
  basq::P<basq::CError> failure;       // thrown when set

  void stopBackupIfNecessary() override {
    // Counted before anything can throw, so a call that fails in the callback or through the set
    // error still shows up here.
    ++stopBackupCalls;
    if (onStopBackup) onStopBackup();
    // The error stays set after the throw, so later calls fail too until the test clears it.
    if (failure) failure->throwClone();
  }

  // Not asked of this fake.
  bool isDaemonOk() override { return true; }
  basq::P<strx::IBackupPlanStatusChecker> activateBackupPlan(const strx::IBackupPlanBase*, wxWindow*) override { unused(); }
  void deactivateBackupPlan(const basq::String&, const WindowsPath&, wxWindow*) override { unused(); }
  basq::P<strx::IBackupPlanStatusChecker> activateBackupPlanAdmin(const strx::IBackupPlanBase*) override { unused(); }
  void deactivateBackupPlanAdmin(const basq::String&, const WindowsPath&) override { unused(); }
  void reloadAllPlans() override { unused(); }
  bool isBackupPlanActivated(const basq::String&) override { unused(); }
  basq::P<strx::CRestoreClient> restoreBackup(strx::IBackupLocation*, const WindowsPath&, basq::IFileSystem*,
                                              const basq::CURI&, const basq::CProps&, strx::CBackupItem*, bool,
                                              basq::CTime) override {
    unused();
  }
  bool shouldStart(const basq::String&, basq::CTime) override { unused(); }
  void startBackup(const basq::String&) override { unused(); }
  void startBackupsAndShutDown(const basq::TArray<basq::String>&) override { unused(); }
  const basq::TArray<basq::String> getPendingBatchModeBackups(bool&) override { unused(); }
  void abortBackup(const basq::String&) override { unused(); }
  void abortShutDownBackup() override { unused(); }
  void pause() override { unused(); }
  void unpause() override { unused(); }
  void disableStealth() override { unused(); }
  void reenableStealth() override { unused(); }
  basq::PC<strx::CStorageSystemInfo> queryStorageSystemInfo() override { unused(); }
  basq::P<strx::CBackupDaemonAsyncCheckLogin> startAsyncCheckLogin(WindowsPath, basq::String, basq::String) override {
    unused();
  }
  void updatePlan(const basq::String&, bool) override { unused(); }

 private:
  // Being noreturn lets the overrides with a return type call this as their whole body, with no
  // value to return.
  [[noreturn]] static void unused() { throw basq::CError("not part of the fake service controller"); }
};

}  // namespace strxtest
