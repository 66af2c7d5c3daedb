#include "strx/VSSServiceControl.h"

namespace strx {

namespace {

// The simulated machine runs no separate services for its shadow copies:
// every service they need is there, enabled and running.
class CBuiltInVSSServices : public basq::CBase, public virtual IVSSServiceControl {
 public:
  bool isDisabled(const basq::String&) override { return false; }
  void enable(const basq::String&, bool) override {}
  bool isStopped(const basq::String&) override { return false; }
  void start(const basq::String&) override {}
  void stop(const basq::String&) override {}
  bool isRunningAndReady(const basq::String&) override { return true; }
};

}  // namespace

basq::P<IVSSServiceControl> newMachineVSSServiceControl() {
  return basq::P<IVSSServiceControl>(new CBuiltInVSSServices());
}

}  // namespace strx
