#include "strx/FileRevision.h"

#include "strx/RecordStreams.h"

namespace strx {

CFileRevision::CFileRevision(basq::CDataInStream& in) {
  records::requireVersion(in, 1, "Invalid file revision data version.");
  m_nameInStorageFolder = in.readString();
  m_sizeInStorageFolder = in.readInt64();
  m_sourceFileSizeIfKnown = in.readInt64();
  m_replacedTime = in.readTime();
  m_modifiedTimeFromFileSystem = in.readTime();
  m_modifiedTimeFromName = in.readTime();
  m_overrideModifiedTime = in.readTime();
}

basq::CTime CFileRevision::getModifiedTime() const {
  if (m_overrideModifiedTime.isValid()) return m_overrideModifiedTime;
  if (!m_modifiedTimeFromName.isValid()) return m_modifiedTimeFromFileSystem;
  return m_modifiedTimeFromName;
}

bool CFileRevision::operator==(const CFileRevision& o) const {
  return m_nameInStorageFolder == o.m_nameInStorageFolder && m_sizeInStorageFolder == o.m_sizeInStorageFolder &&
         m_sourceFileSizeIfKnown == o.m_sourceFileSizeIfKnown && m_replacedTime == o.m_replacedTime &&
         m_modifiedTimeFromFileSystem == o.m_modifiedTimeFromFileSystem &&
         m_modifiedTimeFromName == o.m_modifiedTimeFromName && m_overrideModifiedTime == o.m_overrideModifiedTime;
}

void CFileRevision::store(basq::CDataOutStream& out) const {
  out.writeUInt8(1);
  out.writeString(m_nameInStorageFolder);
  out.writeInt64(m_sizeInStorageFolder);
  out.writeInt64(m_sourceFileSizeIfKnown);
  out.writeTime(m_replacedTime);
  out.writeTime(m_modifiedTimeFromFileSystem);
  out.writeTime(m_modifiedTimeFromName);
  out.writeTime(m_overrideModifiedTime);
}

}  // namespace strx
