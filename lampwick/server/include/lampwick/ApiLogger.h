#pragma once
// The API program's one log interface. Before the bridge is up, entries go
// to standard error; a proxy is switched to the bridge's log once the API
// facade exists. No logger reports a failure of its own to its caller.

#include <atomic>
#include <memory>
#include <string>

#include "lampwick/ModelEnums.h"

namespace Lampwick {

// The model's log level (Error, Warning, Info), the one the log route reads.
using LogLevel = LampwickLib::Model::LogLevel;

class IApiLogger {
 public:
  virtual ~IApiLogger() = default;
  // Any thread.
  virtual void Log(LogLevel level, const std::string& message) = 0;
};

// The bare message and a line end on standard error; lines of different
// threads never interleave.
class ConsoleApiLogger : public IApiLogger {
 public:
  void Log(LogLevel level, const std::string& message) override;
};

// Forwards each entry to the target current at that moment; drops entries
// while it has none.
class ProxyApiLogger : public IApiLogger {
 public:
  explicit ProxyApiLogger(std::shared_ptr<IApiLogger> target = nullptr) { SetTarget(std::move(target)); }
  void SetTarget(std::shared_ptr<IApiLogger> target) { std::atomic_store(&m_target, std::move(target)); }
  void Log(LogLevel level, const std::string& message) override;

 private:
  std::shared_ptr<IApiLogger> m_target;  // read and written atomically
};

// One whole line on standard error (the program's diagnostics).
void WriteStderrLine(const std::string& line);

// The URL with its server key (the first path segment, the only lock of
// the API) replaced by "***", for every log line and debug text.
std::string MaskServerKeyInUrl(const std::string& url);

}  // namespace Lampwick
