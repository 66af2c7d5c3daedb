#include "basq/Arithmetic.h"

#include "basq/Error.h"

namespace basq {
namespace {

[[noreturn]] void overflow(const char* what, int64_t a, const char* op, int64_t b) {
  throw CBadStateError(String(what) + ": the result does not fit a 64-bit number (" + toString(a) + " " + op + " " +
                           toString(b) + ")",
                       CProps{{"a", toString(a)}, {"b", toString(b)}});
}

}  // namespace

int64_t checkedAdd(int64_t a, int64_t b, const char* what) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) overflow(what, a, "+", b);
  return r;
}

int64_t checkedSub(int64_t a, int64_t b, const char* what) {
  int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r)) overflow(what, a, "-", b);
  return r;
}

int64_t checkedMul(int64_t a, int64_t b, const char* what) {
  int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) overflow(what, a, "*", b);
  return r;
}

}  // namespace basq
