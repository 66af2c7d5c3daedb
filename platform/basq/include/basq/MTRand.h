#pragma once
// CMTRand: a Mersenne-Twister generator (MT19937) for non-secret random
// numbers: unique names, jitter, test data. Secrets come from the system's
// secure generator, never from here.
//
// A generator is not thread-safe. The process-wide one (getGlobal) is used
// only while holding getGlobalInstanceMutex.

#include <cstddef>
#include <cstdint>
#include <random>

#include "basq/Base.h"
#include "basq/Mutex.h"

namespace basq {

class CMTRand : public CBase {
 public:
  // Seeded from the system's entropy.
  CMTRand();
  explicit CMTRand(uint32_t seed) : m_engine(seed) {}

  void seed(uint32_t s) { m_engine.seed(s); }
  uint32_t rand32() { return static_cast<uint32_t>(m_engine()); }
  uint32_t rand31() { return rand32() >> 1; }
  uint64_t rand64() { return (static_cast<uint64_t>(rand32()) << 32) | rand32(); }
  int64_t rand63() { return static_cast<int64_t>(rand64() >> 1); }
  // Uniform in [0, n); 0 when n is 0.
  uint32_t randBelow(uint32_t n);
  // Uniform in [0, 1).
  double randDouble() { return static_cast<double>(rand64() >> 11) * (1.0 / 9007199254740992.0); }
  void randData(void* buffer, size_t len);

  static CMTRand& getGlobal();
  static CMutex& getGlobalInstanceMutex();

 private:
  std::mt19937 m_engine;
};

}  // namespace basq
