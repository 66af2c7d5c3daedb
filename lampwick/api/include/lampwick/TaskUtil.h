#pragma once
// A long task of the bridge as a progress sequence: polled at once, then
// once a second, each poll one TaskProgress record; the finished record
// carries the task's result as the answer a plain request would have got.
// A sequence that ends before the finished record releases the task, which
// tells its work to abort.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "lampwick/ApiLogger.h"
#include "lampwick/EventUtil.h"

namespace hgwy {
class LongTask;
}

namespace LampwickLib::Util {

class UserConfirmationRegistry;

class TaskUtil {
 public:
  // A long task is polled every 1000 ms: as often as a screen shows its progress.
  static constexpr std::chrono::milliseconds kPollInterval{1000};
  // Given the finished record's bodyJson.
  using ResultAction = std::function<void(const std::string& bodyJson)>;

  // registry may be null for tasks that never ask the user; the token ends
  // the waits between polls (as does the reader's own).
  static std::unique_ptr<Lampwick::Handlers::Util::IProgressSequence> LongTaskToProgressEvents(
      std::shared_ptr<Lampwick::IApiLogger> logger, std::shared_ptr<hgwy::LongTask> task,
      UserConfirmationRegistry* registry, Lampwick::CancellationToken token);

  // The same records; when the task ends, onSuccess (2xx) or onError runs
  // with the result's bodyJson. A failing onSuccess turns the result into
  // its error; a failing onError is logged and ignored.
  static std::unique_ptr<Lampwick::Handlers::Util::IProgressSequence> ExtendLongTask(
      std::shared_ptr<Lampwick::IApiLogger> logger, std::shared_ptr<hgwy::LongTask> task, ResultAction onSuccess,
      ResultAction onError, UserConfirmationRegistry* registry, Lampwick::CancellationToken token);
};

}  // namespace LampwickLib::Util
