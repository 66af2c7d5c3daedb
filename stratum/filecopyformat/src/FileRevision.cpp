/*
 * Reads, compares and writes the record of one stored revision. The stream has no field tags, so
 * constructor and store() must keep the same field order, and a new field goes at the end under a
 * higher version.
 */
#include "strx/FileRevision.h"

#include "strx/EngineErrors.h"

namespace strx {

CFileRevision::CFileRevision(basq::CDataInStream& in) {
  const uint8_t version = in.readUInt8();
  if (version < 1 || version > 3)
    throw CStreamFormatError("Invalid file revision data version " + basq::toString(unsigned(version)),
                             CStreamFormatError::unsupportedVersion);
  m_nameInStorageFolder = in.readString();
  m_size = in.readInt64();
  m_storageModifiedTime = in.readTime();
  m_nameModifiedTime = in.readTime();
  m_supersededTime = in.readTime();
  // Older records lack the later fields, whose members then keep their initial values.
  if (version >= 2) m_modifiedTime = in.readTime();
  if (version >= 3) m_sourceSize = in.readInt64();
}

// Compares all the fields that store() writes, so a new stored field belongs here too.
bool CFileRevision::operator==(const CFileRevision& o) const {
  return m_nameInStorageFolder == o.m_nameInStorageFolder && m_size == o.m_size && m_sourceSize == o.m_sourceSize &&
         m_supersededTime == o.m_supersededTime && m_storageModifiedTime == o.m_storageModifiedTime &&
         m_nameModifiedTime == o.m_nameModifiedTime && m_modifiedTime == o.m_modifiedTime;
}

void CFileRevision::store(basq::CDataOutStream& out) const {
  // Records are written in the newest layout, also when they were read from an older one.
  out.writeUInt8(3);
  out.writeString(m_nameInStorageFolder);
  out.writeInt64(m_size);
  out.writeTime(m_storageModifiedTime);
  out.writeTime(m_nameModifiedTime);
  out.writeTime(m_supersededTime);
  out.writeTime(m_modifiedTime);
  out.writeInt64(m_sourceSize);
}

}  // namespace strx
