// The program's loggers before the bridge is up: the proxy hands each entry
// to its current target (the console writes the bare text), and drops it
// while it has none.

#include <gtest/gtest.h>

#include "lampwick/ApiLogger.h"

namespace {

using namespace Lampwick;

struct Recorder : IApiLogger {
  void Log(LogLevel level, const std::string& message) override {
    lines.push_back(std::to_string(static_cast<int>(level)) + " " + message);
  }
  std::vector<std::string> lines;
};

TEST(ApiLogger, TheProxyFollowsItsCurrentTarget) {
  auto console = std::make_shared<ConsoleApiLogger>();
  auto proxy = std::make_shared<ProxyApiLogger>(console);
  ProxyApiLogger outer(proxy);
  testing::internal::CaptureStderr();
  outer.Log(LogLevel::Warning, "before the bridge");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "before the bridge\n");

  auto recorder = std::make_shared<Recorder>();
  proxy->SetTarget(recorder);
  outer.Log(LogLevel::Error, "after");
  EXPECT_EQ(recorder->lines, std::vector<std::string>{std::to_string(static_cast<int>(LogLevel::Error)) + " after"});

  proxy->SetTarget(nullptr);
  testing::internal::CaptureStderr();
  outer.Log(LogLevel::Info, "dropped");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(recorder->lines.size(), 1u);
}

}  // namespace
