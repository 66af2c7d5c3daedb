/*
 * Checks how a piece of work run under the crash helpers is reported: killed at a marked point,
 * killed some time after it, ended normally, or ended by an exception. Files in a temporary folder
 * carry what the work did back to the test.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "strxtest/CrashDuring.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

TEST(CrashDuring, KillsAtTheChosenPointOrLetsTheWorkEnd) {
  strxtest::TempDir dir;
  const std::string marker = dir / "marker";
  // The work loops forever after the point, so it can end only by being killed, and the marker
  // written beforehand must survive.
  strxtest::CrashOutcome killed = strxtest::crashDuring([&] {
    strxtest::writeFile(marker, "before");
    strxtest::crashPointReached();
    for (;;) ::usleep(1000);
  });
  EXPECT_TRUE(killed.killed);
  EXPECT_EQ(strxtest::readFile(marker), "before");

  // Killed some time after the point, whatever the work was doing then.
  const std::string busy = dir / "busy";
  killed = strxtest::crashDuringAtRandom(
      [&] {
        strxtest::crashPointReached();
        for (int i = 0;; ++i) strxtest::writeFile(busy, std::to_string(i));
      },
      std::chrono::microseconds(2000), 7);
  EXPECT_TRUE(killed.killed);
  EXPECT_EQ(killed.exitCode, -1);

  strxtest::CrashOutcome ended = strxtest::crashDuring([] {});
  EXPECT_FALSE(ended.killed);
  EXPECT_EQ(ended.exitCode, 0);
  // An exception leaving the work counts as an ending with exit code 1, not as a kill, which
  // reports -1.
  ended = strxtest::crashDuring([] { throw std::runtime_error("gave up"); });
  EXPECT_FALSE(ended.killed);
  EXPECT_EQ(ended.exitCode, 1);
  // Outside a child the point does nothing.
  strxtest::crashPointReached();
}
