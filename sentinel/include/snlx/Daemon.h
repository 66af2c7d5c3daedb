#pragma once
// The long-lived body of a service, and the progress through which it
// reports the steps of its start-up.

#include "basq/Base.h"
#include "basq/Mutex.h"
#include "basq/Path.h"
#include "basq/String.h"

namespace snlx {

class IDaemonOperationProgress : public virtual basq::IBase {
 public:
  // One step of the current long operation (start-up) is finished.
  virtual void onOperationStepDone() = 0;
};

class CDaemon : public basq::CBase {
 public:
  using WindowsPath = basq::TPathImpl<basq::CWindowsPathTraits>;

  CDaemon(const basq::String& daemonID, const WindowsPath& controlFolder)
      : m_daemonID(daemonID), m_controlFolder(controlFolder) {}

  basq::String getDaemonID() const { return m_daemonID; }
  WindowsPath getControlFolder() const { return m_controlFolder; }
  bool shouldStop() const;
  // From any thread, before, during or after run; never undone.
  void signalStop();

  // A derived daemon reports each step of its start-up to the progress.
  virtual void init(IDaemonOperationProgress* progress);
  // The main loop; returns when the daemon has finished, normally once
  // shouldStop is true.
  virtual void run() = 0;

 private:
  mutable basq::CMutex m_mutex;
  basq::String m_daemonID;
  WindowsPath m_controlFolder;
  bool m_stopRequested GUARDED_BY(m_mutex) = false;
};

}  // namespace snlx
