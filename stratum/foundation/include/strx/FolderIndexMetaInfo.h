#pragma once
// The meta data of one entry of a folder index: type, size, times,
// attributes and symbolic-link data.

#include <cstdint>

#include "basq/Base.h"
#include "basq/FileSystem.h"
#include "basq/Stream.h"
#include "basq/String.h"
#include "basq/Time.h"
#include "strx/BackupFileSystemInterfaces.h"

namespace strx {

class CFolderIndexMetaInfo : public basq::CBase {
 public:
  enum Flags : uint32_t {
    flagHidden = 0x01,
    flagReadOnly = 0x02,
    flagCompressed = 0x04,
    flagSparse = 0x08,
    flagEncrypted = 0x10,
    flagWindowsInfo = 0x20,
    flagUnixInfo = 0x40,
    flagNotIndexable = 0x80,
  };

  CFolderIndexMetaInfo() = default;
  CFolderIndexMetaInfo(const CFolderIndexMetaInfo&) = default;
  CFolderIndexMetaInfo(CFolderIndexMetaInfo&&) = default;
  CFolderIndexMetaInfo& operator=(const CFolderIndexMetaInfo&) = default;
  CFolderIndexMetaInfo& operator=(CFolderIndexMetaInfo&&) = default;
  ~CFolderIndexMetaInfo() override = default;

  basq::IFileInfoBase::Type getType() const { return m_type; }
  void setType(basq::IFileInfoBase::Type type) { m_type = type; }
  int64_t getSize() const { return m_size; }
  void setSize(int64_t size) { m_size = size; }
  const basq::CTime& getCreatedTime() const { return m_createdTime; }
  void setCreatedTime(const basq::CTime& t) { m_createdTime = t; }
  const basq::CTime& getDataModifiedTime() const { return m_dataModifiedTime; }
  void setDataModifiedTime(const basq::CTime& t) { m_dataModifiedTime = t; }
  int64_t getPersistentVolumeID() const { return m_persistentVolumeID; }
  void setPersistentVolumeID(int64_t id) { m_persistentVolumeID = id; }
  int64_t getIDOnVolume() const { return m_idOnVolume; }
  void setIDOnVolume(int64_t id) { m_idOnVolume = id; }
  basq::CTime getBackupStartTime() const { return m_backupStartTime; }
  void setBackupStartTime(const basq::CTime& t) { m_backupStartTime = t; }
  basq::CTime getBackupEndTime() const { return m_backupEndTime; }
  void setBackupEndTime(const basq::CTime& t) { m_backupEndTime = t; }
  bool getHadError() const { return m_hadError; }
  void setHadError(bool hadError) { m_hadError = hadError; }
  uint32_t getFlags() const { return m_flags; }
  void setFlags(uint32_t flags) { m_flags = flags; }
  basq::IFileInfoBase::SymLinkType getSymLinkType() const { return m_symLinkType; }
  void setSymLinkType(basq::IFileInfoBase::SymLinkType type) { m_symLinkType = type; }
  basq::IFileInfoBase::SymLinkFlavor getSymLinkFlavor() const { return m_symLinkFlavor; }
  void setSymLinkFlavor(basq::IFileInfoBase::SymLinkFlavor flavor) { m_symLinkFlavor = flavor; }
  basq::String getSymLinkTargetPath() const { return m_symLinkTargetPath; }
  void setSymLinkTargetPath(const basq::String& path) { m_symLinkTargetPath = path; }
  uint32_t getWindowsAttributes() const { return m_windowsAttributes; }
  void setWindowsAttributes(uint32_t attributes) { m_windowsAttributes = attributes; }
  uint64_t getUnixMode() const { return m_unixMode; }
  void setUnixMode(uint64_t mode) { m_unixMode = mode; }
  int64_t getUnixUserID() const { return m_unixUserID; }
  void setUnixUserID(int64_t id) { m_unixUserID = id; }
  int64_t getUnixGroupID() const { return m_unixGroupID; }
  void setUnixGroupID(int64_t id) { m_unixGroupID = id; }

  bool isHidden() const { return m_flags & flagHidden; }
  bool isReadOnly() const { return m_flags & flagReadOnly; }
  bool hasWindowsInfo() const { return m_flags & flagWindowsInfo; }
  bool hasUnixInfo() const { return m_flags & flagUnixInfo; }
  bool isIndexable() const { return !(m_flags & flagNotIndexable); }

  // Fields that the type or the flags mark as invalid do not take part.
  bool operator==(const CFolderIndexMetaInfo& o) const;
  bool operator!=(const CFolderIndexMetaInfo& o) const { return !(*this == o); }

  // Type, size, times, flags, symbolic-link data and the Windows and Unix
  // values of a source item; volume IDs, backup times and the error flag
  // stay as they are.
  void copyFromFileInfo(IBackupFileInfo& info);

  // uint8 version 1, uint8 type, int64 size, created and data modified
  // times, a reserved int64, the two volume IDs, backup start and end
  // times, bool error, uint16 flags; then the symbolic-link type, flavor
  // and target for type 3 only, the Windows attributes under flag 0x20 and
  // the Unix mode, user and group under flag 0x40.
  void store(basq::CDataOutStream& out) const;
  void load(basq::CDataInStream& in);

 private:
  basq::IFileInfoBase::Type m_type = basq::IFileInfoBase::typeUnknown;
  int64_t m_size = -1;
  basq::CTime m_createdTime;
  basq::CTime m_dataModifiedTime;
  int64_t m_persistentVolumeID = -1;
  int64_t m_idOnVolume = -1;
  basq::CTime m_backupStartTime;
  basq::CTime m_backupEndTime;
  bool m_hadError = false;
  uint32_t m_flags = 0;
  basq::IFileInfoBase::SymLinkType m_symLinkType = basq::IFileInfoBase::symLinkNone;
  basq::IFileInfoBase::SymLinkFlavor m_symLinkFlavor = basq::IFileInfoBase::flavorNone;
  basq::String m_symLinkTargetPath;
  uint32_t m_windowsAttributes = 0;
  uint64_t m_unixMode = 0;
  int64_t m_unixUserID = 0;
  int64_t m_unixGroupID = 0;
};

}  // namespace strx
