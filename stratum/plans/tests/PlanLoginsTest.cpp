#include <gtest/gtest.h>

#include <set>

#include "basq/Path.h"
#include "strx/PlanLogins.h"
#include "strx/SecretFiles.h"
#include "strxtest/TempDir.h"
#include "TestPlans.h"

using basq::String;
using strx::SecretsFolder;

namespace {

SecretsFolder winPath(const std::string& host) { return basq::fromHostPath(host); }

}  // namespace

TEST(PlanLogins, RootsAndLoginsOfAPlansSharesAndLocation) {
  using strxtest::plans::CTestFilePlan;
  strxtest::TempDir dir;
  basq::P<CTestFilePlan> plan = strxtest::plans::planStoringIn(basq::CURI("\\\\nas\\backups"));
  plan->setControlFolder(winPath(dir.path().string()).toString());
  plan->inclusions->add(strxtest::plans::folderRule("\\\\srv\\share\\more\\deep", true));

  const String srvRoot = basq::CURI("file://srv/share").toNormalized().toString(true);
  const String nasRoot = basq::CURI("file://nas/backups").toNormalized().toString(true);
  std::set<String> roots{"file://kept/root"};
  strx::getRootURIsNeedingLoginForPlanSources(roots, plan);
  EXPECT_EQ(roots, (std::set<String>{"file://kept/root", srvRoot}));
  roots.clear();
  strx::getRootURIsNeedingLoginForLocationAndPlan(roots, plan->getLocation(), plan);
  EXPECT_EQ(roots, (std::set<String>{nasRoot, srvRoot}));

  basq::CFileSystemLoginManager stored;
  stored.setLoginInfo(basq::CURISelector().addScheme("file").addHost("srv").addPath("/share"),
                      basq::CProps{{"user", "ann"}, {"password", "share pw"}});
  strx::storeBackupLogins(stored, SecretsFolder(plan->getControlFolder()));
  basq::P<basq::CFileSystemLoginManager> sources = strx::getSourceLoginsForPlan(plan);
  ASSERT_EQ(sources->getLoginList().size(), 1u);
  basq::CProps found;
  ASSERT_TRUE(sources->getLoginInfo(basq::CURI("file://srv/share/more"), found));
  EXPECT_EQ(found.get("password"), String("share pw"));
  EXPECT_EQ(strx::getLoginsForLocationAndPlan(plan->getLocation(), plan)->getLoginList().size(), 2u);

  // An image plan reads no shares; only its location counts.
  strxtest::plans::CTestImagePlan imagePlan;
  roots.clear();
  strx::getRootURIsNeedingLoginForLocationAndPlan(roots, plan->getLocation(), &imagePlan);
  EXPECT_EQ(roots, (std::set<String>{nasRoot}));
}
