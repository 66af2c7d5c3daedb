#pragma once
// Ending a running user-interface application in order from anywhere in
// the process: the exit itself always runs on the main thread.

#include "basq/SystemSignal.h"
#include "paneli/Action.h"

namespace paneli {

// Asks the application object to close its windows and exit; does nothing
// without one.
class CExitAppAction : public CAction {
 public:
  // force: the windows may not refuse to close.
  explicit CExitAppAction(bool force = false) : m_force(force) {}
  void performAction() override;

 private:
  bool m_force;
};

// Posts one exit action per system signal, whatever the signal.
class CExitAppSystemSignalHandler : public basq::CBase, public basq::ISystemSignalHandler {
 public:
  explicit CExitAppSystemSignalHandler(bool force = true) : m_force(force) {}
  void handleSystemSignal(basq::SysSignal signal) override;

 private:
  bool m_force;
};

}  // namespace paneli
