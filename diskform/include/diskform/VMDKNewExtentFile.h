#pragma once
// Writing new, empty sparse extent files, and resolving the file names a
// descriptor gives (extent files, a child's parent hint).
//
// Layout of a new extent (sectors): header; the embedded descriptor when one
// is given; (compressed: a directory marker) the redundant grain directory
// and its empty tables; (a marker) the grain directory and its tables;
// (compressed: the slot-size directory with its tables); zeros up to the
// next grain boundary, which is the overhead; (compressed: footer marker,
// header copy, end-of-stream marker).

#include <cstdint>

#include "basq/Buffer.h"
#include "basq/FileSystem.h"
#include "basq/Stream.h"
#include "basq/URI.h"
#include "diskform/VMDKDescriptor.h"

namespace diskform {

// Writes an empty extent of capacityGrains grains at the start of `stream`,
// which is empty. zeroBuffer holds at least 512 zero bytes and at least the
// descriptor's size; descriptor may be null; an empty keyHash makes a
// standard header, a non-empty one the encrypted form.
void writeEmptyVMDKSparseExtent(basq::IIOStream& stream, bool compressed, int64_t capacityGrains,
                                int64_t grainSizeSectors, const basq::TBuffer<unsigned char>& zeroBuffer,
                                CVMDKDescriptor* descriptor, int64_t descriptorSizeSectors,
                                const basq::TBuffer<unsigned char>& keyHash);

// Creates the file and writes an empty extent into it (as above). On any
// error the file is deleted and the error passes on: a failed creation
// leaves no half-written file.
void createEmptyVMDKSparseExtentFile(basq::IFileSystem* fileSystem, const basq::CURI& uri, bool compressed,
                                     int64_t capacityGrains, int64_t grainSizeSectors,
                                     const basq::TBuffer<unsigned char>& zeroBuffer, CVMDKDescriptor* descriptor,
                                     int64_t descriptorSizeSectors, const basq::TBuffer<unsigned char>& keyHash);

// One grain directory and its `tableCount` empty tables of 512 entries, at
// the stream's (sector-aligned) position; with markers before each table.
void writeEmptyVMDKGrainDirectoryAndTables(basq::CDataOutStream& out, int64_t tableCount,
                                           const basq::TBuffer<unsigned char>& zeroBuffer, bool withMarkers);

// The URI of a file named in a descriptor, relative to `base` (the folder of
// the disk's main file). Only relative names that resolve to a file inside
// `containingFolder` (empty: `base` itself) are followed; ".." may climb
// within it, as a parent in a sibling revision folder needs. An absolute
// path, a drive, a UNC or URI form, or a name that resolves outside is
// refused with CBadPathError, so a descriptor can never point the disk
// elsewhere.
basq::CURI vmdkFileReferenceToURI(const basq::CURI& base, const basq::String& reference,
                                  const basq::CURI& containingFolder = basq::CURI());

}  // namespace diskform
