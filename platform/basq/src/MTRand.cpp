#include "basq/MTRand.h"

#include <sys/random.h>

#include <chrono>
#include <cstring>

#include "basq/SafeGlobalSlot.h"

namespace basq {
namespace {

uint32_t entropySeed() {
  uint32_t s = 0;
  if (getrandom(&s, sizeof s, 0) != static_cast<ssize_t>(sizeof s))
    s = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return s;
}

TSafeGlobal<CMTRand> g_rand;
TSafeGlobal<CMutex> g_randMutex;

}  // namespace

CMTRand::CMTRand() : m_engine(entropySeed()) {}

uint32_t CMTRand::randBelow(uint32_t n) {
  if (n == 0) return 0;
  // Rejection keeps the draw unbiased for any n.
  const uint32_t limit = UINT32_MAX - UINT32_MAX % n;
  uint32_t r;
  do r = rand32();
  while (r >= limit);
  return r % n;
}

void CMTRand::randData(void* buffer, size_t len) {
  auto* p = static_cast<unsigned char*>(buffer);
  while (len >= 4) {
    uint32_t r = rand32();
    std::memcpy(p, &r, 4);
    p += 4;
    len -= 4;
  }
  if (len) {
    uint32_t r = rand32();
    std::memcpy(p, &r, len);
  }
}

CMTRand& CMTRand::getGlobal() { return g_rand.get(); }
CMutex& CMTRand::getGlobalInstanceMutex() { return g_randMutex.get(); }

}  // namespace basq
