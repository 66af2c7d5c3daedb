#include "strx/BackupStorageTraits.h"

#include "strx/RecordStreams.h"

namespace strx {

bool CBackupStorageTraits::operator==(const CBackupStorageTraits& o) const {
  return m_maxStoreTimeDeviation == o.m_maxStoreTimeDeviation && m_deleteAllowed == o.m_deleteAllowed &&
         m_dataBasedEnumAllowed == o.m_dataBasedEnumAllowed &&
         m_needsRegularMaintenance == o.m_needsRegularMaintenance && m_synchronous == o.m_synchronous &&
         m_nonEmptyFileOverhead == o.m_nonEmptyFileOverhead &&
         m_needsEncryptKeyForPostFolderRevisionMaintenance == o.m_needsEncryptKeyForPostFolderRevisionMaintenance &&
         m_listRunsReturnsOnlyRequestedRuns == o.m_listRunsReturnsOnlyRequestedRuns;
}

void CBackupStorageTraits::store(basq::CDataOutStream& out) const {
  out.writeUInt8(1);
  out.writeTimeSpan(m_maxStoreTimeDeviation);
  out.writeBool(m_deleteAllowed);
  out.writeBool(m_dataBasedEnumAllowed);
  out.writeBool(m_needsRegularMaintenance);
  out.writeBool(m_synchronous);
  out.writeInt32(m_nonEmptyFileOverhead);
  out.writeBool(m_needsEncryptKeyForPostFolderRevisionMaintenance);
  out.writeBool(m_listRunsReturnsOnlyRequestedRuns);
}

void CBackupStorageTraits::load(basq::CDataInStream& in) {
  records::requireVersion(in, 1, "Invalid backup storage traits data version.");
  const basq::CTimeSpan deviation = in.readTimeSpan();
  const bool deleteAllowed = in.readBool();
  const bool dataBasedEnumAllowed = in.readBool();
  const bool needsRegularMaintenance = in.readBool();
  const bool synchronous = in.readBool();
  const int overhead = in.readInt32();
  const bool needsKey = in.readBool();
  const bool onlyRequested = in.readBool();
  *this = CBackupStorageTraits(deviation, deleteAllowed, dataBasedEnumAllowed, needsRegularMaintenance, synchronous,
                               overhead, needsKey, onlyRequested);
}

}  // namespace strx
