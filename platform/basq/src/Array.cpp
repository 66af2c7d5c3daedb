#include "basq/Array.h"

namespace basq {

void throwIndexError(const char* where, size_t index, size_t count) {
  throw CInvalidArgError(String(where), "index out of range",
                         CProps{{"index", toString(static_cast<uint64_t>(index))},
                                {"count", toString(static_cast<uint64_t>(count))}});
}

}  // namespace basq
