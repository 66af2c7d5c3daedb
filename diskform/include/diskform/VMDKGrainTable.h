#pragma once
// One grain table of a sparse extent in memory: the start sector of every
// grain's slot and, in extents that track them, the slot sizes. Changes are
// written back by flushChangesToStream or when the last reference goes; the
// entries always reach the primary and the redundant copy together.

#include <cstdint>

#include "basq/Base.h"
#include "basq/Buffer.h"
#include "basq/Stream.h"

namespace diskform {

class CVMDKGrainTable : public basq::CBase {
 public:
  // Reads the table (and its slot sizes when slotTableSector > 0). Refuses a
  // table that would lie beyond the end of the file before allocating.
  CVMDKGrainTable(basq::IIOStream* stream, basq::IIOStream::Access access, int64_t grainSizeSectors,
                  int64_t tableSector, int64_t redundantTableSector, int64_t slotTableSector, int entryCount);
  ~CVMDKGrainTable() override;
  CVMDKGrainTable(const CVMDKGrainTable&) = delete;
  CVMDKGrainTable& operator=(const CVMDKGrainTable&) = delete;

  // Position 0 means not allocated; its slot size is then 0.
  void getGrainInfo(int64_t index, int64_t& positionSectors, int64_t& slotSizeSectors) const;
  // Needs read-write access. The same values again change nothing.
  void setGrainInfo(int64_t index, int64_t positionSectors, int64_t slotSizeSectors);
  // Writes what changed; on failure the flag of what was not written stays.
  void flushChangesToStream();
  bool hasUnflushedChanges() const { return m_entriesDirty || m_slotSizesDirty; }
  bool getSlotSizeTrackingEnabled() const { return !m_slotSizes.isEmpty(); }
  int getEntryCount() const { return m_entryCount; }

 private:
  basq::CProps uriProps() const;

  basq::P<basq::IIOStream> m_stream;
  basq::IIOStream::Access m_access;
  int64_t m_grainSizeSectors;
  int64_t m_gtOffsetSectors;
  int64_t m_rgtOffsetSectors;       // <= 0: no redundant copy
  int64_t m_slotTableOffsetSectors; // <= 0: no slot sizes
  int m_entryCount;
  basq::TBuffer<unsigned int> m_entries;
  bool m_entriesDirty = false;
  basq::TBuffer<unsigned short> m_slotSizes;
  bool m_slotSizesDirty = false;
};

}  // namespace diskform
