/*
 * Makes the three outcomes a rescue build step can report as RescueBuildResult values: a failure
 * with a message, an outcome judged by its HRESULT, and a default-constructed success.
 */
#include "hgwy/RescueBuildResult.h"

namespace RescueMediaBuilderLibrary {

RescueBuildResult makeRescueBuildResultFromError(const basq::String& message, std::int32_t line,
                                                 const char* sourceFile) {
  RescueBuildResult r;
  r.failed = true;
  r.message = message;
  r.line = line;
  r.sourceFile = sourceFile;
  return r;
}

RescueBuildResult makeRescueBuildResultFromHresult(std::int32_t hresult, const basq::String& context,
                                                   std::int32_t line, const char* sourceFile) {
  RescueBuildResult r;
  // Only negative HRESULTs fail: S_FALSE (1) leaves failed false.
  r.failed = hresult < 0;
  r.hasHresult = true;
  r.context = context;
  r.hresult = hresult;
  r.line = line;
  r.sourceFile = sourceFile;
  return r;
}

RescueBuildResult makeRescueBuildResultOk() { return RescueBuildResult(); }

}  // namespace RescueMediaBuilderLibrary
