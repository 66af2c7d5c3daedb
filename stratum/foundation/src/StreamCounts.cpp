#include "strx/StreamCounts.h"

#include "strx/EngineErrors.h"

namespace strx {

void checkCount(basq::CDataInStream& in, int64_t count, int64_t minBytesEach, const char* what) {
  if (count < 0)
    throw CStreamFormatError(basq::String("Negative count in ") + what + " data", CStreamFormatError::invalidContent);
  int64_t remaining = in.getRemaining();
  if (remaining >= 0 && minBytesEach > 0 && count > remaining / minBytesEach)
    throw CStreamFormatError(basq::String("Count in ") + what + " data exceeds the data left",
                             CStreamFormatError::invalidContent);
}

int32_t readCheckedCount(basq::CDataInStream& in, int64_t minBytesEach, const char* what) {
  int32_t count = in.readInt32();
  checkCount(in, count, minBytesEach, what);
  return count;
}

}  // namespace strx
