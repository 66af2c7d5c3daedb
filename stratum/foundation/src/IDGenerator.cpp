#include "strx/IDGenerator.h"

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <random>
#include <thread>

#include "basq/Time.h"

namespace strx {

namespace {
std::mutex& globalIDMutex() {
  static std::mutex m;
  return m;
}
}  // namespace

basq::String CIDGenerator::newID() {
  std::lock_guard<std::mutex> lock(globalIDMutex());
  std::this_thread::sleep_for(std::chrono::milliseconds(256));
  int64_t t = basq::CTime::now().toMicros() / 1000 - basq::CTimeSpan::fromDays(13505).toMicros() / 1000;
  static std::mt19937 rng(std::random_device{}());
  uint64_t r = static_cast<uint64_t>(rng() >> 1) & 0xFFFF;
  uint64_t value = (((static_cast<uint64_t>(t) << 8) ^ r) << 14) ^ static_cast<uint64_t>(getpid());
  return basq::toHexString(value);
}

}  // namespace strx
