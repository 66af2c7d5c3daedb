#pragma once
// Stealth pacing: backup workers call waitIfNecessary in their loops, and
// while stealth is on the one pace controller of the service holds them all
// for 500 ms at most once every 10 seconds, polling the stealth operation
// controller before and after each pause. A test can also gate runs on a
// file (see setRunGate).

#include <atomic>
#include <mutex>

#include "basq/Base.h"
#include "basq/Path.h"
#include "basq/Stealth.h"
#include "basq/Time.h"

namespace strx {

// Holds the caller for a moment while stealth pacing is on.
class IPaceController : public virtual basq::IBase {
 public:
  virtual void waitIfNecessary() = 0;
  // Whether a run that has handled this many bytes of file data waits at
  // its next work step rather than doing it.
  virtual bool holdsRunAt(int64_t /*handledBytes*/) { return false; }
};

class CBackupPaceController : public basq::CBase, public virtual IPaceController {
 public:
  // Stealth holds a backup 500 ms about every 10 seconds: the user's work gets the disk, the run still ends.
  static constexpr int64_t kPauseMillis = 500;
  static constexpr int64_t kPollIntervalSeconds = 10;

  // The stealth operation controller may be null: the pauses still happen.
  explicit CBackupPaceController(basq::CStealthOpController* stealth = nullptr);

  // Takes effect at each worker's next call.
  void setStealthEnabled(bool enabled) { m_stealthEnabled.store(enabled); }
  bool isStealthEnabled() const { return m_stealthEnabled.load(); }

  // Any number of worker threads at once; sleeps through basq::CThread.
  void waitIfNecessary() override;

  // While the file exists and holds a whole number N, a run that has handled
  // N bytes or more holds: tests decide how far a run gets. A missing file
  // or other text holds nothing. The file is read at each work step.
  void setRunGate(const basq::TPathImpl<basq::CWindowsPathTraits>& file);
  bool holdsRunAt(int64_t handledBytes) override;

 private:
  void poll();

  std::mutex m_mutex;
  basq::CTime m_lastPollTime;            // guarded by m_mutex; when the last pause began
  basq::CTime m_waitUntilTime;           // guarded by m_mutex; end of the pending pause
  basq::CTime m_warningsSuppressedUntil; // guarded by m_mutex
  basq::P<basq::CStealthOpController> m_stealth;
  std::atomic<bool> m_stealthEnabled{true};
  std::string m_runGate;  // host path; set before the workers start
};

}  // namespace strx
