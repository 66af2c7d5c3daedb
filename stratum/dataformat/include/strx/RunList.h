#pragma once
// The runs a storage holds, as its run files tell them: run type and when
// the legacy, begin-run and end-run files were stored.

#include <cstdint>

#include "basq/Array.h"
#include "basq/Base.h"
#include "basq/Stream.h"
#include "basq/Time.h"
#include "strx/EngineEnums.h"

namespace strx {

class CRunListEntry : public basq::CBase {
 public:
  // A new entry: run type full, every time invalid.
  CRunListEntry() = default;
  CRunListEntry(int64_t runID, RunType runType, const basq::CTime& legacyStoreTime, const basq::CTime& beginTime,
                const basq::CTime& endTime)
      : m_runID(runID), m_runType(runType), m_legacyStoreTime(legacyStoreTime), m_beginTime(beginTime),
        m_endTime(endTime) {}
  CRunListEntry(const CRunListEntry& o) = default;
  CRunListEntry& operator=(const CRunListEntry& o) = default;

  int64_t getRunID() const { return m_runID; }
  void setRunID(int64_t id) { m_runID = id; }
  RunType getRunType() const { return m_runType; }
  void setRunType(RunType type) { m_runType = type; }
  const basq::CTime& getLegacyStoreTime() const { return m_legacyStoreTime; }
  void setLegacyStoreTime(const basq::CTime& t) { m_legacyStoreTime = t; }
  const basq::CTime& getBeginTime() const { return m_beginTime; }
  void setBeginTime(const basq::CTime& t) { m_beginTime = t; }
  const basq::CTime& getEndTime() const { return m_endTime; }
  void setEndTime(const basq::CTime& t) { m_endTime = t; }

  bool operator==(const CRunListEntry& o) const {
    return m_runID == o.m_runID && m_runType == o.m_runType && m_legacyStoreTime == o.m_legacyStoreTime &&
           m_beginTime == o.m_beginTime && m_endTime == o.m_endTime;
  }
  bool operator!=(const CRunListEntry& o) const { return !(*this == o); }

  // uint8 version 1, int64 run ID, int32 run type, three int64 times.
  void store(basq::CDataOutStream& out) const;
  void load(basq::CDataInStream& in);
  static constexpr int64_t kStoredSize = 1 + 8 + 4 + 8 + 8 + 8;

 private:
  int64_t m_runID = -1;
  RunType m_runType = runTypeFull;
  basq::CTime m_legacyStoreTime;
  basq::CTime m_beginTime;
  basq::CTime m_endTime;
};

class CRunList : public basq::CBase {
 public:
  using Entries = basq::TArray<basq::P<CRunListEntry>>;

  CRunList() = default;
  CRunList(const CRunList& o);
  CRunList& operator=(const CRunList& o);

  Entries& getEntries() { return m_entries; }
  const Entries& getEntries() const { return m_entries; }

  // uint8 version 1, int32 count, the entries in list order.
  void store(basq::CDataOutStream& out) const;
  void load(basq::CDataInStream& in);

  bool operator==(const CRunList& o) const;
  bool operator!=(const CRunList& o) const { return !(*this == o); }

  static bool isEntryLower(const basq::P<CRunListEntry>& a, const basq::P<CRunListEntry>& b) {
    return a->getRunID() < b->getRunID();
  }
  void sortEntries();
  // Sorts, then keeps the last maxEntryCount entries (all for -1); with
  // keepLastFull also the newest ended full run before timeLimit (any time
  // when invalid), in front, when it is older than those.
  void sortAndKeepOnlyLastEntries(int64_t maxEntryCount, bool keepLastFull, const basq::CTime& timeLimit);
  // Judges the last entry: gone when it has neither a begin-run nor a
  // legacy run file, or when it began at or after a valid ignoreTime.
  void filterLastEntryWithIgnoreTime(const basq::CTime& ignoreTime);

 private:
  Entries m_entries;
};

}  // namespace strx
