/*
 * Joins an ID and a time into a value that can be stored, compared and sorted. The order comes
 * from the ID, which in turn compares its text, so a sorted list of these follows the names in the
 * storage.
 */
#pragma once
// A folder-based storage file with the time it was stored.

#include "basq/Base.h"
#include "basq/Stream.h"
#include "basq/Time.h"
#include "strx/FolderBasedFileID.h"

namespace strx {

class CFolderBasedFileDesc : public basq::CBase {
 public:
  CFolderBasedFileDesc() = default;
  CFolderBasedFileDesc(const CFolderBasedFileID& id, basq::CTime storeTime) : m_id(id), m_storeTime(storeTime) {}
  CFolderBasedFileDesc(const CFolderBasedFileDesc& o) = default;
  CFolderBasedFileDesc& operator=(const CFolderBasedFileDesc& o) = default;

  const CFolderBasedFileID& getID() const { return m_id; }
  basq::CTime getStoreTime() const { return m_storeTime; }

  void load(basq::CDataInStream& in);
  void store(basq::CDataOutStream& out) const;

  bool operator==(const CFolderBasedFileDesc& o) const {
    // Stricter than the order: the same ID stored at 5 and at 6 microseconds is unequal, yet
    // neither is less and both <= and >= hold. A container ordered by < takes the two as one.
    return m_id == o.m_id && m_storeTime.toMicros() == o.m_storeTime.toMicros();
  }
  bool operator!=(const CFolderBasedFileDesc& o) const { return !(*this == o); }
  // By ID alone: the store time takes no part in the order.
  bool operator<(const CFolderBasedFileDesc& o) const { return m_id < o.m_id; }
  bool operator<=(const CFolderBasedFileDesc& o) const { return m_id <= o.m_id; }
  bool operator>(const CFolderBasedFileDesc& o) const { return m_id > o.m_id; }
  bool operator>=(const CFolderBasedFileDesc& o) const { return m_id >= o.m_id; }

 private:
  CFolderBasedFileID m_id;
  basq::CTime m_storeTime;
};

}  // namespace strx
