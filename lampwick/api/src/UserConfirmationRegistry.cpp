#include "lampwick/UserConfirmationRegistry.h"

#include "hgwy/LongTask.h"
#include "lampwick/HandleTable.h"

namespace LampwickLib::Util {

std::string UserConfirmationRegistry::RegisterUserConfirmation(const std::shared_ptr<hgwy::LongTask>& task) {
  basq::CMutexLock lock(m_mutex);
  for (;;) {
    auto id = Api::NewHandle();
    if (m_tasks.emplace(id, task).second) return id;
  }
}

bool UserConfirmationRegistry::NotifyUserConfirmation(const std::string& id) {
  std::shared_ptr<hgwy::LongTask> task;
  {
    basq::CMutexLock lock(m_mutex);
    const auto it = m_tasks.find(id);
    if (it == m_tasks.end()) return false;
    task = it->second.lock();
    m_tasks.erase(it);
  }
  // The task is told outside the lock: its answer may take its own locks.
  if (task) task->userHasConfirmedMessage();
  return true;
}

}  // namespace LampwickLib::Util
