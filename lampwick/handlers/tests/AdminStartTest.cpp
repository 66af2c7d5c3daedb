// A helper that cannot be started: the root handler's 424 answer by the
// launcher's failure (the helper's exit code), and the stored URL only once
// a helper was reached.

#include <gtest/gtest.h>

#include "../../../hingeway/core/tests/CoreTestSupport.h"
#include "lampwick/RootHandler.h"

namespace {

using LampwickLib::Api::AccessRights;
using LampwickLib::Model::ErrorCode;
namespace Model = LampwickLib::Model;

// The sign of exitCode picks the outcome: negative throws the declined elevation, zero returns a
// URL, positive throws the early exit with that code. The test keeps a shared pointer to the
// launcher and changes the field between calls, so a single root handler meets each outcome in
// turn.
struct FailingLauncher : Lampwick::Main::IAdminHelperLauncher {
  std::string LaunchAdminHelper() override {
    if (exitCode < 0) throw Lampwick::Main::ElevationDeclinedError();
    if (exitCode == 0) return "http://127.0.0.1:1/key/";
    throw Lampwick::Main::AdminProcessExitedPrematurelyError(exitCode);
  }
  int exitCode = -1;
};

struct AdminStart : coretest::CoreMachine {};

TEST_F(AdminStart, AFailedStartIsAFailedDependencyByTheHelpersExitCode) {
  auto launcher = std::make_shared<FailingLauncher>();
  auto api = std::make_shared<LampwickLib::Api::Api>("en", AccessRights::Normal, Model::UiGoTarget::Normal, launcher,
                                                      true, "", std::nullopt, windowsPathOf(logs), "-start", "", false,
                                                      true);
  Lampwick::Handlers::RootHandler root([] {}, api, "en");
  const struct {
    int exitCode;
    // The cases -1 and 12 share a code but not a message: one comes from the declined elevation,
    // the other from a helper that ran and ended with 12.
    std::string code, message;
  } cases[] = {
      {-1, "adminElevationDeclined", "User declined admin elevation"},
      {11, "missingAdminRights", "Admin process exited prematurely"},
      {12, "adminElevationDeclined", "Admin process exited prematurely"},
      {3, "internalError", "Admin process exited prematurely"},
  };
  for (const auto& c : cases) {
    launcher->exitCode = c.exitCode;
    try {
      root.GetAdminServerUrl();
      // Reached when nothing was thrown. The failure is not fatal, so the remaining exit codes are
      // still tried.
      ADD_FAILURE() << c.exitCode;
    } catch (const Lampwick::LightServer::ResponseException& e) {
      const auto& answer = e.GetResponse();
      EXPECT_EQ(answer.Status(), 424) << c.exitCode;
      const auto body = nlohmann::json::parse(answer.MakeBodyString());
      EXPECT_EQ(body["error"]["code"], c.code) << c.exitCode;
      EXPECT_EQ(body["error"]["message"], c.message) << c.exitCode;
    }
    EXPECT_FALSE(root.HasEstablishedAdminConnection());
  }
  // The success must come last: it makes HasEstablishedAdminConnection() true, which the loop
  // above expects to be false after each failure.
  launcher->exitCode = 0;
  EXPECT_EQ(root.GetAdminServerUrl(), "http://127.0.0.1:1/key/");
  EXPECT_TRUE(root.HasEstablishedAdminConnection());
  api->Dispose();
}

}  // namespace
