#pragma once
// One stored revision of a file in a file-copy storage folder: the newest
// revision (no name time), an old revision (its name carries the modified
// minute), or a deletion marker (no name, nothing stored).

#include <cstdint>

#include "basq/Base.h"
#include "basq/Stream.h"
#include "basq/String.h"
#include "basq/Time.h"

namespace strx {

class CFileRevision : public basq::CBase {
 public:
  CFileRevision(const basq::String& nameInStorageFolder, int64_t size, const basq::CTime& storageModifiedTime,
                const basq::CTime& nameModifiedTime, const basq::CTime& supersededTime)
      : m_nameInStorageFolder(nameInStorageFolder),
        m_size(size),
        m_supersededTime(supersededTime),
        m_storageModifiedTime(storageModifiedTime),
        m_nameModifiedTime(nameModifiedTime) {}
  // Reads versions 1 to 3 of what store writes.
  explicit CFileRevision(basq::CDataInStream& in);
  CFileRevision(const CFileRevision&) = default;
  CFileRevision(CFileRevision&&) = default;
  CFileRevision& operator=(const CFileRevision&) = default;
  CFileRevision& operator=(CFileRevision&&) = default;
  ~CFileRevision() override = default;

  static basq::P<CFileRevision> makeDeletionMarker() {
    return basq::makeP<CFileRevision>(basq::String(), 0, basq::CTime(), basq::CTime(), basq::CTime());
  }

  const basq::String& getNameInStorageFolder() const { return m_nameInStorageFolder; }
  void setNameInStorageFolder(const basq::String& name) { m_nameInStorageFolder = name; }
  // Bytes of the stored file.
  int64_t getSize() const { return m_size; }
  void setSize(int64_t size) { m_size = size; }
  // Bytes of the source file the revision holds; -1 when unknown.
  int64_t getSourceSize() const { return m_sourceSize; }
  void setSourceSize(int64_t size) { m_sourceSize = size; }
  // When the revision stopped being the newest; invalid while it is.
  const basq::CTime& getSupersededTime() const { return m_supersededTime; }
  void setSupersededTime(const basq::CTime& t) { m_supersededTime = t; }
  // The stored file's time as the listing reports it.
  const basq::CTime& getStorageModifiedTime() const { return m_storageModifiedTime; }
  void setStorageModifiedTime(const basq::CTime& t) { m_storageModifiedTime = t; }
  // The time the old-revision name carries; invalid for the newest.
  const basq::CTime& getNameModifiedTime() const { return m_nameModifiedTime; }
  void setNameModifiedTime(const basq::CTime& t) { m_nameModifiedTime = t; }
  // The source file's exact time, where known.
  const basq::CTime& getModifiedTime() const { return m_modifiedTime; }
  void setModifiedTime(const basq::CTime& t) { m_modifiedTime = t; }

  // The exact time, else the name's, else the storage's: what every
  // comparison by age uses.
  basq::CTime getEffectiveModifiedTime() const {
    if (m_modifiedTime.isValid()) return m_modifiedTime;
    if (m_nameModifiedTime.isValid()) return m_nameModifiedTime;
    return m_storageModifiedTime;
  }
  bool isDeletionMarker() const { return m_nameInStorageFolder.empty(); }
  bool isNewestRevision() const { return !m_nameModifiedTime.isValid(); }

  bool operator==(const CFileRevision& o) const;
  bool operator!=(const CFileRevision& o) const { return !(*this == o); }

  // Version 3: name, size, storage, name and superseded times, modified
  // time, source size.
  void store(basq::CDataOutStream& out) const;

 private:
  basq::String m_nameInStorageFolder;
  int64_t m_size;
  int64_t m_sourceSize = -1;
  basq::CTime m_supersededTime;
  basq::CTime m_storageModifiedTime;
  basq::CTime m_nameModifiedTime;
  basq::CTime m_modifiedTime;
};

}  // namespace strx
