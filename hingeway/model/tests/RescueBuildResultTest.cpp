// The rescue media builder's step results.

#include <gtest/gtest.h>

#include <memory>

#include "hgwy/RescueBuildResult.h"

namespace {

using namespace RescueMediaBuilderLibrary;

TEST(RescueBuildResult, MadeByItsThreeFunctions) {
  struct Case {
    RescueBuildResult result;
    bool failed;
    bool hasHresult;
    const char16_t* message;
    const char16_t* context;
    std::int32_t hresult;
    std::int32_t line;
    const char* sourceFile;
  };
  const Case cases[] = {
      {makeRescueBuildResultFromHresult(0, u"Selecting Burning device", 12, __FILE__), false, true, u"",
       u"Selecting Burning device", 0, 12, __FILE__},
      {makeRescueBuildResultFromHresult(1, u"Formatting", 13, __FILE__), false, true, u"", u"Formatting", 1, 13,
       __FILE__},
      {makeRescueBuildResultFromHresult(static_cast<std::int32_t>(0x80070005u), u"Opening the drive", 14, __FILE__),
       true, true, u"", u"Opening the drive", static_cast<std::int32_t>(0x80070005u), 14, __FILE__},
      {makeRescueBuildResultFromError(u"", -1, nullptr), true, false, u"", u"", 0, -1, nullptr},
      {makeRescueBuildResultFromError(u"ADK missing", 15, __FILE__), true, false, u"ADK missing", u"", 0, 15, __FILE__},
      {makeRescueBuildResultOk(), false, false, u"", u"", 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(c.result.failed, c.failed);
    EXPECT_EQ(c.result.hasHresult, c.hasHresult);
    EXPECT_EQ(c.result.message, basq::String(c.message));
    EXPECT_EQ(c.result.context, basq::String(c.context));
    EXPECT_EQ(c.result.hresult, c.hresult);
    EXPECT_EQ(c.result.line, c.line);
    EXPECT_EQ(c.result.sourceFile, c.sourceFile);
  }
}

TEST(RescueBuildResult, ACopyOutlivesItsSource) {
  auto source = std::make_unique<RescueBuildResult>(
      makeRescueBuildResultFromError(u"A message long enough to live on the heap, not inline", 42, __FILE__));
  const RescueBuildResult copy = *source;
  source.reset();
  EXPECT_TRUE(copy.failed);
  EXPECT_EQ(copy.message, basq::String(u"A message long enough to live on the heap, not inline"));
  EXPECT_EQ(copy.line, 42);
  EXPECT_STREQ(copy.sourceFile, __FILE__);
}

}  // namespace
