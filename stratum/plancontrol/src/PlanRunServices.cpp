/*
 * Keeps one process-wide factory for a plan's work estimators and status server. Setter and getter
 * share one mutex, so the standard factory is built at most once per empty slot even when several
 * threads ask together. A factory set before the first request is handed out instead of the
 * standard one. Setting null empties the slot, and the next request fills it with a new standard
 * factory.
 */
#include <mutex>

#include "strx/BackgroundBackupWorkEstimator.h"
#include "strx/BackupStatusServer.h"
#include "strx/PlanSources.h"
#include "strx/PlanControlInterfaces.h"

namespace strx {

namespace {

class CStandardRunServices : public basq::CBase, public virtual IPlanRunServicesFactory {
 public:
  basq::P<IBackupWorkEstimator> createWorkEstimator(IBackupPlan* plan, IBackupFileSystem* fileSystem,
                                                    IPaceController* pace) override {
    basq::P<basq::ITEnum<basq::P<IFileSet>>> fileSets = createFileSetIEnumFromPlan(plan);
    return new CBackgroundBackupWorkEstimator(fileSets.get(), fileSystem, 0, pace);
  }
  basq::P<IBackupWorkEstimator> loadWorkEstimator(IBackupPlan*, IBackupFileSystem* fileSystem, basq::IInStream& state,
                                                  IPaceController* pace) override {
    // The plan is ignored here: the estimator is rebuilt from the saved state, where
    // createWorkEstimator takes its file sets from the plan.
    basq::CDataInStream in(state);
    return new CBackgroundBackupWorkEstimator(fileSystem, in, 0, pace);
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
