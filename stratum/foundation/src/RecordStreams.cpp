/*
 * Checks a record's leading version byte, which is consumed even when the check throws.
 */
#include "strx/RecordStreams.h"

#include "strx/EngineErrors.h"

namespace strx::records {

void requireVersion(basq::CDataInStream& in, uint8_t known, const char* message) {
  if (in.readUInt8() != known) throw CStreamFormatError(message, CStreamFormatError::unsupportedVersion);
}

}  // namespace strx::records
