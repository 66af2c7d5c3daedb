/*
 * Runs the backup core as a daemon: the constructor loads the settings and builds the core, init
 * brings it up with progress passed on through an adapter, and run calls the core's work until a
 * stop is asked for. While run is active, a petter thread sends the supervisor signs of life, and
 * a hang reported by the core's watchdog silences it. A crash delay other than -1 makes run, or a
 * thread it starts, fault on purpose once the delay is over.
 */
#include "wdhl/BackupDaemon.h"

#include <signal.h>

#include "basq/Log.h"
#include "strx/ImageBackupVerifier.h"
#include "strx/ServiceConfiguration.h"
#include "win/ServiceControl.h"

namespace wdhl {

// Pets the supervisor every second until the core's watchdog suspects a
// hang.
class CBackupDaemon::CWatchdogPetter : public basq::CThread, public virtual strx::CBackupDaemonWatchDog::IHangListener {
 public:
  CWatchdogPetter() : basq::CThread("wdhl.backupDaemon.watchdogPetter") {}
  // Stops the thread here, while m_hung and this class's runImpl still exist; in the base
  // destructor both would already be gone.
  ~CWatchdogPetter() override { stop(true); }
  // The exchange lets only the first report write the log record. Nothing sets m_hung back to
  // false, so the pets stay off even if the work moves on later.
  void onSuspectedHang(basq::CTimeSpan running) override {
    if (!m_hung.exchange(true))
      basq::logError("The service's work has hung for " + basq::toString(running.toSeconds()) +
                     " s; no more signs of life go to the supervisor.");
  }

 protected:
  void runImpl() override {
    while (checkContinue()) {
      if (!m_hung) win::petServiceWatchdog();
      // A pet a second, well inside the supervisor's watchdog time.
      sleepInterruptible(1000);
    }
  }

 private:
  std::atomic<bool> m_hung{false};
};

// The abort is reached only if raise comes back, so no caller continues after this call.
void crashNow() {
  // Through the crash handler, as a real fault would go.
  ::raise(SIGSEGV);
  ::abort();
}

CBackupDaemon::CBackupDaemon(const basq::String& daemonID, const WindowsPath& controlFolder,
                             const basq::String& idForPaths, const basq::String& productID,
                             const basq::String& edition, const basq::String& version,
                             const basq::String& backupAPIURL, const basq::String& ipcAppID,
                             const WindowsPath& appBaseFolder, int crashAfterMillis, bool crashInMainThread)
    : snlx::CDaemon(daemonID, controlFolder),
      m_crashAfterMillis(crashAfterMillis),
      m_crashInMainThread(crashInMainThread) {
  basq::P<strx::CConfiguration> configuration(new strx::CConfiguration(
      controlFolder, idForPaths, productID, edition, version, backupAPIURL, ipcAppID, appBaseFolder));
  // The service's own timings (service.ini of the control folder) over the
  // defaults; the watchdog takes its thresholds when the core is made.
  configuration->loadServiceSettings();
  // The plans' verifier operations check image backup folders as well.
  strx::CImageBackupVerifierParts::installAsDefault();
  m_core = new strx::CBackupDaemonCore(configuration.get(), nullptr, strx::CBackupDaemonCore::kStealthEnabled,
                                       configuration->getTimings().initialWait,
                                       strx::CBackupDaemonCore::kAnalyticsEnabled, strx::CBackupDaemonCore::Service);
}

CBackupDaemon::~CBackupDaemon() {
  try {
    m_crashThread = nullptr;
    m_core = nullptr;
  } catch (...) {
    basq::onExceptionInDestructorIgnored("wdhl::CBackupDaemon::~CBackupDaemon");
  }
}

void CBackupDaemon::init(snlx::IDaemonOperationProgress* progress) {
  basq::P<CInitProgress> adapter(new CInitProgress(progress));
  m_core->init(adapter.get());
}

void CBackupDaemon::run() {
  basq::logInfo("CBackupDaemon::run called.");
  basq::P<CWatchdogPetter> petter(new CWatchdogPetter());
  m_core->getWatchDog()->setHangListener(petter.get());
  petter->start();
  try {
    if (m_crashAfterMillis == -1) {
      basq::logInfo("Not scheduling crash");
    } else {
      m_crashTime = basq::CTime::now() + basq::CTimeSpan::fromMillis(m_crashAfterMillis);
      // The main-thread branch below tests isValid, so an invalid sum would skip the crash; now
      // makes it due at once instead.
      if (!m_crashTime.isValid()) m_crashTime = basq::CTime::now();
      basq::logWarning("Scheduling daemon crash at " + basq::CTimeFields::fromTimeUTC(m_crashTime).toISODateTime(3) +
                       " in " + (m_crashInMainThread ? "main thread" : "extra thread") + ".");
      if (!m_crashInMainThread) {
        m_crashThread = new CCrashThread(m_crashTime);
        m_crashThread->start();
      }
    }
    if (m_crashInMainThread && m_crashTime.isValid()) {
      while (!shouldStop()) {
        // The time is looked at only between two work calls. With a delay of 3000 ms and a work
        // call lasting from 2 s to 5 s, the crash comes at about 5 s.
        if (basq::CTime::now() >= m_crashTime) {
          basq::logInfo("Daemon crashing NOW from main thread!");
          crashNow();
        }
        m_core->work();
      }
      basq::logError("Main thread run finished without causing crash.");
    } else {
      while (!shouldStop()) m_core->work();
    }
  } catch (const std::exception& e) {
    basq::logError(e, "CBackupDaemon::run aborted with exception.", basq::String());
    // The petter is a local of run, so the watchdog lets go of it before the rethrow unwinds the
    // stack.
    m_core->getWatchDog()->setHangListener(nullptr);
    throw;
  }
  m_core->getWatchDog()->setHangListener(nullptr);
  basq::logInfo("CBackupDaemon::run finished.");
}

void CBackupDaemon::CCrashThread::runImpl() {
  while (checkContinue()) {
    if (basq::CTime::now() >= m_crashTime) {
      basq::logInfo("Daemon crashing NOW from extra thread!");
      crashNow();
    }
    // Looks every 100 ms so that the crash comes close to its time.
    sleepInterruptible(100);
  }
  // Reached only when the thread is told to stop before the crash time, as crashNow does not
  // return.
  basq::logError("Crash thread exited without causing crash.");
}

}  // namespace wdhl
