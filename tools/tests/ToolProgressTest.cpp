// The progress line: its text for the figures a run gives, and when it is
// drawn, erased and ended, on a test clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "ToolProgress.h"

namespace {

using strxtools::CProgressLine;
using strxtools::ProgressFigures;
using namespace std::chrono_literals;

// A count of -1 means unknown, and the text leaves it out. The fraction isn't set here, so the
// percentage expected below comes from the bytes: 128 of 512 MiB gives 25%, though 1234 of 5678
// files would be 21%.
ProgressFigures figures(int64_t items, int64_t totalItems, int64_t bytes, int64_t totalBytes,
                        const std::string& action = "") {
  ProgressFigures f;
  f.action = action;
  f.items = items;
  f.totalItems = totalItems;
  f.bytes = bytes;
  f.totalBytes = totalBytes;
  return f;
}

TEST(ProgressLine, SizesAndDurationsReadAsAUserWants) {
  // The pairs sit at the edges of the units. 1048575 bytes are 1023.999 KiB, which would round to
  // "1024.0 KiB", so the next unit is expected instead. INT64_MAX checks that the largest count
  // still finds a unit.
  const std::pair<int64_t, const char*> sizes[] = {
      {0, "0 B"},           {1023, "1023 B"},           {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},    {1048575, "1.0 MiB"},       {80000000, "76.3 MiB"},
      {int64_t(5) << 40, "5.0 TiB"}, {INT64_MAX, "8.0 EiB"},
  };
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(strxtools::byteText(bytes), text) << bytes;
  // A negative time reads as zero. Minutes get a leading zero only after hours (3723 = 3600 + 2 *
  // 60 + 3), and hours run on past a day.
  const std::pair<int64_t, const char*> durations[] = {
      {-5, "0:00"}, {7, "0:07"}, {754, "12:34"}, {3599, "59:59"}, {3723, "1:02:03"}, {360000, "100:00:00"},
  };
  for (const auto& [seconds, text] : durations) EXPECT_EQ(strxtools::durationText(seconds), text) << seconds;
}

TEST(ProgressLine, TheTextSaysWhatIsKnownAndNothingElse) {
  const int64_t MiB = 1 << 20;
  // Only the bytes and the fraction are set: the fields left at their defaults must read as
  // unknown, so no file count and no total appear.
  ProgressFigures fractionOnly;
  fractionOnly.bytes = 256 * MiB;
  fractionOnly.fraction = 0.25;
  ProgressFigures nothing;
  nothing.action = "preparing";
  ProgressFigures folders = figures(3, -1, -1, -1, "reading folder indexes");
  folders.itemName = "folders";
  // A rate of -1 is unknown and left out, while 0 is shown as "0 B/s"; a width of 0 sets no limit.
  // Time left is the remaining bytes over the rate: 384 MiB at 10 MiB/s is 0:38. With only a
  // fraction it comes from the elapsed time: 25% in 10 s makes 40 s in all, so 0:30 left.
  const struct Case {
    const char* what;
    ProgressFigures figures;
    std::chrono::seconds elapsed;
    double rate;
    size_t width;
    bool ended;
    std::string text;
  } cases[] = {
      {"nothing counted yet", nothing, 0s, -1, 0, false, "[0:00] preparing"},
      {"a backup with the estimator's totals", figures(1234, 5678, 128 * MiB, 512 * MiB), 12s, 10.0 * MiB, 0, false,
       "[0:12] 25%  1234 of 5678 files  128.0 MiB of 512.0 MiB  10.0 MiB/s  0:38 left"},
      {"no rate yet: no time left from the bytes", figures(1, 10, MiB, 4 * MiB), 0s, -1, 0, false,
       "[0:00] 25%  1 of 10 files  1.0 MiB of 4.0 MiB"},
      {"a restore knows no totals", figures(40, -1, 80000000, -1), 3723s, 41.3 * MiB, 0, false,
       "[1:02:03] 40 files  76.3 MiB  41.3 MiB/s"},
      {"a part done without totals: time left from the time taken", fractionOnly, 10s, -1, 0, false,
       "[0:10] 25%  256.0 MiB  0:30 left"},
      {"the counts of another kind of item", folders, 2s, -1, 0, false, "[0:02] reading folder indexes  3 folders"},
      {"more done than estimated", figures(12, 10, 5 * MiB, 4 * MiB, "finishing"), 5s, MiB, 0, false,
       "[0:05] finishing  100%  12 of 10 files  5.0 MiB of 4.0 MiB  1.0 MiB/s"},
      {"an empty source is all done", figures(0, 0, 0, 0), 1s, 0, 0, false, "[0:01] 100%  0 of 0 files  0 B of 0 B  0 B/s"},
      {"an ended run has no time left", figures(1, 2, MiB, 2 * MiB), 4s, MiB, 0, true,
       "[0:04] 50%  1 of 2 files  1.0 MiB of 2.0 MiB  1.0 MiB/s"},
      {"a narrow terminal drops whole figures from the end", figures(1234, 5678, 128 * MiB, 512 * MiB), 12s,
       10.0 * MiB, 50, false, "[0:12] 25%  1234 of 5678 files"},
      {"narrower than the first figure", nothing, 0s, -1, 5, false, "[0:00"},
  };
  // At width 50 the text stops after 30 characters, as the byte figures with their two spaces
  // would take it to 54. Only when not even the first figure fits is the text cut inside it.
  for (const Case& c : cases)
    EXPECT_EQ(CProgressLine::text(c.figures, c.elapsed, c.rate, c.width, c.ended), c.text) << c.what;
}

// A line drawn into a file, on a clock the test moves.
struct DrawnLine {
  // Declared before the line because members are initialised in this order and the line's
  // constructor takes the file.
  FILE* out = std::tmpfile();
  CProgressLine::Clock::time_point now{};
  CProgressLine line;
  int asked = 0;  // how often the line asked for the figures

  // The clock captures this, so the object has to stay where it was built.
  explicit DrawnLine(bool terminal) : line(out, terminal, [this] { return now; }, 60) {}
  ~DrawnLine() { std::fclose(out); }

  // The figures go in as a callable, so the counter rises only when the line really works them
  // out.
  void update(int64_t bytes) {
    line.update([&] {
      ++asked;
      return figures(-1, -1, bytes, 100);
    });
  }
  // What was written since the last call.
  std::string written() {
    std::fflush(out);
    const long end = std::ftell(out);
    std::string text(static_cast<size_t>(end - read), '\0');
    std::fseek(out, read, SEEK_SET);
    text.resize(std::fread(text.data(), 1, text.size(), out));
    // Back to the end, so that the line's next output is appended; a stream also needs a
    // repositioning between reading and writing.
    std::fseek(out, end, SEEK_SET);
    read = end;
    return text;
  }
  // The file offset up to which earlier calls have returned the text.
  long read = 0;
};

TEST(ProgressLine, OnATerminalItUpdatesInPlaceAtMostFourTimesASecondAndEndsCleanly) {
  DrawnLine d(true);
  EXPECT_TRUE(d.line.shown());
  d.update(0);  // the first figures are drawn at once
  // The carriage return goes back to the line's start and "\033[K" clears what a longer earlier
  // text would leave behind it.
  EXPECT_EQ(d.written(), "\r[0:00] 0%  0 B of 100 B\033[K");
  d.now += 200ms;
  d.update(10);
  EXPECT_EQ(d.asked, 1) << "figures asked for within the interval";
  EXPECT_EQ(d.written(), "");
  // Now 2 s after the first drawing: 50 bytes in 2 s are 25 B/s, and the other 50 need 2 s more.
  d.now += 1800ms;
  d.update(50);
  EXPECT_EQ(d.written(), "\r[0:02] 50%  50 B of 100 B  25 B/s  0:02 left\033[K");
  // A message in between erases the line; the next figures draw it again.
  d.line.interrupt();
  EXPECT_EQ(d.written(), "\r\033[K");
  d.line.interrupt();
  EXPECT_EQ(d.written(), "") << "a line not on the screen is erased once";
  d.now += 2s;
  d.line.finish([] { return figures(-1, -1, 100, 100); });
  EXPECT_EQ(d.written(), "\r[0:04] 100%  100 B of 100 B  25 B/s\033[K\n");
  // Long enough for another drawing, so the silence below comes from the finish and not from the
  // interval.
  d.now += 1s;
  d.update(100);
  d.line.finish();
  d.line.interrupt();
  EXPECT_EQ(d.written(), "") << "nothing after the end";
}

TEST(ProgressLine, WhereAndWhetherItIsShown) {
  {
    // Not a terminal: nothing, and the figures are never worked out.
    DrawnLine d(false);
    EXPECT_FALSE(d.line.shown());
    d.update(1);
    d.line.finish();
    EXPECT_EQ(d.written(), "");
    EXPECT_EQ(d.asked, 0);
  }
  {
    // --quiet on a terminal.
    DrawnLine d(true);
    // The mode outranks the terminal the line was built with.
    d.line.setMode(CProgressLine::Mode::never);
    d.update(1);
    d.line.finish();
    EXPECT_EQ(d.written(), "");
    EXPECT_EQ(d.asked, 0);
  }
  {
    // --progress into a log: plain lines every ten seconds and the last.
    DrawnLine d(false);
    d.line.setMode(CProgressLine::Mode::always);
    d.update(0);
    // One second short of the interval, so the update with 10 bytes leaves no line in the log.
    d.now += 9s;
    d.update(10);
    d.now += 1s;
    d.update(20);
    // With plain lines there is nothing to erase, so no control sequence may reach the log.
    d.line.interrupt();
    d.now += 1s;
    // The last line is written only 1 s after the one before, so finishing doesn't wait for the
    // interval. Its rate is 100 bytes over the whole 11 s, 9 B/s, not the 80 bytes of the last
    // second.
    d.line.finish([] { return figures(-1, -1, 100, 100); });
    EXPECT_EQ(d.written(), "[0:00] 0%  0 B of 100 B\n[0:10] 20%  20 B of 100 B  2 B/s  0:40 left\n"
                           "[0:11] 100%  100 B of 100 B  9 B/s\n");
  }
  {
    // A run that ends before it showed anything ends no line.
    DrawnLine d(true);
    d.line.finish();
    EXPECT_EQ(d.written(), "");
  }
}

}  // namespace
