#include "lampwick/ApiCoreLogger.h"

#include "hgwy/ApiCore.h"
#include "lampwick/ModelUtil.h"

namespace LampwickLib::Api {

void ApiCoreLogger::Log(Lampwick::LogLevel level, const std::string& message) {
  try {
    const auto core = m_core.lock();
    if (!core) throw std::runtime_error("The API core has been released");
    core->log(Ziza::LogLevel(Util::ModelUtil::ModelToJson(level)), basq::String(message));
  } catch (const std::exception& e) {
    Lampwick::WriteStderrLine(std::string("ApiCore.log failed (ignoring): ") + e.what());
  } catch (...) {
    Lampwick::WriteStderrLine("ApiCore.log failed (ignoring): unknown error");
  }
}

}  // namespace LampwickLib::Api
