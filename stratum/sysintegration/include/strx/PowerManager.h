#pragma once
// Keeping the machine awake during a run and waking it for the next one.
// Both requests are tokens: the effect lasts while the returned object is
// held and ends with its last reference.

#include "basq/Base.h"
#include "basq/Time.h"

namespace strx {

class IPowerManager : public virtual basq::IBase {
 public:
  virtual basq::P<basq::IBase> beginPreventSleep(bool flag) = 0;
  // Throws basq::CError when the system cannot set one.
  virtual basq::P<basq::IBase> createSystemWakeTimer(const basq::CTime& time) = 0;
};

// Hands each request to the process's system manager.
class CPowerManager : public basq::CBase, public virtual IPowerManager {
 public:
  basq::P<basq::IBase> beginPreventSleep(bool flag) override;
  basq::P<basq::IBase> createSystemWakeTimer(const basq::CTime& time) override;
};

}  // namespace strx
