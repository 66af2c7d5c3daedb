/*
 * Checks the small building blocks that the rescue media builder reports with: results made from
 * HRESULTs or plain texts, the messages of error and status events, configuration defaults and
 * progress arithmetic. Each test calls the functions directly, without a simulated machine or a
 * creator thread.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "hgwy/RMBConfiguration.h"
#include "hgwy/RMBLibraryCreatorThread.h"

namespace {

using namespace RescueMediaBuilderLibrary;

// Any non-negative HRESULT is a success, so 1 gives no failure and an empty message. In a
// failure's message the trailing period and blank of the step are cut before the colon: "Selecting
// disk. " becomes "Error Selecting disk:".
TEST(RescueResultText, FromHresultsAndTexts) {
  EXPECT_FALSE(makeRescueBuildResultFromHresult(1, "Anything", 3, "f").failed);
  EXPECT_EQ(getErrorMessage(makeRescueBuildResultFromHresult(1, "Anything", 3, "f")), "");
  EXPECT_EQ(getErrorMessage(makeRescueBuildResultFromHresult(static_cast<int32_t>(0x80042413u), "Selecting disk. ", 1, "")),
            "Error Selecting disk: The device is in use or the system cannot find the disk. Ensure disk is online, "
            "disk drivers are installed and device is not used by another process. (Code: 0x80042413)");
  EXPECT_EQ(getErrorMessage(makeRescueBuildResultFromHresult(static_cast<int32_t>(0xC0AA0202u), "Burning media", 1, "")),
            "Error Burning media: There is no media in the device. (Code: 0xC0AA0202)");
  EXPECT_EQ(getErrorMessage(makeRescueBuildResultFromHresult(static_cast<int32_t>(0x80070005u), "Unmounting WIM Image", 1,
                                                             "")),
            "Error Unmounting WIM Image: Access is denied. (Code: 0x80070005)");
  EXPECT_EQ(getErrorMessage(makeRescueBuildResultFromError("plain text", 5, "a\\b\\File.cpp")), "plain text");
  EXPECT_EQ(getSourceFileName(makeRescueBuildResultFromError("x", 5, "a\\b\\File.cpp")), "File.cpp");
  EXPECT_EQ(getSourceFileName(makeRescueBuildResultOk()), "");
  // The context is appended to the text of the thrown error, and a null source file is accepted.
  try {
    throwAsError(makeRescueBuildResultFromError("broken", 1, nullptr), "DISM initialization");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "broken; Context: DISM initialization");
  }
}

TEST(RescueEvents, TextsOfCodes) {
  EXPECT_EQ(ErrorEvent(-5, "D").getMessage(), "Unhandled exception: D");
  // Code -3 has a fixed text and drops the description, while -5 above puts it into the message.
  EXPECT_EQ(ErrorEvent(-3, "ignored").getMessage(), "Windows ADK not found, please install it.");
  EXPECT_EQ(ErrorEvent(-1, "").getMessage(), "An unexpected error has occured.");
  // Code -6 has no text but is still a failure, so an empty message must not be read as success.
  ErrorEvent bootstrap(-6, "");
  EXPECT_EQ(bootstrap.getMessage(), "");
  EXPECT_TRUE(bootstrap.getResult().failed);
  EXPECT_EQ(getErrorMessage(bootstrap.getResult()), "");
  EXPECT_EQ(StatusEvent(6).getStatusText(), "Creation Done");
  EXPECT_EQ(StatusEvent(4).getStatusText(), "");
}

TEST(RescueConfiguration, DefaultsAndArchitecture) {
  UsbConfiguration c;
  // A refused architecture leaves the field at its unset value, -1.
  EXPECT_FALSE(c.setArchitecture(2));
  EXPECT_EQ(c.getArchitecture(), -1);
  EXPECT_TRUE(c.getRestartAfterExit());
  EXPECT_EQ(c.getExcludedDriverIdPatterns().size(), 8u);
  EXPECT_EQ(c.getExcludedDriverIdPatterns().front(), "tomtom");
}

TEST(RescueProgress, RangesAndValues) {
  // The fractions apply to the width of the outer range: 0.5 * 0.2 = 0.1 and 0.5 * 0.3 = 0.15. The
  // range {-1, -1} stands for no progress and passes through unchanged.
  EXPECT_EQ(subRange({0.0, 0.5}, 0.2, 0.3), (ProgressRange{0.1, 0.15}));
  EXPECT_EQ(subRange({-1, -1}, 0.2, 0.3), (ProgressRange{-1, -1}));
  // A quarter of the way through a range 0.25 wide adds 0.0625 to 0.75. A fraction above 1, such
  // as the 7 below, is held at the upper end.
  EXPECT_DOUBLE_EQ(progressValue({0.75, 1.0}, 30.0 / 120.0), 0.8125);
  EXPECT_DOUBLE_EQ(progressValue({0.1, 0.15}, 0.5), 0.125);
  EXPECT_EQ(progressValue({-1, -1}, 0.5), -1);
  EXPECT_DOUBLE_EQ(progressValue({0.2, 0.4}, 7), 0.4);
}

}  // namespace
