/*
 * Hands out 32-bit random numbers from one process-wide Mersenne Twister, seeded on the first
 * call; the mutex is needed because drawing a number changes the generator's state.
 */
#include "diskform/VMDKRandom.h"

#include <mutex>
#include <random>

namespace diskform {

uint32_t vmdkRandom32() {
  static std::mutex mutex;
  static std::mt19937 generator{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mutex);
  return static_cast<uint32_t>(generator());
}

}  // namespace diskform
