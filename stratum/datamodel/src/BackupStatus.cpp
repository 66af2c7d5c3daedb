#include "strx/BackupStatus.h"

#include "strx/EngineErrors.h"

namespace strx {

bool CBackupStatus::operator==(const CBackupStatus& o) const {
  return m_action == o.m_action && m_progress == o.m_progress && m_fileSizeDone == o.m_fileSizeDone &&
         m_totalFileSizeSum == o.m_totalFileSizeSum && m_elapsedTime == o.m_elapsedTime && m_prepareTime == o.m_prepareTime;
}

void CBackupStatus::store(basq::CDataOutStream& out) const {
  out.writeUInt8(2);
  out.writeInt32(m_action);
  out.writeDouble(m_progress);
  out.writeInt64(m_fileSizeDone);
  out.writeInt64(m_totalFileSizeSum);
  out.writeString(m_currentItem);
  out.writeInt64(m_currentItemSize);
  out.writeInt64(m_currentItemDoneSize);
  out.writeTimeSpan(m_elapsedTime);
  out.writeTimeSpan(m_prepareTime);
}

void CBackupStatus::load(basq::CDataInStream& in) {
  if (in.readUInt8() != 2)
    throw CStreamFormatError("Unknown version for backup status data.", CStreamFormatError::unsupportedVersion);
  CBackupStatus s;
  s.m_action = static_cast<Action>(in.readInt32());
  s.m_progress = in.readDouble();
  s.m_fileSizeDone = in.readInt64();
  s.m_totalFileSizeSum = in.readInt64();
  s.m_currentItem = in.readString();
  s.m_currentItemSize = in.readInt64();
  s.m_currentItemDoneSize = in.readInt64();
  s.m_elapsedTime = in.readTimeSpan();
  s.m_prepareTime = in.readTimeSpan();
  *this = s;
}

}  // namespace strx
