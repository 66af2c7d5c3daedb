#include "strx/FolderIndexMetaInfo.h"

#include "strx/EngineErrors.h"
#include "strx/RecordStreams.h"

namespace strx {

bool CFolderIndexMetaInfo::operator==(const CFolderIndexMetaInfo& o) const {
  if (m_type != o.m_type || m_size != o.m_size || m_createdTime != o.m_createdTime ||
      m_dataModifiedTime != o.m_dataModifiedTime || m_persistentVolumeID != o.m_persistentVolumeID ||
      m_idOnVolume != o.m_idOnVolume || m_backupStartTime != o.m_backupStartTime ||
      m_backupEndTime != o.m_backupEndTime || m_hadError != o.m_hadError || m_flags != o.m_flags)
    return false;
  if (m_type == basq::IFileInfoBase::typeSymLink &&
      (m_symLinkType != o.m_symLinkType || m_symLinkFlavor != o.m_symLinkFlavor ||
       m_symLinkTargetPath != o.m_symLinkTargetPath))
    return false;
  if (hasWindowsInfo() && m_windowsAttributes != o.m_windowsAttributes) return false;
  if (hasUnixInfo() &&
      (m_unixMode != o.m_unixMode || m_unixUserID != o.m_unixUserID || m_unixGroupID != o.m_unixGroupID))
    return false;
  return true;
}

void CFolderIndexMetaInfo::copyFromFileInfo(IBackupFileInfo& info) {
  m_type = info.getType();
  m_size = info.getSize();
  m_createdTime = info.getCreatedTime();
  m_dataModifiedTime = info.getDataModifiedTime();
  uint32_t flags = 0;
  if (info.isHidden()) flags |= flagHidden;
  if (info.isReadOnly()) flags |= flagReadOnly;
  if (info.isCompressed()) flags |= flagCompressed;
  if (info.isSparse()) flags |= flagSparse;
  if (info.isEncrypted()) flags |= flagEncrypted;
  if (info.hasWindowsInfo()) flags |= flagWindowsInfo;
  if (info.hasUnixInfo()) flags |= flagUnixInfo;
  if (!info.isIndexable()) flags |= flagNotIndexable;
  m_flags = flags;
  if (m_type == basq::IFileInfoBase::typeSymLink) {
    m_symLinkType = info.getSymLinkType();
    m_symLinkFlavor = info.getSymLinkFlavor();
    m_symLinkTargetPath = info.getSymLinkTargetUniversalPath().getPath();
  } else {
    m_symLinkType = basq::IFileInfoBase::symLinkNone;
    m_symLinkFlavor = basq::IFileInfoBase::flavorNone;
    m_symLinkTargetPath.clear();
  }
  m_windowsAttributes = info.hasWindowsInfo() ? info.getWindowsAttributes() : 0;
  const bool unix = info.hasUnixInfo();
  m_unixMode = unix ? info.getUnixMode() : 0;
  m_unixUserID = unix ? info.getUnixUserID() : 0;
  m_unixGroupID = unix ? info.getUnixGroupID() : 0;
}

void CFolderIndexMetaInfo::store(basq::CDataOutStream& out) const {
  out.writeUInt8(1);
  out.writeUInt8(static_cast<uint8_t>(m_type));
  out.writeInt64(m_size);
  out.writeTime(m_createdTime);
  out.writeTime(m_dataModifiedTime);
  out.writeTime(basq::CTime());  // reserved
  out.writeInt64(m_persistentVolumeID);
  out.writeInt64(m_idOnVolume);
  out.writeTime(m_backupStartTime);
  out.writeTime(m_backupEndTime);
  out.writeBool(m_hadError);
  out.writeUInt16(static_cast<uint16_t>(m_flags));
  if (m_type == basq::IFileInfoBase::typeSymLink) {
    out.writeUInt8(static_cast<uint8_t>(m_symLinkType));
    out.writeUInt8(static_cast<uint8_t>(m_symLinkFlavor));
    out.writeString(m_symLinkTargetPath);
  }
  if (m_flags & flagWindowsInfo) out.writeUInt32(m_windowsAttributes);
  if (m_flags & flagUnixInfo) {
    out.writeUInt64(m_unixMode);
    out.writeInt64(m_unixUserID);
    out.writeInt64(m_unixGroupID);
  }
}

void CFolderIndexMetaInfo::load(basq::CDataInStream& in) {
  records::requireVersion(in, 1, "Invalid folder index meta info version.");
  // Read into a copy so a refused stream leaves this record as it was.
  CFolderIndexMetaInfo r;
  uint8_t type = in.readUInt8();
  if (type > basq::IFileInfoBase::typeOther)
    throw CStreamFormatError("Invalid file info type in folder index meta info", CStreamFormatError::invalidContent);
  r.m_type = static_cast<basq::IFileInfoBase::Type>(type);
  r.m_size = in.readInt64();
  r.m_createdTime = in.readTime();
  r.m_dataModifiedTime = in.readTime();
  in.readInt64();  // reserved
  r.m_persistentVolumeID = in.readInt64();
  r.m_idOnVolume = in.readInt64();
  r.m_backupStartTime = in.readTime();
  r.m_backupEndTime = in.readTime();
  r.m_hadError = in.readBool();
  r.m_flags = in.readUInt16();
  if (r.m_type == basq::IFileInfoBase::typeSymLink) {
    uint8_t linkType = in.readUInt8();
    if (linkType < basq::IFileInfoBase::symLinkFile || linkType > basq::IFileInfoBase::symLinkFolder)
      throw CStreamFormatError("Invalid symlink type in folder index meta info", CStreamFormatError::invalidContent);
    r.m_symLinkType = static_cast<basq::IFileInfoBase::SymLinkType>(linkType);
    // Every flavor the file systems report is read back, junctions and
    // mount points too.
    uint8_t flavor = in.readUInt8();
    if (flavor > basq::IFileInfoBase::flavorMountPoint)
      throw CStreamFormatError("Invalid symlink flavor in folder index meta info", CStreamFormatError::invalidContent);
    r.m_symLinkFlavor = static_cast<basq::IFileInfoBase::SymLinkFlavor>(flavor);
    r.m_symLinkTargetPath = in.readString();
  }
  if (r.m_flags & flagWindowsInfo) r.m_windowsAttributes = in.readUInt32();
  if (r.m_flags & flagUnixInfo) {
    r.m_unixMode = in.readUInt64();
    r.m_unixUserID = in.readInt64();
    r.m_unixGroupID = in.readInt64();
  }
  *this = std::move(r);
}

}  // namespace strx
