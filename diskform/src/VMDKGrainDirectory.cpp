/*
 * Translates a grain index of a sparse extent into a sector position and slot size through two
 * levels. The directory arrays, which give the start sector of each table, are read once in the
 * constructor, while the tables themselves are loaded on demand in groups. Loaded tables live in a
 * cache that may serve several directories, so entries are keyed by this object's address plus the
 * table index. Changes stay in the cached tables until a flush, an eviction or the destructor
 * writes them.
 */
#include "diskform/VMDKGrainDirectory.h"

#include <algorithm>

#include "basq/Error.h"
#include "basq/Log.h"
#include "diskform/VMDKSizeCheck.h"
#include "diskform/VMDKSparseExtentHeader.h"

namespace diskform {

CVMDKGrainDirectory::CVMDKGrainDirectory(basq::IIOStream* stream, basq::IIOStream::Access access,
                                         int64_t grainDirectoryOffsetSectors,
                                         int64_t redundantGrainDirectoryOffsetSectors, int64_t capacitySectors,
                                         int64_t grainSizeSectors, int grainTableEntryCount, bool compressed,
                                         CVMDKGrainTableCache* cache)
    : m_stream(stream),
      m_access(access),
      m_tableCache(cache),
      m_gdOffsetSectors(grainDirectoryOffsetSectors),
      m_rgdOffsetSectors(redundantGrainDirectoryOffsetSectors),
      m_grainSizeSectors(grainSizeSectors),
      m_grainTableEntryCount(grainTableEntryCount),
      m_compressed(compressed),
      m_capacitySectors(capacitySectors) {
  if (!stream || !cache) throw basq::CInvalidArgError("CVMDKGrainDirectory::CVMDKGrainDirectory", "null argument");
  // Both sizes are divisors below, so zero must be refused before the counts are computed. A
  // capacity of zero is accepted and gives a directory with no tables.
  if (grainSizeSectors < 1 || grainTableEntryCount < 1 || capacitySectors < 0) {
    basq::CProps props = uriProps();
    props.set("capacitySectors", basq::toString(capacitySectors));
    props.set("grainSizeSectors", basq::toString(grainSizeSectors));
    props.set("grainTableEntryCount", basq::toString(grainTableEntryCount));
    throw basq::CIOError(basq::CIOError::badData, "Invalid VMDK grain directory geometry.", props);
  }
  // Both counts round up. For example, 1000000 sectors in grains of 128 make 7813 grains, and at
  // 512 entries per table these need 16 tables.
  m_grainCount = calcExtentGrainCount(capacitySectors, grainSizeSectors);
  m_tableCount = calcExtentGrainTableCount(capacitySectors, grainSizeSectors, grainTableEntryCount);

  readArray(m_gdEntries, m_gdOffsetSectors, "grain directory");
  if (m_rgdOffsetSectors > 0) readArray(m_rgdEntries, m_rgdOffsetSectors, "redundant grain directory");

  // The slot-size directory follows the grain table that lies furthest in.
  const uint32_t tableSectors = uint32_t((int64_t(grainTableEntryCount) * 4 + 511) / 512);
  // Sector where the marker of the slot size directory is expected. With 512 entries a table fills
  // 4 sectors, so the marker lies 4 sectors past the start of the last table.
  uint32_t marker;
  if (m_tableCount > 0) {
    uint32_t last = m_gdEntries[size_t(m_tableCount - 1)];
    // Either directory may own the later set of tables, so the larger of the two last entries
    // counts.
    if (!m_rgdEntries.isEmpty()) last = std::max(last, m_rgdEntries[size_t(m_tableCount - 1)]);
    marker = last + tableSectors;
  } else {
    marker = uint32_t(std::max(m_gdOffsetSectors, m_rgdOffsetSectors) + 1);
  }
  unsigned char sector[512];
  stream->seek(int64_t(marker) * kVMDKSectorSize);
  int64_t value = 0;
  // A short read or another kind of sector only means that there is no slot size directory, which
  // is an error just for compressed extents.
  if (stream->readLax(sector, 512) == 512 && isVMDKMarker(sector, markerSlotSizeDirectory, &value)) {
    // Size of the directory in whole sectors, at 4 bytes per table: 16 tables need 1 sector, 129
    // tables need 516 bytes and so 2 sectors.
    const int64_t expected = (m_tableCount * 4 + 511) / 512;
    if (value == expected)
      m_slotDirOffsetSectors = int64_t(marker) + 1;
    else
      basq::logWarning("Found VMDK marker for basqSlotDirectory, but the slot directory size does not match the "
                       "expected value (actual: " +
                       basq::toString(value) + ", expected: " + basq::toString(expected) + ", uri: '" +
                       stream->getURI().toString(true) + "'). Ignoring the slot directory.");
  }
  // Without slot sizes a table reports the full grain size for each stored grain, which is no use
  // where the stored length varies.
  if (m_slotDirOffsetSectors == 0 && m_compressed)
    throw basq::CError("Slot size directory not found in compressed VMDK.", basq::String(), -1, uriProps());
  if (m_slotDirOffsetSectors > 0) readArray(m_slotDirEntries, m_slotDirOffsetSectors, "slot size directory");
}

// The flush can throw, also for a failure kept from an earlier eviction, so it has its own try
// block and the removal below runs either way.
CVMDKGrainDirectory::~CVMDKGrainDirectory() {
  try {
    m_tableCache->flushCachedTablesFromDirectoryToStream(this);
  } catch (const std::exception&) {
    basq::onExceptionInDestructorIgnored("diskform::CVMDKGrainDirectory");
  }
  // Whatever the flush did, no key of this address may stay behind for a
  // later directory that happens to live at the same place.
  try {
    m_tableCache->removeCachedTablesFromDirectory(this);
  } catch (const std::exception&) {
    basq::onExceptionInDestructorIgnored("diskform::CVMDKGrainDirectory");
  }
}

basq::CProps CVMDKGrainDirectory::uriProps() const {
  return basq::CProps{{"uri", m_stream->getURI().toString(true)}};
}

// The range is checked against the file before the buffer is sized, so a bad offset or count from
// the header fails before memory is taken for it. Entries are read as raw 32-bit values without
// byte swapping.
void CVMDKGrainDirectory::readArray(basq::TBuffer<unsigned int>& out, int64_t sector, const char* what) {
  requireWithinFile(*m_stream, sector, m_tableCount * 4, what);
  out.setUsed(size_t(m_tableCount));
  m_stream->seek(sector * kVMDKSectorSize);
  m_stream->read(out.getData(), m_tableCount * 4);
}

int64_t CVMDKGrainDirectory::calcExtentGrainCount(int64_t capacitySectors, int64_t grainSizeSectors) {
  // Written so that no capacity a header can hold overflows.
  return capacitySectors / grainSizeSectors + (capacitySectors % grainSizeSectors != 0 ? 1 : 0);
}

int64_t CVMDKGrainDirectory::calcExtentGrainTableCount(int64_t capacitySectors, int64_t grainSizeSectors,
                                                       int entriesPerTable) {
  const int64_t grains = calcExtentGrainCount(capacitySectors, grainSizeSectors);
  return grains / entriesPerTable + (grains % entriesPerTable != 0 ? 1 : 0);
}

// A miss loads the whole aligned group around the requested table, so that neighbouring lookups
// hit the cache.
basq::P<CVMDKGrainTable> CVMDKGrainDirectory::getGrainTable(int64_t tableIndex) {
  if (tableIndex < 0 || tableIndex >= m_tableCount)
    throw basq::CInvalidArgError("CVMDKGrainDirectory::getGrainTable",
                                 "invalid table index: " + basq::toString(tableIndex), uriProps());
  if (basq::P<CVMDKGrainTable> hit = m_tableCache->getCachedTable(this, tableIndex)) return hit;
  basq::P<CVMDKGrainTable> result;
  // The mask works only while the group size is a power of two. If it were 8, index 13 would give
  // the group 8 to 15, cut short by the table count.
  const int64_t first = tableIndex & ~(kTableGroupSize - 1);
  const int64_t end = std::min(first + kTableGroupSize, m_tableCount);
  for (int64_t i = first; i < end; ++i) {
    // A cached member may hold changes not yet written; a fresh copy from
    // the file must never take its place.
    if (i != tableIndex && m_tableCache->hasCachedTable(this, i)) continue;
    // An offset of 0 tells the table that it has no redundant copy or no slot size table.
    basq::P<CVMDKGrainTable> table =
        new CVMDKGrainTable(m_stream, m_access, m_grainSizeSectors, int64_t(m_gdEntries[size_t(i)]),
                            m_rgdEntries.isEmpty() ? 0 : int64_t(m_rgdEntries[size_t(i)]),
                            m_slotDirEntries.isEmpty() ? 0 : int64_t(m_slotDirEntries[size_t(i)]),
                            m_grainTableEntryCount);
    // Taken before the insertion, because adding tables can evict this one again; the reference
    // keeps it usable for the caller.
    if (i == tableIndex) result = table;
    m_tableCache->setCachedTable(this, i, table);
  }
  if (!result)
    throw basq::CError("Internal error: CVMDKGrainDirectory::getGrainTable updated the cache, but did not encounter "
                       "the requested table (requested index: " +
                           basq::toString(tableIndex) + ")",
                       basq::String(), -1);
  return result;
}

void CVMDKGrainDirectory::getGrainInfo(int64_t extentGrainIndex, int64_t& positionSectors,
                                       int64_t& slotSizeSectors) {
  // With 512 entries per table, grain 1300 is entry 276 of table 2. Negative indexes need no check
  // here: -1 yields remainder -1, which the table refuses, and -1000 yields table -1, which
  // getGrainTable refuses.
  getGrainTable(extentGrainIndex / m_grainTableEntryCount)
      ->getGrainInfo(extentGrainIndex % m_grainTableEntryCount, positionSectors, slotSizeSectors);
}

void CVMDKGrainDirectory::setGrainInfo(int64_t extentGrainIndex, int64_t positionSectors, int64_t slotSizeSectors) {
  // Changes memory only. If the table was evicted in the meantime, its destructor writes the
  // change once the last reference goes.
  getGrainTable(extentGrainIndex / m_grainTableEntryCount)
      ->setGrainInfo(extentGrainIndex % m_grainTableEntryCount, positionSectors, slotSizeSectors);
}

// May also throw an error from an earlier eviction of one of this directory's tables.
void CVMDKGrainDirectory::flushChangesToStream() { m_tableCache->flushCachedTablesFromDirectoryToStream(this); }

}  // namespace diskform
