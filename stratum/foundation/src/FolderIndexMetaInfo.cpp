#include "strx/FolderIndexMetaInfo.h"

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

void CFolderIndexMetaInfo::store(basq::CDataOutStream& out) const {
  out.writeUInt8(1);
  out.writeInt32(m_type);
  out.writeInt64(m_size);
  out.writeTime(m_createdTime);
  out.writeTime(m_dataModifiedTime);
  out.writeInt64(m_persistentVolumeID);
  out.writeInt64(m_idOnVolume);
  out.writeTime(m_backupStartTime);
  out.writeTime(m_backupEndTime);
  out.writeBool(m_hadError);
  out.writeUInt32(m_flags);
  out.writeInt32(m_symLinkType);
  out.writeInt32(m_symLinkFlavor);
  out.writeString(m_symLinkTargetPath);
  out.writeUInt32(m_windowsAttributes);
  out.writeUInt64(m_unixMode);
  out.writeInt64(m_unixUserID);
  out.writeInt64(m_unixGroupID);
}

void CFolderIndexMetaInfo::load(basq::CDataInStream& in) {
  records::requireVersion(in, 1, "Invalid folder index meta info data version.");
  // Read into a copy so a refused stream leaves this record as it was.
  CFolderIndexMetaInfo r;
  r.m_type = static_cast<basq::IFileInfoBase::Type>(in.readInt32());
  r.m_size = in.readInt64();
  r.m_createdTime = in.readTime();
  r.m_dataModifiedTime = in.readTime();
  r.m_persistentVolumeID = in.readInt64();
  r.m_idOnVolume = in.readInt64();
  r.m_backupStartTime = in.readTime();
  r.m_backupEndTime = in.readTime();
  r.m_hadError = in.readBool();
  r.m_flags = in.readUInt32();
  r.m_symLinkType = static_cast<basq::IFileInfoBase::SymLinkType>(in.readInt32());
  r.m_symLinkFlavor = static_cast<basq::IFileInfoBase::SymLinkFlavor>(in.readInt32());
  r.m_symLinkTargetPath = in.readString();
  r.m_windowsAttributes = in.readUInt32();
  r.m_unixMode = in.readUInt64();
  r.m_unixUserID = in.readInt64();
  r.m_unixGroupID = in.readInt64();
  *this = std::move(r);
}

}  // namespace strx
