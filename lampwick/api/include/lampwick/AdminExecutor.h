#pragma once
// Administrator operations (plan registration with the backup service):
// run by this process's own core when it is elevated, otherwise posted to
// the elevated administrator helper, which is started once, on first need.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "basq/Mutex.h"
#include "lampwick/ApiLogger.h"
#include "lampwick/RequestRecords.h"

namespace hgwy {
class ApiCore;
}

namespace Lampwick::Main {

class ElevationDeclinedError : public std::runtime_error {
 public:
  ElevationDeclinedError() : std::runtime_error("User has declined admin elevation") {}
};

class AdminProcessExitedPrematurelyError : public std::runtime_error {
 public:
  explicit AdminProcessExitedPrematurelyError(int exitCode)
      : std::runtime_error("Admin process exited prematurely with exit code " + std::to_string(exitCode)),
        ExitCode(exitCode) {}
  const int ExitCode;
};

class IAdminHelperLauncher {
 public:
  virtual ~IAdminHelperLauncher() = default;
  // The helper's URL; the helper ends with this process.
  virtual std::string LaunchAdminHelper() = 0;
};

}  // namespace Lampwick::Main

namespace LampwickLib::Api {

class IAdminExecutor {
 public:
  virtual ~IAdminExecutor() = default;
  virtual void EnsureReady() = 0;
  virtual std::string GetAdminHelperUrl() = 0;
  virtual void RegisterPlanWithService(const Model::RegisterPlanWithServiceRequest& request) = 0;
  virtual void DeregisterPlanFromService(const Model::DeregisterPlanFromServiceRequest& request) = 0;
};

// Any thread. One helper however many callers need it at once; a launch
// that fails leaves no URL, so the next call asks again.
class AdminHelperClient : public IAdminExecutor {
 public:
  AdminHelperClient(std::shared_ptr<Lampwick::IApiLogger> logger, std::shared_ptr<Lampwick::Main::IAdminHelperLauncher> launcher)
      : m_logger(std::move(logger)), m_launcher(std::move(launcher)) {}

  void EnsureReady() override EXCLUDES(m_mutex);
  std::string GetAdminHelperUrl() override EXCLUDES(m_mutex);
  void RegisterPlanWithService(const Model::RegisterPlanWithServiceRequest& request) override;
  void DeregisterPlanFromService(const Model::DeregisterPlanFromServiceRequest& request) override;

  // The answer's body for a status of 200 to 299; an error answer of the
  // helper raises its ApiException, anything else a std::runtime_error.
  std::string Post(const std::string& relativePath, const std::string& body);

 private:
  std::shared_ptr<Lampwick::IApiLogger> m_logger;
  std::shared_ptr<Lampwick::Main::IAdminHelperLauncher> m_launcher;
  basq::CMutex m_mutex;
  std::optional<std::string> m_url GUARDED_BY(m_mutex);  // kept for the process once set
};

// In the elevated process: the operations run on its own core.
class ApiCoreAdminExecutor : public IAdminExecutor {
 public:
  ApiCoreAdminExecutor(hgwy::ApiCore& core, std::shared_ptr<Lampwick::IApiLogger> logger)
      : m_core(core), m_logger(std::move(logger)) {}
  void EnsureReady() override {}
  std::string GetAdminHelperUrl() override;
  void RegisterPlanWithService(const Model::RegisterPlanWithServiceRequest& request) override;
  void DeregisterPlanFromService(const Model::DeregisterPlanFromServiceRequest& request) override;

 private:
  hgwy::ApiCore& m_core;
  std::shared_ptr<Lampwick::IApiLogger> m_logger;
};

}  // namespace LampwickLib::Api
