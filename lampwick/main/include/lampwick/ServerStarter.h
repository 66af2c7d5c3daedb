#pragma once
// Starting a server process of this program: a plain child whose URL is
// the first line it prints (launch mode), or the elevated administrator
// helper, whose URL arrives in a file. Both children are this program's
// own executable with the server's options.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "lampwick/AdminExecutor.h"
#include "lampwick/ApiLogger.h"

namespace Lampwick::Main {

struct ServerStartOptions {
  std::optional<std::string> LangId;
  std::optional<int> ParentProcessId;  // handed on also when 0
  std::optional<std::string> ServerKey;
  std::optional<std::string> LogFileSuffix;
  bool InternalService = false;
  std::optional<std::string> IpcServerSuffix;
  // Seconds; 0 the default (30 s plain, 60 s helper), negative no limit
  // (the helper's starter gives up at once for any negative but -1).
  int StartTimeoutSeconds = 0;
  std::optional<std::string> ProductVersion;
  std::optional<std::string> GoTarget;
};

class ServerStarter {
 public:
  // Both return the child's URL; a child that does not get ready in time
  // is killed (std::runtime_error "Timeout while waiting for server process
  // to initialize.").
  static std::string StartNormalServer(IApiLogger& logger, const ServerStartOptions& options);
  // ElevationDeclinedError when the elevation is turned down or fails,
  // AdminProcessExitedPrematurelyError when the helper ends first.
  static std::string StartAdminHelperServer(IApiLogger& logger, const ServerStartOptions& options);

  // The child's options after the helper's own (table of the command line).
  static std::vector<std::string> ChildArguments(const ServerStartOptions& options);
  // This program's executable.
  static std::string OwnExecutable();
};

// What the API facade starts the helper with.
class AdminHelperLauncher : public IAdminHelperLauncher {
 public:
  AdminHelperLauncher(std::shared_ptr<IApiLogger> logger, std::string langId, bool internalService,
                      int startTimeoutSeconds)
      : m_logger(std::move(logger)),
        m_langId(std::move(langId)),
        m_internalService(internalService),
        m_startTimeoutSeconds(startTimeoutSeconds) {}
  std::string LaunchAdminHelper() override;

 private:
  std::shared_ptr<IApiLogger> m_logger;
  std::string m_langId;
  bool m_internalService;
  int m_startTimeoutSeconds;
};

}  // namespace Lampwick::Main
