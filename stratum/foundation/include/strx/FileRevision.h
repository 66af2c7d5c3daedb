#pragma once
// One stored revision of a file in a file-copy storage folder.

#include <cstdint>

#include "basq/Base.h"
#include "basq/Stream.h"
#include "basq/String.h"
#include "basq/Time.h"

namespace strx {

class CFileRevision : public basq::CBase {
 public:
  // An empty name stands for a deletion.
  CFileRevision(const basq::String& nameInStorageFolder, int64_t sizeInStorageFolder,
                const basq::CTime& modifiedTimeFromFileSystem, const basq::CTime& modifiedTimeFromName,
                const basq::CTime& replacedTime)
      : m_nameInStorageFolder(nameInStorageFolder),
        m_sizeInStorageFolder(sizeInStorageFolder),
        m_replacedTime(replacedTime),
        m_modifiedTimeFromFileSystem(modifiedTimeFromFileSystem),
        m_modifiedTimeFromName(modifiedTimeFromName) {}
  // Reads what store wrote.
  explicit CFileRevision(basq::CDataInStream& in);
  CFileRevision(const CFileRevision&) = default;
  CFileRevision(CFileRevision&&) = default;
  CFileRevision& operator=(const CFileRevision&) = default;
  CFileRevision& operator=(CFileRevision&&) = default;
  ~CFileRevision() override = default;

  basq::String getNameInStorageFolder() const { return m_nameInStorageFolder; }
  int64_t getSizeInStorageFolder() const { return m_sizeInStorageFolder; }
  int64_t getSourceFileSizeIfKnown() const { return m_sourceFileSizeIfKnown; }
  void setSourceFileSizeIfKnown(int64_t size) { m_sourceFileSizeIfKnown = size; }
  basq::CTime getReplacedTime() const { return m_replacedTime; }
  basq::CTime getModifiedTimeFromFileSystem() const { return m_modifiedTimeFromFileSystem; }
  basq::CTime getModifiedTimeFromName() const { return m_modifiedTimeFromName; }
  basq::CTime getOverrideModifiedTime() const { return m_overrideModifiedTime; }
  void setOverrideModifiedTime(const basq::CTime& t) { m_overrideModifiedTime = t; }

  // The override time, else the file system's time for the current
  // revision, else the time from the name.
  basq::CTime getModifiedTime() const;
  bool isCurrentRevision() const { return !m_modifiedTimeFromName.isValid(); }
  bool isOldRevision() const { return m_modifiedTimeFromName.isValid(); }
  bool isDeletedRevision() const { return m_nameInStorageFolder.empty(); }
  // Makes the revision current.
  void treatAsHeadRevision() {
    m_modifiedTimeFromName = basq::CTime();
    m_replacedTime = basq::CTime();
  }

  bool operator==(const CFileRevision& o) const;
  bool operator!=(const CFileRevision& o) const { return !(*this == o); }

  // Version byte 1, name, int64 size, int64 source size, then the replaced,
  // file-system, name and override times.
  void store(basq::CDataOutStream& out) const;

 private:
  basq::String m_nameInStorageFolder;
  int64_t m_sizeInStorageFolder;
  int64_t m_sourceFileSizeIfKnown = -1;
  basq::CTime m_replacedTime;
  basq::CTime m_modifiedTimeFromFileSystem;
  basq::CTime m_modifiedTimeFromName;
  basq::CTime m_overrideModifiedTime;
};

}  // namespace strx
