// Confirmations by identifier: the task that asked is told once, an
// unknown or used identifier is no confirmation, and a task released
// before the answer is not kept alive by the registry.

#include <gtest/gtest.h>

#include "hgwy/LongTask.h"
#include "lampwick/UserConfirmationRegistry.h"

namespace {

struct AskingTask : hgwy::LongTask {
  double getProgress() override { return -1; }
  bool isFinished() override { return false; }
  std::shared_ptr<hgwy::ApiCoreError> getError() override { return nullptr; }
  void userHasConfirmedMessage() override { ++confirmations; }
  int confirmations = 0;
};

TEST(UserConfirmationRegistry, TellsTheAskingTaskOncePerIdentifier) {
  LampwickLib::Util::UserConfirmationRegistry registry;
  auto task = std::make_shared<AskingTask>();
  const std::string first = registry.RegisterUserConfirmation(task);
  const std::string second = registry.RegisterUserConfirmation(task);
  EXPECT_NE(first, second);
  EXPECT_EQ(first.size(), 36u);
  EXPECT_TRUE(registry.NotifyUserConfirmation(first));
  EXPECT_FALSE(registry.NotifyUserConfirmation(first)) << "used";
  EXPECT_FALSE(registry.NotifyUserConfirmation("unknown"));
  EXPECT_EQ(task->confirmations, 1);

  // The other identifier of the same message stays; the task is not kept.
  std::weak_ptr<AskingTask> gone = task;
  task.reset();
  EXPECT_TRUE(gone.expired());
  EXPECT_TRUE(registry.NotifyUserConfirmation(second));
}

}  // namespace
