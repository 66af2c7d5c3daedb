#pragma once
// The services control manager as the VSS repairs use it: by service name.
// Failures are basq::CError.

#include "basq/Base.h"
#include "basq/String.h"

namespace strx {

class IVSSServiceControl : public virtual basq::IBase {
 public:
  virtual bool isDisabled(const basq::String& service) = 0;
  // Start type automatic with autostart, on demand otherwise.
  virtual void enable(const basq::String& service, bool autostart) = 0;
  virtual bool isStopped(const basq::String& service) = 0;
  virtual void start(const basq::String& service) = 0;
  virtual void stop(const basq::String& service) = 0;
  virtual bool isRunningAndReady(const basq::String& service) = 0;
};

// The machine's services control manager.
basq::P<IVSSServiceControl> newMachineVSSServiceControl();

}  // namespace strx
