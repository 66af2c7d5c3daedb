#pragma once
// The one order of item names within a folder: Unicode code points, which
// is also the byte order of their UTF-8 forms and so the order of the
// stored folder indexes. Plain UTF-16 unit order disagrees with it where
// characters from U+E000 to U+FFFF meet characters beyond U+FFFF.

#include "basq/String.h"

namespace strx {

// Negative, 0 or positive as a sorts before, with or after b.
int compareNamesInCodePointOrder(const basq::String& a, const basq::String& b);

struct CNameCodePointLess {
  bool operator()(const basq::String& a, const basq::String& b) const {
    return compareNamesInCodePointOrder(a, b) < 0;
  }
};

}  // namespace strx
