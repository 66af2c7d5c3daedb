/*
 * Holds one grain table in memory: a 32-bit sector position per grain and, where the extent has
 * them, a 16-bit slot size per grain. The constructor reads both arrays, the getter and setter
 * work on memory alone, and two dirty flags let a flush write just the array that changed. The
 * destructor flushes too, so dropping the last reference to a changed table still writes it.
 */
#include "diskform/VMDKGrainTable.h"

#include "basq/Error.h"
#include "diskform/VMDKSparseExtentHeader.h"
#include "diskform/VMDKSizeCheck.h"

namespace diskform {

// A redundant or slot table sector of 0 means that the extent has none.
CVMDKGrainTable::CVMDKGrainTable(basq::IIOStream* stream, basq::IIOStream::Access access, int64_t grainSizeSectors,
                                 int64_t tableSector, int64_t redundantTableSector, int64_t slotTableSector,
                                 int entryCount)
    : m_stream(stream),
      m_access(access),
      m_grainSizeSectors(grainSizeSectors),
      m_gtOffsetSectors(tableSector),
      m_rgtOffsetSectors(redundantTableSector),
      m_slotTableOffsetSectors(slotTableSector),
      m_entryCount(entryCount) {
  if (!stream) throw basq::CInvalidArgError("CVMDKGrainTable::CVMDKGrainTable", "null stream");
  if (entryCount < 1)
    throw basq::CInvalidArgError("CVMDKGrainTable::CVMDKGrainTable",
                                 "Invalid grain table entry count: " + basq::toString(entryCount));
  requireWithinFile(*stream, tableSector, int64_t(entryCount) * 4, "grain table");
  // Entries come from the primary table alone; the redundant copy is written on flush but not read
  // here.
  m_entries.setUsed(size_t(entryCount));
  stream->seek(tableSector * kVMDKSectorSize);
  stream->read(m_entries.getData(), int64_t(entryCount) * 4);
  // If this is skipped, m_slotSizes stays empty, and that emptiness is how the other methods know
  // that slot sizes are not tracked.
  if (slotTableSector > 0) {
    requireWithinFile(*stream, slotTableSector, int64_t(entryCount) * 2, "slot size table");
    stream->seek(slotTableSector * kVMDKSectorSize);
    m_slotSizes.setUsed(size_t(entryCount));
    stream->read(m_slotSizes.getData(), int64_t(entryCount) * 2);
  }
}

// Errors end here, so a caller that must learn of a failed write has to flush before letting go of
// the table.
CVMDKGrainTable::~CVMDKGrainTable() {
  try {
    flushChangesToStream();
  } catch (const std::exception&) {
    basq::onExceptionInDestructorIgnored("diskform::CVMDKGrainTable");
  }
}

basq::CProps CVMDKGrainTable::uriProps() const { return basq::CProps{{"uri", m_stream->getURI().toString(true)}}; }

void CVMDKGrainTable::getGrainInfo(int64_t index, int64_t& positionSectors, int64_t& slotSizeSectors) const {
  if (index < 0 || index >= m_entryCount)
    throw basq::CInvalidArgError("CVMDKGrainTable::getGrainInfo", "Invalid grain index: " + basq::toString(index),
                                 uriProps());
  // Position 0 stands for a grain that is not stored. Its slot size is reported as 0, whatever the
  // slot table holds.
  positionSectors = int64_t(m_entries[size_t(index)]);
  if (positionSectors == 0)
    slotSizeSectors = 0;
  else
    slotSizeSectors = m_slotSizes.isEmpty() ? m_grainSizeSectors : int64_t(m_slotSizes[size_t(index)]);
}

// All checks come before the first assignment, so a refused call leaves both arrays and both flags
// as they were.
void CVMDKGrainTable::setGrainInfo(int64_t index, int64_t positionSectors, int64_t slotSizeSectors) {
  if (index < 0 || index >= m_entryCount)
    throw basq::CInvalidArgError("CVMDKGrainTable::setGrainInfo", "Invalid grain index: " + basq::toString(index),
                                 uriProps());
  const bool tracking = !m_slotSizes.isEmpty();
  // Without a slot table there is nowhere to keep another size, and getGrainInfo would answer with
  // the grain size anyway.
  if (!tracking && slotSizeSectors != m_grainSizeSectors)
    throw basq::CInvalidArgError("CVMDKGrainTable::setGrainInfo",
                                 "Invalid grain slot size - it must equal the grain size (slot size: " +
                                     basq::toString(slotSizeSectors) +
                                     ", grain size: " + basq::toString(m_grainSizeSectors) + ")",
                                 uriProps());
  // This holds for position 0 as well: clearing an entry still takes a slot size of at least 1.
  if (slotSizeSectors < 1) {
    basq::CProps props = uriProps();
    props.set("slotSizeSectors", basq::toString(slotSizeSectors));
    props.set("grainSizeSectors", basq::toString(m_grainSizeSectors));
    props.set("posSectors", basq::toString(positionSectors));
    throw basq::CInvalidArgError("CVMDKGrainTable::setGrainInfo", "Invalid grain slot size.", props);
  }
  if (m_access != basq::IIOStream::accessReadWrite)
    throw basq::CError(
        "Internal error: CVMDKGrainTable::setGrainInfo was called, but the table was not opened for writing.",
        basq::String(), -1);
  // The on-disk fields are 32 and 16 bits wide; a value they cannot hold
  // would silently point somewhere else.
  if (positionSectors < 0 || positionSectors > int64_t(UINT32_MAX) || (tracking && slotSizeSectors > 0xFFFF)) {
    basq::CProps props = uriProps();
    props.set("slotSizeSectors", basq::toString(slotSizeSectors));
    props.set("posSectors", basq::toString(positionSectors));
    throw basq::CInvalidArgError("CVMDKGrainTable::setGrainInfo",
                                 "Grain position or slot size does not fit the grain table.", props);
  }
  const size_t i = size_t(index);
  // Storing the value that is already there does not mark the table dirty and so causes no write
  // later.
  if (m_entries[i] != uint32_t(positionSectors)) {
    m_entries[i] = uint32_t(positionSectors);
    m_entriesDirty = true;
  }
  if (tracking && m_slotSizes[i] != uint16_t(slotSizeSectors)) {
    m_slotSizes[i] = uint16_t(slotSizeSectors);
    m_slotSizesDirty = true;
  }
}

// Each array is written whole, for 512 entries 2048 bytes of positions and 1024 bytes of slot
// sizes. A flag is cleared only after its writes succeeded, so after an exception the next flush
// writes that array again.
void CVMDKGrainTable::flushChangesToStream() {
  if (m_entriesDirty) {
    m_stream->seek(m_gtOffsetSectors * kVMDKSectorSize);
    m_stream->write(m_entries.getData(), int64_t(m_entryCount) * 4);
    // The redundant copy gets the same entries. If this write fails, the flag is still set and
    // both copies are repeated.
    if (m_rgtOffsetSectors > 0) {
      m_stream->seek(m_rgtOffsetSectors * kVMDKSectorSize);
      m_stream->write(m_entries.getData(), int64_t(m_entryCount) * 4);
    }
    m_entriesDirty = false;
  }
  // Set only while slot sizes are tracked, so the offset is above 0 here.
  if (m_slotSizesDirty) {
    m_stream->seek(m_slotTableOffsetSectors * kVMDKSectorSize);
    m_stream->write(m_slotSizes.getData(), int64_t(m_entryCount) * 2);
    m_slotSizesDirty = false;
  }
}

}  // namespace diskform
