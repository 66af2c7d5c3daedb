#pragma once
// A bounded wait for something that stays once it came (a log line, a
// file's text, a record, a final state, a counter's value): it looks again
// every few milliseconds, and after the bound it fails the test with a line
// naming what it waited for and what its last look saw. Never a wait for a
// passing state: what one look sees may be gone at the next.

#include <gtest/gtest.h>

#include <chrono>
#include <concepts>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "basq/Log.h"
#include "basq/String.h"

namespace strxtest {

using WaitBound = std::chrono::milliseconds;
inline constexpr WaitBound defaultWaitBound = std::chrono::seconds(120);
inline constexpr WaitBound defaultWaitEvery = std::chrono::milliseconds(20);

// A short text of what one look saw: text between quotes as it stands (a
// log keeps its lines), an enumerator as its number, anything else as
// GoogleTest prints it.
template <class T>
std::string describe(const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>)
    return '"' + std::string(std::string_view(value)) + '"';
  else if constexpr (std::is_same_v<T, basq::String>)
    return '"' + value.toUTF8() + '"';
  else if constexpr (std::is_enum_v<T>)
    return std::to_string(static_cast<std::underlying_type_t<T>>(value));
  else
    return ::testing::PrintToString(value);
}

namespace detail {
inline bool gaveUp(const std::string& what, WaitBound bound, std::string last) {
  if (last.size() > 2000) last = "..." + last.substr(last.size() - 2000);
  ADD_FAILURE() << "waited " << bound.count() / 1000.0 << " s for " << what << "; the last look saw: " << last;
  return false;
}
}  // namespace detail

// seen (may be null) tells what the last look saw, for the failure line;
// it is called once, after the last look.
inline bool waitFor(const std::string& what, const std::function<bool()>& condition,
                    const std::function<std::string()>& seen = nullptr, WaitBound bound = defaultWaitBound,
                    WaitBound every = defaultWaitEvery) {
  const auto giveUp = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > giveUp)
      return detail::gaveUp(what, bound, seen ? seen() : std::string("(not shown)"));
    std::this_thread::sleep_for(every);
  }
  return true;
}

// Done judges what one call of Look gives.
template <class Done, class Look>
concept JudgesWhatLooks = std::invocable<Look&> && !std::is_void_v<std::invoke_result_t<Look&>> &&
                          std::predicate<Done&, const std::invoke_result_t<Look&>&>;

// Each look takes look()'s value once; the wait ends when done(value)
// holds, and the failure line shows the last value (describe()).
template <class Look, JudgesWhatLooks<Look> Done>
bool waitFor(const std::string& what, Look look, Done done, WaitBound bound = defaultWaitBound,
             WaitBound every = defaultWaitEvery) {
  const auto giveUp = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const auto value = look();
    if (done(value)) return true;
    if (std::chrono::steady_clock::now() > giveUp) return detail::gaveUp(what, bound, strxtest::describe(value));
    std::this_thread::sleep_for(every);
  }
}

// done() for a look that gives text: the text holds part.
inline auto containing(std::string part) {
  return [part = std::move(part)](const std::string& text) { return text.find(part) != std::string::npos; };
}

// done() for a look that gives a value: it equals want.
template <class T>
auto equalTo(T want) {
  return [want = std::move(want)](const auto& value) { return value == want; };
}

// The last records of a capture, one a line.
inline std::string lastRecords(const basq::CLogCapture& log, size_t count = 8) {
  const std::vector<basq::CLogRecord> records = log.records();
  std::string out = std::to_string(records.size()) + " records";
  if (records.size() > count) out += ", the last " + std::to_string(count);
  out += ":";
  for (size_t i = records.size() > count ? records.size() - count : 0; i < records.size(); ++i)
    out += "\n  [" + std::string(basq::logLevelName(records[i].level)) + "] " + records[i].message.toUTF8();
  return out;
}

// Waits for a record of the capture that holds text (CLogCapture::contains).
inline bool waitForRecord(const basq::CLogCapture& log, const basq::String& text, WaitBound bound = defaultWaitBound) {
  return waitFor(
      "a log record with \"" + text.toUTF8() + "\"", [&] { return log.contains(text); },
      [&] { return lastRecords(log); }, bound);
}

}  // namespace strxtest
