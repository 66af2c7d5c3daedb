/*
 * Writes the complete metadata of a new, empty sparse extent and resolves file references against
 * a disk's folder. The extent is laid out front to back: header, optional descriptor, redundant
 * directory with its tables, primary directory with its tables, slot size structures if
 * compressed, then padding to a grain boundary. Offsets become known only along the way, so the
 * header is stored first to reserve its space and again at the end. The file-creating function
 * adds cleanup, deleting the file if any step fails.
 */
#include "diskform/VMDKNewExtentFile.h"

#include <vector>

#include "basq/Error.h"
#include "basq/Log.h"
#include "diskform/VMDKLowLevelFileStream.h"
#include "diskform/VMDKGrainAllocator.h"
#include "diskform/VMDKSparseExtentHeader.h"

namespace diskform {

namespace {

constexpr uint32_t kNewGrainTableEntryCount = 512;
// 2048 bytes, or 4 sectors; the literal 4 and 5 in the offsets and markers below depend on this.
constexpr int64_t kGrainTableBytes = kNewGrainTableEntryCount * 4;

[[noreturn]] void throwLayoutDrift(int64_t expected, int64_t actual) {
  throw basq::CError("Internal error. Stream position after writing VMDK grain directories is not the expected on "
                     "(expected: " +
                         basq::toString(expected) + " sectors, actual: " + basq::toString(actual) + " sectors)",
                     basq::String(), -1);
}

}  // namespace

// Fills in the directory before its tables exist, by computing where each one will land. The
// stream must stand on a sector boundary.
void writeEmptyVMDKGrainDirectoryAndTables(basq::CDataOutStream& out, int64_t tableCount,
                                           const basq::TBuffer<unsigned char>& zeroBuffer, bool withMarkers) {
  const uint32_t T = uint32_t(tableCount);
  // First sector after the directory. With 16 tables the directory takes 64 bytes, so this is the
  // start position plus 1.
  const int64_t first = getStreamPositionVMDKSectors(*out.getStream()) + (4 * T + 511) / 512;
  // With markers each table takes 5 sectors, and its entry skips the marker: first + 1, first + 6
  // and so on. Without them the entries are first, first + 4 and so on.
  for (uint32_t i = 0; i < T; ++i)
    out.writeUInt32(uint32_t(withMarkers ? first + 1 + 5 * int64_t(i) : first + 4 * int64_t(i)));
  if (const int64_t r = out.getPosition() % 512) out.write(zeroBuffer.getData(), 512 - r);
  const int64_t current = getStreamPositionVMDKSectors(*out.getStream());
  // The entries already written rely on this position, so a mismatch would leave them all pointing
  // at wrong sectors.
  if (current != first) throwLayoutDrift(first, current);
  for (uint32_t i = 0; i < T; ++i) {
    if (withMarkers) writeVMDKMarker(out, markerGrainTable, 4, zeroBuffer);
    vmdkWritePadding(*out.getStream(), int(kGrainTableBytes), zeroBuffer);
  }
}

void writeEmptyVMDKSparseExtent(basq::IIOStream& stream, bool compressed, int64_t capacityGrains,
                                int64_t grainSizeSectors, const basq::TBuffer<unsigned char>& zeroBuffer,
                                CVMDKDescriptor* descriptor, int64_t descriptorSizeSectors,
                                const basq::TBuffer<unsigned char>& keyHash) {
  // Padding takes up to 511 bytes from the zero buffer in a single write, hence its minimum size.
  if (capacityGrains < 0 || grainSizeSectors < 1 || zeroBuffer.getUsed() < 512)
    throw basq::CInvalidArgError("diskform::writeEmptyVMDKSparseExtent", "Invalid extent geometry or zero buffer");
  basq::CDataOutStream out(stream);
  stream.seek(0);
  CVMDKSparseExtentHeader header;
  header.setVersion(compressed ? 3 : 1);
  header.setFlags(compressed ? (kVMDKFlagValidNewLineTest | kVMDKFlagRedundantGrainTable | kVMDKFlagCompressed |
                                kVMDKFlagMarkers)
                             : (kVMDKFlagValidNewLineTest | kVMDKFlagRedundantGrainTable));
  header.setCapacitySectors(uint64_t(capacityGrains * grainSizeSectors));
  header.setGrainSizeSectors(uint64_t(grainSizeSectors));
  header.setGrainTableEntryCount(kNewGrainTableEntryCount);
  header.setCompressAlgorithm(compressed ? 1 : 0);
  if (!keyHash.isEmpty()) {
    header.setEncryptionExtensionEnabled(true);
    header.setEncryptionAlgorthm(1);
    header.setEncryptionKeyHashAlgorthm(1);
    header.setEncryptionKeyHash(keyHash);
  }
  // Reserves the header's place; its offsets are still unset at this point.
  header.store(out);

  // Without a descriptor, its two header fields keep their defaults.
  if (descriptor) {
    header.setDescriptorOffsetSectors(uint64_t(getStreamPositionVMDKSectors(stream)));
    header.setDescriptorSizeSectors(uint64_t(descriptorSizeSectors));
    descriptor->store(stream, int(descriptorSizeSectors * kVMDKSectorSize), zeroBuffer);
  }

  // T is the table count and D the directory size in sectors: 7813 grains give 16 tables and 1
  // sector.
  const uint32_t T = uint32_t((capacityGrains + kNewGrainTableEntryCount - 1) / kNewGrainTableEntryCount);
  const uint32_t D = (4 * T + 511) / 512;
  if (compressed) writeVMDKMarker(out, markerGrainDirectory, D, zeroBuffer);
  // Taken after the marker, so that the header points at the directory itself.
  header.setRedundantGrainDirectoryOffsetSectors(uint64_t(getStreamPositionVMDKSectors(stream)));
  writeEmptyVMDKGrainDirectoryAndTables(out, T, zeroBuffer, compressed);
  if (compressed) writeVMDKMarker(out, markerGrainDirectory, D, zeroBuffer);
  header.setGrainDirectoryOffsetSectors(uint64_t(getStreamPositionVMDKSectors(stream)));
  writeEmptyVMDKGrainDirectoryAndTables(out, T, zeroBuffer, compressed);
  // Must directly follow the primary tables, because CVMDKGrainDirectory looks for this marker
  // right behind the table that lies furthest in.
  if (compressed) writeEmptyVMDKSlotSizeDirectoryWithMarkerAndTablesWithMarkers(out, T, zeroBuffer);

  const int64_t grainBytes = grainSizeSectors * kVMDKSectorSize;
  // Pads to the next grain boundary. With 64 KB grains and a position of 70144, r is 4608 and
  // 60928 zero bytes follow, in pieces no larger than the zero buffer.
  if (const int64_t r = stream.getPosition() % grainBytes) {
    int64_t left = grainBytes - r;
    while (left > 0) {
      const int64_t n = std::min<int64_t>(left, int64_t(zeroBuffer.getUsed()));
      stream.write(zeroBuffer.getData(), n);
      left -= n;
    }
  }
  // Read before the footer is written, so the footer does not count as overhead.
  header.setOverheadSectors(uint64_t(getStreamPositionVMDKSectors(stream)));
  if (compressed) {
    writeVMDKMarker(out, markerFooter, 1, zeroBuffer);
    // By now all offsets are set, so the footer equals the final header stored below.
    header.store(out);
    writeVMDKMarker(out, markerEndOfStream, 0, zeroBuffer);
  }
  stream.seek(0);
  header.store(out);
}

void createEmptyVMDKSparseExtentFile(basq::IFileSystem* fileSystem, const basq::CURI& uri, bool compressed,
                                     int64_t capacityGrains, int64_t grainSizeSectors,
                                     const basq::TBuffer<unsigned char>& zeroBuffer, CVMDKDescriptor* descriptor,
                                     int64_t descriptorSizeSectors, const basq::TBuffer<unsigned char>& keyHash) {
  try {
    basq::P<basq::IIOStream> stream = openVMDKFileStream(fileSystem, uri, basq::IIOStream::accessReadWrite);
    writeEmptyVMDKSparseExtent(*stream, compressed, capacityGrains, grainSizeSectors, zeroBuffer, descriptor,
                               descriptorSizeSectors, keyHash);
    // Closed explicitly because the stream's destructor swallows errors, and a failed close must
    // lead to the cleanup too.
    stream->close();
  } catch (const std::exception& e) {
    basq::logError(e,
                   "Error in CVMDKDisk::createEmptySparseExtentFile ('" + uri.toString(true) +
                       "'). Deleting file and letting error through.",
                   basq::getEmptyString());
    // The stream was already released when the try block was left. A failing delete is only
    // logged, so the rethrow below still passes on the original error.
    try {
      fileSystem->deleteFile(uri, true);
    } catch (const std::exception& cleanup) {
      basq::logError(cleanup, "Deleting the half-written VMDK extent file failed");
    }
    throw;
  }
}

// Checks the raw text first, then splits it at both kinds of slash, resolves it against the base
// and compares the result with the containing folder.
basq::CURI vmdkFileReferenceToURI(const basq::CURI& base, const basq::String& reference,
                                  const basq::CURI& containingFolder) {
  // Throws on each call, so the code after a refuse() can rely on the condition it tested.
  auto refuse = [&](const char* why) {
    throw basq::CBadPathError(basq::String("VMDK file reference does not name a file inside the disk's containing "
                                           "folder (") +
                                  why + "): '" + reference + "'",
                              reference);
  };
  if (reference.isEmpty()) refuse("empty");
  if (reference[0] == u'/' || reference[0] == u'\\') refuse("absolute path");
  if (reference.contains(u':')) refuse("drive or URI scheme");
  // The file system would end the name at the NUL: another file than named.
  if (reference.contains(u'\0')) refuse("NUL character");
  std::vector<basq::String> parts;
  basq::String part;
  // Drops empty and "." parts but keeps ".." for the normalization: "a//./b\c" becomes a, b, c.
  auto endPart = [&] {
    if (!part.isEmpty() && part != ".") parts.push_back(part);
    part.clear();
  };
  for (char16_t c : reference) {
    if (c == u'/' || c == u'\\')
      endPart();
    else
      part += c;
  }
  // The last part has no separator after it and must be ended by hand.
  endPart();
  if (parts.empty() || parts.back() == "..") refuse("no file name");
  // Resolved first, then checked by whole components: "../rev2/x" may stay
  // inside, "../folder-other/x" of a folder "folder" may not.
  basq::CURI uri;
  try {
    uri = (base << basq::String::join(parts, "/")).toNormalized();
  } catch (const basq::CBadPathError&) {
    refuse("climbs above the root");
  }
  // With base "vm/rev1", the reference "../rev2/x" resolves to "vm/rev2/x". That is accepted if
  // the containing folder is "vm" and refused if none is given, since then the base is the
  // container.
  const basq::CURI container = (containingFolder.isEmpty() ? base : containingFolder).toNormalized();
  // The parent check refuses the containing folder itself.
  if (!container.contains(uri) || !container.contains(uri.getParent())) refuse("outside");
  return uri;
}

}  // namespace diskform
