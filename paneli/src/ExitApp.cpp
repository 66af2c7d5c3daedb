#include "paneli/ExitApp.h"

#include "paneli/AppBase.h"

namespace paneli {

void CExitAppAction::performAction() {
  if (CAppBase* app = CAppBase::get()) app->scheduleExit(m_force);
}

void CExitAppSystemSignalHandler::handleSystemSignal(basq::SysSignal) {
  basq::P<CAction> action(new CExitAppAction(m_force));
  action->post();
}

}  // namespace paneli
