/*
 * Checks that a byte range named by a sector number fits into a stream before it is used, and
 * throws an error with the figures if not. A negative stream length is taken as unknown and skips
 * the check.
 */
#include "diskform/VMDKSizeCheck.h"

#include "basq/Error.h"
#include "diskform/VMDKSparseExtentHeader.h"

namespace diskform {

void requireWithinFile(basq::IStreamBase& stream, int64_t sector, int64_t bytes, const char* what) {
  const int64_t length = stream.getLength();
  if (length < 0) return;
  // The order matters: sector is bounded by division first, so the multiplication after it cannot
  // overflow. In a file of 1024 bytes, sector 1 leaves room for at most 512 bytes.
  const bool inside = sector >= 0 && bytes >= 0 && sector <= length / kVMDKSectorSize &&
                      bytes <= length - sector * kVMDKSectorSize;
  if (inside) return;
  throw basq::CIOError(basq::CIOError::unexpectedEndOfData,
                       basq::String("VMDK ") + what + " lies beyond the end of the file.",
                       basq::CProps{{"uri", stream.getURI().toString(true)},
                                    {"sector", basq::toString(sector)},
                                    {"bytes", basq::toString(bytes)},
                                    {"fileLength", basq::toString(length)}});
}

}  // namespace diskform
