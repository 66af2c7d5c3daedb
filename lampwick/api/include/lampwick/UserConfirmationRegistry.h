#pragma once
// The messages that long tasks ask the user to confirm, by identifier (a
// random UUID). The registry refers to the tasks without owning them: a task
// released before the user answers is simply not told. Any thread.

#include <map>
#include <memory>
#include <string>

#include "basq/Mutex.h"

namespace hgwy {
class LongTask;
}

namespace LampwickLib::Util {

class UserConfirmationRegistry {
 public:
  std::string RegisterUserConfirmation(const std::shared_ptr<hgwy::LongTask>& task);
  // True when the identifier was known: the task (if it still exists) has
  // been told and the identifier is gone. Other identifiers of the same
  // task stay.
  bool NotifyUserConfirmation(const std::string& id);

 private:
  basq::CMutex m_mutex;
  std::map<std::string, std::weak_ptr<hgwy::LongTask>> m_tasks GUARDED_BY(m_mutex);
};

}  // namespace LampwickLib::Util
