// The core's operations of the in-app service channel: its menu, its check
// and the trigger of one entry, each on a task of the channel's manager.

#include "hgwy/ApiCore.h"
#include "hgwy/ConnectionErrors.h"
#include "hgwy/VorInetManager.h"

namespace hgwy {

Ziza::VorInetMenuItemList ApiCore::getVorInetMenuItems() {
  return withConnectionErrors([&] { return m_vorInetManager ? m_vorInetManager->getMenuItems() : Ziza::VorInetMenuItemList(); });
}

std::shared_ptr<LongTask> ApiCore::beginVorInetCheck(int64_t uiProcessId) {
  return withConnectionErrors(
      [&]() -> std::shared_ptr<LongTask> { return std::make_shared<VorInetCheckTask>(m_vorInetManager.get(), uiProcessId); });
}

std::shared_ptr<LongTask> ApiCore::beginTriggerVorInetMenuItem(const Ziza::VorInetMenuItemId& id) {
  return withConnectionErrors(
      [&]() -> std::shared_ptr<LongTask> { return std::make_shared<VorInetTriggerMenuItemTask>(m_vorInetManager.get(), id); });
}

}  // namespace hgwy
