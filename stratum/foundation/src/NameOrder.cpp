#include "strx/NameOrder.h"

#include <algorithm>

namespace strx {

namespace {

// Moves the surrogates above U+E000..U+FFFF, where the code points they
// make belong; every other unit keeps its place.
inline int rank(char16_t u) {
  if (u >= 0xE000) return u - 0x800;
  if (u >= 0xD800) return u + 0x2000;
  return u;
}

}  // namespace

int compareNamesInCodePointOrder(const basq::String& a, const basq::String& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return rank(a[i]) - rank(b[i]);
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

}  // namespace strx
