#pragma once
// The facade's logger: each entry goes into the bridge's process log
// through the API core, which the facade owns. Once the core is released,
// or when the bridge fails, the entry is lost and one line on standard
// error says why; the caller never sees a failure.

#include <memory>

#include "lampwick/ApiLogger.h"

namespace hgwy {
class ApiCore;
}

namespace LampwickLib::Api {

class ApiCoreLogger : public Lampwick::IApiLogger {
 public:
  explicit ApiCoreLogger(std::weak_ptr<hgwy::ApiCore> core) : m_core(std::move(core)) {}
  void Log(Lampwick::LogLevel level, const std::string& message) override;

 private:
  const std::weak_ptr<hgwy::ApiCore> m_core;
};

}  // namespace LampwickLib::Api
