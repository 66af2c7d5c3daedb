#pragma once
// The one progress line of a long run on stderr: what is done of how much,
// the rate, the time the run took and the time it has left. On a terminal
// it updates in place at most four times a second and ends with a line
// break before anything else is printed; elsewhere nothing is shown,
// unless --progress asks for it: then a plain line every ten seconds, for
// a log. --quiet drops it. The statistics on stdout never change.

#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

#include "ToolOptions.h"

namespace strxtools {

// What a run has done; -1 where it counts nothing or does not know.
struct ProgressFigures {
  std::string action;  // what it does when that is not the main work ("preparing"), else empty
  int64_t items = -1, totalItems = -1;
  std::string itemName = "files";
  int64_t bytes = -1, totalBytes = -1;
  double fraction = -1;  // the part done, where the totals do not tell it
};

// "512 B", "1.5 KiB", "120.3 MiB".
inline std::string byteText(int64_t bytes) {
  static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  // 1023.96 KiB would print as "1024.0 KiB".
  while (value >= 1023.95 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

// "0:07", "12:34", "1:02:03".
inline std::string durationText(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  char text[32];
  if (seconds < 3600)
    std::snprintf(text, sizeof text, "%d:%02d", static_cast<int>(seconds / 60), static_cast<int>(seconds % 60));
  else
    std::snprintf(text, sizeof text, "%lld:%02d:%02d", static_cast<long long>(seconds / 3600),
                  static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
  return text;
}

class CProgressLine {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Mode { automatic, always, never };

  static constexpr std::chrono::milliseconds kTerminalInterval{250};
  static constexpr std::chrono::seconds kLogInterval{10};
  // The rate and the time left need this much of the run behind them.
  static constexpr std::chrono::seconds kRateAfter{1};

  // out: where the line goes; terminal: whether it is one (the line then
  // updates in place); width: its columns (0: ask the terminal).
  CProgressLine(FILE* out, bool terminal, std::function<Clock::time_point()> now = Clock::now, size_t width = 0)
      : m_out(out), m_terminal(terminal), m_now(std::move(now)), m_width(width) {}

  // --progress and --quiet; automatic shows the line on a terminal only.
  void setMode(Mode mode) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mode = mode;
  }
  bool shown() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return isShown();
  }

  // Draws the run's figures, unless the line was drawn less than an
  // interval ago; figures is called only to draw them.
  void update(const std::function<ProgressFigures()>& figures) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!isShown() || m_finished) return;
    const Clock::time_point now = m_now();
    if (m_drawnOnce && now - m_lastDraw < (m_terminal ? Clock::duration(kTerminalInterval) : Clock::duration(kLogInterval)))
      return;
    take(figures(), now);
    draw(now, false);
  }

  // Erases the line, so that a message printed next stands alone; the next
  // show draws it again.
  void interrupt() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_onScreen) return;
    std::fputs("\r\033[K", m_out);
    std::fflush(m_out);
    m_onScreen = false;
  }

  // Draws the figures the run ended with (without them the last ones) and
  // ends the line; nothing when the run showed none.
  void finish(const std::function<ProgressFigures()>& figures = nullptr) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!isShown() || !m_drawnOnce || m_finished) return;
    const Clock::time_point now = m_now();
    if (figures) take(figures(), now);
    draw(now, true);
    m_finished = true;
  }

  // The line's text for the figures, after elapsed of the run at rate bytes
  // a second (< 0: not known yet), at most width characters (0: any); an
  // ended run has no time left.
  static std::string text(const ProgressFigures& f, Clock::duration elapsed, double rate, size_t width,
                          bool ended = false) {
    const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    std::string line = "[" + durationText(seconds) + "]";
    const auto add = [&line](const std::string& part) { line += (line.back() == ']' ? " " : "  ") + part; };
    if (!f.action.empty()) add(f.action);
    double fraction = f.fraction;
    if (f.totalBytes >= 0 && f.bytes >= 0)
      fraction = f.totalBytes == 0 ? 1 : static_cast<double>(f.bytes) / static_cast<double>(f.totalBytes);
    if (fraction > 1) fraction = 1;
    if (fraction >= 0) add(std::to_string(static_cast<int>(fraction * 100)) + "%");
    if (f.items >= 0)
      add(std::to_string(f.items) + (f.totalItems >= 0 ? " of " + std::to_string(f.totalItems) : "") + " " + f.itemName);
    if (f.bytes >= 0) add(byteText(f.bytes) + (f.totalBytes >= 0 ? " of " + byteText(f.totalBytes) : ""));
    if (rate >= 0 && f.bytes >= 0) add(byteText(static_cast<int64_t>(rate)) + "/s");
    int64_t left = -1;
    if (!ended && fraction < 1) {
      if (f.totalBytes >= 0 && f.bytes >= 0 && rate > 0)
        left = static_cast<int64_t>(static_cast<double>(f.totalBytes - f.bytes) / rate);
      else if (fraction > 0 && elapsed >= kRateAfter)
        left = static_cast<int64_t>(static_cast<double>(seconds) * (1 - fraction) / fraction);
    }
    if (left >= 0) add(durationText(left) + " left");
    // Too long for the terminal: whole figures from the end go.
    while (width > 0 && line.size() > width) {
      const size_t cut = line.rfind("  ");
      line.resize(cut == std::string::npos ? width : cut);
    }
    return line;
  }

 private:
  bool isShown() const { return m_mode == Mode::always || (m_mode == Mode::automatic && m_terminal); }

  // Keeps the figures, and where the run began for the rate.
  void take(const ProgressFigures& figures, Clock::time_point now) {
    m_figures = figures;
    if (!m_started) {
      m_started = true;
      m_start = now;
    }
    if (m_firstBytes < 0 && figures.bytes >= 0) {
      m_firstBytes = figures.bytes;
      m_firstBytesAt = now;
    }
  }

  void draw(Clock::time_point now, bool last) {
    double rate = -1;
    if (m_firstBytes >= 0 && now - m_firstBytesAt >= kRateAfter && m_figures.bytes >= m_firstBytes)
      rate = static_cast<double>(m_figures.bytes - m_firstBytes) /
             std::chrono::duration<double>(now - m_firstBytesAt).count();
    const std::string line = text(m_figures, now - m_start, rate, m_terminal ? columns() - 1 : 0, last);
    if (m_terminal)
      std::fprintf(m_out, "\r%s\033[K%s", line.c_str(), last ? "\n" : "");
    else
      std::fprintf(m_out, "%s\n", line.c_str());
    std::fflush(m_out);
    m_onScreen = m_terminal && !last;
    m_drawnOnce = true;
    m_lastDraw = now;
  }

  size_t columns() const {
    if (m_width > 0) return m_width;
    winsize size{};
    if (::ioctl(::fileno(m_out), TIOCGWINSZ, &size) == 0 && size.ws_col > 1) return size.ws_col;
    return 80;
  }

  mutable std::mutex m_mutex;
  FILE* m_out;
  const bool m_terminal;
  const std::function<Clock::time_point()> m_now;
  const size_t m_width;
  Mode m_mode = Mode::automatic;
  ProgressFigures m_figures;
  bool m_started = false, m_drawnOnce = false, m_onScreen = false, m_finished = false;
  Clock::time_point m_start, m_lastDraw, m_firstBytesAt;
  int64_t m_firstBytes = -1;
};

// The program's one line on stderr.
inline CProgressLine& progressLine() {
  static CProgressLine line(stderr, ::isatty(STDERR_FILENO) == 1);
  return line;
}

// --progress and --quiet of a program that shows the line.
inline void progressOptions(CToolOptions& o) {
  o.flag("--progress",
         "Show the progress line also when stderr is no terminal: a plain line every ten seconds (on a terminal it "
         "is shown anyway, updated in place).",
         [] { progressLine().setMode(CProgressLine::Mode::always); })
      .flag("--quiet", "Show no progress line (the results on stdout stay as they are).",
            [] { progressLine().setMode(CProgressLine::Mode::never); });
}

}  // namespace strxtools
