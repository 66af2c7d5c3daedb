#pragma once
// Open objects by handle: a random UUID in its 36-character lower-case
// form. Each lookup, insertion and removal takes the table's lock, which is
// released before the caller uses or releases the object.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "basq/Mutex.h"

namespace LampwickLib::Api {

// A new random UUID (version 4) from the system's secure generator,
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"; the server key is one too.
std::string NewHandle();

template <class T>
class HandleTable {
 public:
  std::string Register(std::shared_ptr<T> object) {
    basq::CMutexLock lock(m_mutex);
    for (;;) {
      auto handle = NewHandle();
      if (m_objects.emplace(handle, object).second) return handle;
    }
  }
  // Null for an unknown handle.
  std::shared_ptr<T> Find(const std::string& handle) const {
    basq::CMutexLock lock(m_mutex);
    const auto it = m_objects.find(handle);
    return it == m_objects.end() ? nullptr : it->second;
  }
  // The removed object, for the caller to release outside the lock.
  std::shared_ptr<T> Remove(const std::string& handle) {
    basq::CMutexLock lock(m_mutex);
    const auto it = m_objects.find(handle);
    if (it == m_objects.end()) return nullptr;
    auto object = std::move(it->second);
    m_objects.erase(it);
    return object;
  }

 private:
  mutable basq::CMutex m_mutex;
  std::map<std::string, std::shared_ptr<T>> m_objects GUARDED_BY(m_mutex);
};

}  // namespace LampwickLib::Api
