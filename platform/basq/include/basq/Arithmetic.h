#pragma once
// 64-bit arithmetic on figures that come from stored records or disks. Such
// a figure may be damaged or hostile; sums of them give the nearest value a
// 64-bit integer holds (saturate) or a clear error (checked), never an
// overflow.

#include <cstdint>
#include <limits>

namespace basq {

constexpr int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t r = 0;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

constexpr int64_t saturatingSub(int64_t a, int64_t b) {
  int64_t r = 0;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

constexpr int64_t saturatingMul(int64_t a, int64_t b) {
  int64_t r = 0;
  if (!__builtin_mul_overflow(a, b, &r)) return r;
  return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

constexpr int64_t saturatingNeg(int64_t a) {
  return a == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : -a;
}

constexpr int64_t saturatingDiv(int64_t a, int64_t b) {
  return a == std::numeric_limits<int64_t>::min() && b == -1 ? std::numeric_limits<int64_t>::max() : a / b;
}

// Throw CBadStateError naming `what` and the operands when the result does
// not fit.
int64_t checkedAdd(int64_t a, int64_t b, const char* what);
int64_t checkedSub(int64_t a, int64_t b, const char* what);
int64_t checkedMul(int64_t a, int64_t b, const char* what);

}  // namespace basq
