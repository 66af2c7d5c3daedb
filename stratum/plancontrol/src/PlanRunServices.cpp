#include <mutex>

#include "strx/BackupStatusServer.h"
#include "strx/PlanControlInterfaces.h"

namespace strx {

namespace {

class CStandardRunServices : public basq::CBase, public virtual IPlanRunServicesFactory {
 public:
  basq::P<IBackupWorkEstimator> createWorkEstimator(IBackupPlan*, IBackupFileSystem*, IPaceController*) override {
    return nullptr;
  }
  basq::P<IBackupWorkEstimator> loadWorkEstimator(IBackupPlan*, IBackupFileSystem*, basq::IInStream&,
                                                  IPaceController*) override {
    return nullptr;
  }
  basq::P<IBackupStatusServer> createStatusServer(IZaravoZedgress* progress,
                                                  const basq::CIPCAddress& address) override {
    return new CBackupStatusServer(progress, address);
  }
};

std::mutex g_mutex;
basq::P<IPlanRunServicesFactory> g_factory;  // guarded by g_mutex

}  // namespace

void setPlanRunServicesFactory(IPlanRunServicesFactory* factory) {
  std::lock_guard lock(g_mutex);
  g_factory = factory;
}

basq::P<IPlanRunServicesFactory> getPlanRunServicesFactory() {
  std::lock_guard lock(g_mutex);
  if (!g_factory) g_factory = new CStandardRunServices();
  return g_factory;
}

}  // namespace strx
