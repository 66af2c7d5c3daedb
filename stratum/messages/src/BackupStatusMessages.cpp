#include "strx/BackupStatusMessages.h"

#include "strx/EngineErrors.h"

namespace strx {

basq::P<CBackupMessage> createEmptyBackupStatusMessage(int type) {
  switch (type) {
    case msgGetBackupStatus: return new CBackupMessage_GetBackupStatus();
    case msgGetBackupStatusResponse: return new CBackupMessage_GetBackupStatusResponse();
    default: return nullptr;
  }
}

void CBackupMessage_GetBackupStatus::storeBody(basq::CDataOutStream& out) const { out.writeUInt8(1); }

void CBackupMessage_GetBackupStatus::loadBody(basq::CDataInStream& in) {
  if (in.readUInt8() != 1)
    throw CStreamFormatError("Unknown version for 'get backup status' message.", CStreamFormatError::unsupportedVersion);
}

void CBackupMessage_GetBackupStatusResponse::storeBody(basq::CDataOutStream& out) const {
  out.writeUInt8(2);
  m_status.store(out);
}

void CBackupMessage_GetBackupStatusResponse::loadBody(basq::CDataInStream& in) {
  if (in.readUInt8() != 2)
    throw CStreamFormatError("Unknown version for 'get backup status response' message.",
                             CStreamFormatError::unsupportedVersion);
  m_status.load(in);
}

}  // namespace strx
