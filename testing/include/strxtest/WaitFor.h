#pragma once
// A bounded wait for something that stays once it came (a log line, a
// file's text, a record): it looks again every few milliseconds, and after
// the bound it fails the test with a line naming what it waited for and
// what its last look saw. Never a wait for a passing state: what one look
// sees may be gone at the next.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace strxtest {

// seen (may be null) tells what the last look saw, for the failure line.
inline bool waitFor(const std::string& what, const std::function<bool()>& condition,
                    const std::function<std::string()>& seen = nullptr,
                    std::chrono::milliseconds bound = std::chrono::seconds(120),
                    std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
  const auto giveUp = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > giveUp) {
      std::string last = seen ? seen() : std::string("(not shown)");
      if (last.size() > 2000) last = "..." + last.substr(last.size() - 2000);
      ADD_FAILURE() << "waited " << bound.count() / 1000.0 << " s for " << what << "; the last look saw: " << last;
      return false;
    }
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace strxtest
