#include "strx/PowerManager.h"

#include "basq/SystemManager.h"

namespace strx {

basq::P<basq::IBase> CPowerManager::beginPreventSleep(bool flag) {
  return basq::CSystemManager::get().beginPreventSleep(flag);
}

basq::P<basq::IBase> CPowerManager::createSystemWakeTimer(const basq::CTime& time) {
  return basq::CSystemManager::get().createSystemWakeTimer(time);
}

}  // namespace strx
