#pragma once
// What each step of the rescue media builder returns: whether it failed and
// why, either as a text or as a COM result code with what the step was
// doing. A plain value, never JSON; made only by the three functions below.

#include <cstdint>

#include "basq/String.h"

namespace RescueMediaBuilderLibrary {

struct RescueBuildResult {
  bool failed = false;
  // The outcome is hresult with context; otherwise message tells it.
  bool hasHresult = false;
  basq::String message;
  basq::String context;
  std::int32_t hresult = 0;
  // Where the value was made: line -1 and no file when the builder gave none.
  std::int32_t line = 0;
  const char* sourceFile = nullptr;  // static lifetime, not owned
};

// Failed, with a text only.
RescueBuildResult makeRescueBuildResultFromError(const basq::String& message, std::int32_t line,
                                                 const char* sourceFile);
// Failed exactly when the code's sign bit is set: a success code such as 1
// is no failure.
RescueBuildResult makeRescueBuildResultFromHresult(std::int32_t hresult, const basq::String& context,
                                                   std::int32_t line, const char* sourceFile);
RescueBuildResult makeRescueBuildResultOk();

}  // namespace RescueMediaBuilderLibrary
