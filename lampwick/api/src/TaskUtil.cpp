#include "lampwick/TaskUtil.h"

#include <algorithm>
#include <optional>

#include "hgwy/LongTask.h"
#include "lampwick/ApiException.h"
#include "lampwick/ModelUtil.h"
#include "lampwick/StatusRecords.h"
#include "lampwick/UserConfirmationRegistry.h"
#include "lampwick/Util.h"

namespace LampwickLib::Util {

namespace {

using Lampwick::CancellationToken;
using Lampwick::LogLevel;
using Lampwick::Handlers::Util::IProgressSequence;
using Api::ApiException;
using Clock = std::chrono::steady_clock;

// Slices of a wait, so that either token ends it soon.
constexpr std::chrono::milliseconds kWaitSlice{100};

std::vector<Model::LogEntry> convertErrorLog(const std::vector<std::shared_ptr<Ziza::LogEntry>>& entries) {
  std::vector<Model::LogEntry> log;
  log.reserve(entries.size());
  for (const auto& entry : entries) {
    auto converted = ModelUtil::ParseModelJson<Model::LogEntry>(entry ? entry->toJson().dump() : "null");
    if (!converted.Text) throw std::runtime_error("A log entry of the task has no text");
    log.push_back(std::move(converted));
  }
  return log;
}

class LongTaskSequence : public IProgressSequence {
 public:
  LongTaskSequence(std::shared_ptr<Lampwick::IApiLogger> logger, std::shared_ptr<hgwy::LongTask> task,
                   TaskUtil::ResultAction onSuccess, TaskUtil::ResultAction onError, UserConfirmationRegistry* registry,
                   CancellationToken token)
      : m_logger(std::move(logger)),
        m_task(std::move(task)),
        m_onSuccess(std::move(onSuccess)),
        m_onError(std::move(onError)),
        m_registry(registry),
        m_token(std::move(token)) {}
  ~LongTaskSequence() override { Dispose(); }

  Step Next(const CancellationToken& token, std::chrono::milliseconds wait, std::string& json) override {
    if (m_finished) return Step::End;
    if (m_polled) {
      const auto until = std::min(Clock::now() + wait, m_nextPoll);
      while (Clock::now() < until) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (token.WaitFor(std::max(std::chrono::milliseconds(1), std::min(left, kWaitSlice))) ||
            m_token.IsCancellationRequested())
          throw Lampwick::OperationCanceledError();
      }
      if (Clock::now() < m_nextPoll) return Step::Pending;
    }
    m_polled = true;
    json = ModelUtil::ModelToJson(Poll());
    m_nextPoll = Clock::now() + TaskUtil::kPollInterval;
    return Step::Item;
  }

  void Dispose() override {
    if (!m_task) return;
    if (m_finished) {
      m_task.reset();
      return;
    }
    m_logger->Log(LogLevel::Error, "Aborting long task because the event enumeration was cancelled.");
    m_task.reset();
    m_logger->Log(LogLevel::Info, "Long task was disposed successfully.");
  }

 private:
  Model::TaskProgress Poll() {
    m_task->updateCachedStatusInfo();
    Model::TaskProgress progress;
    progress.Progress = m_task->getProgress();
    progress.Action = m_task->getAction();
    progress.Finished = m_task->isFinished();
    if (!progress.Finished) {
      const std::string message = m_task->getUserMessageToConfirm();
      if (!message.empty()) {
        if (!m_registry)
          throw ApiException::InternalError("Long task requested user confirmation but userConfirmationRegistry is null.");
        Model::TaskProgressUserConfirmation confirmation;
        confirmation.Id = m_registry->RegisterUserConfirmation(m_task);
        confirmation.Message = message;
        progress.UserConfirmation = std::move(confirmation);
      }
      return progress;
    }
    progress.Result = FinishedResult();
    RunResultAction(progress);
    m_finished = true;
    return progress;
  }

  Model::TaskProgressResult FinishedResult() {
    std::optional<ApiException> error;
    if (const auto coreError = m_task->getError())
      error = ApiException::FromCoreExceptionMessage(coreError->getMessage(), ApiException::Context::Default, nullptr);
    const auto log = convertErrorLog(m_task->getErrorLog());
    std::string resultJson;
    if (!error) {
      try {
        resultJson = m_task->getResultJson();
      } catch (...) {
        error = ApiException::FromCoreException(std::current_exception(), ApiException::Context::Default);
      }
    }
    if (error) return ModelUtil::MakeLongTaskErrorResult(*error, log);
    return ModelUtil::MakeLongTaskResult(200, "OK", resultJson);
  }

  void RunResultAction(Model::TaskProgress& progress) {
    const std::string body = progress.Result->BodyJson.value_or(std::string());
    if (progress.Result->Status >= 200 && progress.Result->Status <= 299) {
      if (!m_onSuccess) return;
      try {
        m_onSuccess(body);
      } catch (const std::exception& e) {
        m_logger->Log(LogLevel::Error, "onSuccess handler after LongTask has thrown an exception: " +
                                           Lampwick::Util::ExceptionTypeName(e) + " - " + e.what());
        const auto error = ApiException::FromCoreException(std::current_exception(), ApiException::Context::Default);
        progress.Result = ModelUtil::MakeLongTaskErrorResult(error, std::vector<Model::LogEntry>{});
      }
    } else if (m_onError) {
      try {
        m_onError(body);
      } catch (const std::exception& e) {
        m_logger->Log(LogLevel::Error, "onError handler after LongTask has thrown an exception (ignoring): " +
                                           Lampwick::Util::ExceptionTypeName(e) + " - " + e.what());
      }
    }
  }

  const std::shared_ptr<Lampwick::IApiLogger> m_logger;
  std::shared_ptr<hgwy::LongTask> m_task;
  const TaskUtil::ResultAction m_onSuccess, m_onError;
  UserConfirmationRegistry* const m_registry;
  const CancellationToken m_token;
  bool m_polled = false, m_finished = false;
  Clock::time_point m_nextPoll;
};

}  // namespace

std::unique_ptr<IProgressSequence> TaskUtil::LongTaskToProgressEvents(std::shared_ptr<Lampwick::IApiLogger> logger,
                                                                      std::shared_ptr<hgwy::LongTask> task,
                                                                      UserConfirmationRegistry* registry,
                                                                      CancellationToken token) {
  // Nothing follows the task, whether it succeeds or fails.
  const ResultAction noFollowUp;
  return ExtendLongTask(std::move(logger), std::move(task), noFollowUp, noFollowUp, registry, std::move(token));
}

std::unique_ptr<IProgressSequence> TaskUtil::ExtendLongTask(std::shared_ptr<Lampwick::IApiLogger> logger,
                                                            std::shared_ptr<hgwy::LongTask> task,
                                                            ResultAction onSuccess, ResultAction onError,
                                                            UserConfirmationRegistry* registry,
                                                            CancellationToken token) {
  return std::make_unique<LongTaskSequence>(std::move(logger), std::move(task), std::move(onSuccess),
                                            std::move(onError), registry, std::move(token));
}

}  // namespace LampwickLib::Util
