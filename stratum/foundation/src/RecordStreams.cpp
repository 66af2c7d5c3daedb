#include "RecordStreams.h"

#include "strx/EngineErrors.h"

namespace strx::records {

void requireVersion(basq::CDataInStream& in, uint8_t known, const char* message) {
  if (in.readUInt8() != known) throw CStreamFormatError(message, CStreamFormatError::unsupportedVersion);
}

uint32_t readCount(basq::CDataInStream& in, int64_t minBytes, const char* what) {
  const int32_t count = in.readInt32();
  if (count < 0)
    throw CStreamFormatError(basq::String("Invalid ") + what + " data: negative count.",
                             CStreamFormatError::invalidContent);
  // A count past the end is a cut-off stream, as a string length is.
  in.requireRemaining(int64_t(count) * minBytes);
  return static_cast<uint32_t>(count);
}

}  // namespace strx::records
