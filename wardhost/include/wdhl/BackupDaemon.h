#pragma once
// The backup service's daemon: builds the service configuration and core,
// initialises the core (each step a start-up check point) and calls its
// work until told to stop. While the core's watchdog sees work calls end,
// a thread pets the supervisor's watchdog; after a hang verdict it stops,
// so that the supervisor kills and restarts the service.

#include <atomic>

#include "basq/Thread.h"
#include "basq/Time.h"
#include "snlx/Daemon.h"
#include "strx/BackupDaemonCore.h"

namespace wdhl {

class CBackupDaemon : public snlx::CDaemon {
 public:
  // crashAfterMillis -1: no crash test.
  CBackupDaemon(const basq::String& daemonID, const WindowsPath& controlFolder, const basq::String& idForPaths,
                const basq::String& productID, const basq::String& edition, const basq::String& version,
                const basq::String& backupAPIURL, const basq::String& ipcAppID, const WindowsPath& appBaseFolder,
                int crashAfterMillis, bool crashInMainThread);
  ~CBackupDaemon() override;

  void init(snlx::IDaemonOperationProgress* progress) override;
  void run() override;

  class CInitProgress : public basq::CBase, public virtual strx::CBackupDaemonCore::IInitProgress {
   public:
    explicit CInitProgress(snlx::IDaemonOperationProgress* progress) : m_progress(progress) {}
    void onInitProgress() override {
      if (m_progress) m_progress->onOperationStepDone();
    }

   private:
    snlx::IDaemonOperationProgress* m_progress;  // not counted
  };

  class CCrashThread : public basq::CThread {
   public:
    explicit CCrashThread(const basq::CTime& crashTime) : m_crashTime(crashTime) {}
    ~CCrashThread() override { stop(true); }

   protected:
    void runImpl() override;

   private:
    basq::CTime m_crashTime;
  };

 private:
  class CWatchdogPetter;

  basq::P<strx::CBackupDaemonCore> m_core;
  basq::P<CCrashThread> m_crashThread;
  basq::CTime m_crashTime;
  int m_crashAfterMillis;
  bool m_crashInMainThread;
};

// Ends the process through the installed crash handler.
[[noreturn]] void crashNow();

}  // namespace wdhl
