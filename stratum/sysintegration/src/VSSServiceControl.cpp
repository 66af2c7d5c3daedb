#include "strx/VSSServiceControl.h"

#include "snlx/DaemonController.h"

namespace strx {

namespace {

// The services control manager through the service controller, one
// controller per call: the repairs touch each service a few times only.
class CMachineVSSServices : public basq::CBase, public virtual IVSSServiceControl {
 public:
  bool isDisabled(const basq::String& service) override { return controller(service).isDisabled(); }
  void enable(const basq::String& service, bool autostart) override { controller(service).enable(autostart); }
  bool isStopped(const basq::String& service) override { return controller(service).isStopped(); }
  void start(const basq::String& service) override { controller(service).start(); }
  void stop(const basq::String& service) override { controller(service).stop(); }
  bool isRunningAndReady(const basq::String& service) override {
    return controller(service).checkRunningAndReady() == 1;
  }

 private:
  static snlx::CDaemonController controller(const basq::String& service) {
    return snlx::CDaemonController(service, snlx::CDaemonController::WindowsPath());
  }
};

}  // namespace

basq::P<IVSSServiceControl> newMachineVSSServiceControl() {
  return basq::P<IVSSServiceControl>(new CMachineVSSServices());
}

}  // namespace strx
