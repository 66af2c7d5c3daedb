#pragma once
// A partition table: the partitions and the metadata stretches of one
// disk, in the order the reader found them. Nothing sorts or checks the
// list. Copies share it: an extent added through one is seen by all.

#include <cstdint>

#include "basq/Stream.h"
#include "basq/String.h"
#include "slicer/DiskExtent.h"
#include "basq/Array.h"
#include "basq/Enum.h"
#include "basq/UniqueID.h"

namespace slicer {

class CPartitionTable : public basq::CBase {
 public:
  enum Type : int32_t { MBR = 1, GPT = 2 };
  using ExtentArray = basq::TArray<basq::P<CDiskExtent>>;

  explicit CPartitionTable(Type type);
  CPartitionTable(const CPartitionTable& o) = default;
  CPartitionTable& operator=(const CPartitionTable& o) = default;

  // Appends the extent and keeps a reference to it.
  void add(CDiskExtent* extent);
  basq::P<basq::ITEnum<basq::P<CDiskExtent>>> getDiskExtents() const;
  // The list itself; callers may edit it in place.
  ExtentArray& getDiskExtentArray() const { return *m_extents; }
  Type getType() const { return m_type; }

  virtual basq::String getDiskSignatureString() const = 0;

 private:
  Type m_type;
  basq::P<ExtentArray> m_extents;
};

class CMBRPartitionTable : public CPartitionTable {
 public:
  explicit CMBRPartitionTable(uint32_t signature);
  uint32_t getSignature() const { return m_signature; }
  basq::String getDiskSignatureString() const override;

 private:
  uint32_t m_signature;
};

class CGPTPartitionTable : public CPartitionTable {
 public:
  explicit CGPTPartitionTable(basq::CUniqueID diskID);
  basq::CUniqueID getGPTDiskID() const { return m_diskID; }
  basq::String getDiskSignatureString() const override;

  // Reads a GPT from a disk stream into this table: the primary header at
  // block 1, else the backup header in the last block. blockSize is in
  // bytes, diskLength in blocks. What it takes from the disk: the disk's
  // GUID, the partition entries, and the extents the table itself covers.
  static constexpr bool kReadDiskID = true, kSkipDiskID = false;
  static constexpr bool kReadEntries = true, kSkipEntries = false;
  static constexpr bool kAddMetadataExtents = true;
  void readFromDiskStream(basq::IInStream& stream, int32_t blockSize, uint64_t diskLength, bool readDiskID,
                          bool readEntries, bool addMetadataExtents);

 private:
  basq::CUniqueID m_diskID;
};

// The text form of an MBR disk signature, shared by every place that shows one.
basq::String formatMBRDiskSignature(uint32_t signature);

}  // namespace slicer
