#pragma once
// The grain directory of one sparse extent: the standard directory, its
// redundant copy and the slot-size directory, read once; the way to each
// grain table goes through the shared grain table cache. The directory never
// writes its own arrays, only the tables' contents change afterwards.

#include <cstdint>

#include "basq/Base.h"
#include "basq/Buffer.h"
#include "basq/Stream.h"
#include "diskform/VMDKGrainTable.h"
#include "diskform/VMDKGrainTableCache.h"

namespace diskform {

class CVMDKGrainDirectory : public basq::CBase {
 public:
  // Tables are loaded in groups of this many on a miss: a sequential pass misses once per 32 tables.
  static constexpr int64_t kTableGroupSize = 32;

  // Reads the directories. Refuses values that cannot describe a directory
  // of this file (no grains per table, a directory beyond the file's end)
  // before allocating; a compressed extent must have a slot-size directory.
  CVMDKGrainDirectory(basq::IIOStream* stream, basq::IIOStream::Access access, int64_t grainDirectoryOffsetSectors,
                      int64_t redundantGrainDirectoryOffsetSectors, int64_t capacitySectors,
                      int64_t grainSizeSectors, int grainTableEntryCount, bool compressed,
                      CVMDKGrainTableCache* cache);
  ~CVMDKGrainDirectory() override;
  CVMDKGrainDirectory(const CVMDKGrainDirectory&) = delete;
  CVMDKGrainDirectory& operator=(const CVMDKGrainDirectory&) = delete;

  static int64_t calcExtentGrainCount(int64_t capacitySectors, int64_t grainSizeSectors);
  static int64_t calcExtentGrainTableCount(int64_t capacitySectors, int64_t grainSizeSectors, int entriesPerTable);

  basq::P<CVMDKGrainTable> getGrainTable(int64_t tableIndex);
  void getGrainInfo(int64_t extentGrainIndex, int64_t& positionSectors, int64_t& slotSizeSectors);
  void setGrainInfo(int64_t extentGrainIndex, int64_t positionSectors, int64_t slotSizeSectors);
  // Writes this directory's changed tables (and reports a failed eviction).
  void flushChangesToStream();
  bool getHaveSlotSizeInfo() const { return !m_slotDirEntries.isEmpty(); }

  int64_t getGrainCount() const { return m_grainCount; }
  int64_t getTableCount() const { return m_tableCount; }
  int64_t getSlotDirOffsetSectors() const { return m_slotDirOffsetSectors; }

 private:
  basq::CProps uriProps() const;
  void readArray(basq::TBuffer<unsigned int>& out, int64_t sector, const char* what);

  basq::P<basq::IIOStream> m_stream;
  basq::IIOStream::Access m_access;
  basq::P<CVMDKGrainTableCache> m_tableCache;
  int64_t m_gdOffsetSectors;
  int64_t m_rgdOffsetSectors;     // <= 0: none
  int64_t m_slotDirOffsetSectors = 0;  // 0: none found
  int64_t m_grainSizeSectors;
  int m_grainTableEntryCount;
  bool m_compressed;
  int64_t m_grainCount = 0;
  int64_t m_tableCount = 0;
  basq::TBuffer<unsigned int> m_gdEntries;
  basq::TBuffer<unsigned int> m_rgdEntries;
  basq::TBuffer<unsigned int> m_slotDirEntries;
  int64_t m_capacitySectors;
};

}  // namespace diskform
