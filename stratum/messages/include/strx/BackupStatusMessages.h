#pragma once
// The status protocol of a running plan (types 160 and 161): a watcher asks
// for the progress record and the plan's status server answers with it.

#include "strx/BackupMessage.h"
#include "strx/BackupStatus.h"

namespace strx {

enum BackupStatusMessageType : int {
  msgGetBackupStatus = 160,
  msgGetBackupStatusResponse = 161,
};

// Null for a type outside the status protocol.
basq::P<CBackupMessage> createEmptyBackupStatusMessage(int type);

// Body: uint8 version 1.
class CBackupMessage_GetBackupStatus : public CBackupMessage {
 public:
  int getType() const override { return msgGetBackupStatus; }

 protected:
  void storeBody(basq::CDataOutStream& out) const override;
  void loadBody(basq::CDataInStream& in) override;
};

// Body: uint8 version 2, then the record (with its own version byte 2).
class CBackupMessage_GetBackupStatusResponse : public CBackupMessage {
 public:
  CBackupMessage_GetBackupStatusResponse() = default;
  explicit CBackupMessage_GetBackupStatusResponse(const CBackupStatus& status) : m_status(status) {}
  int getType() const override { return msgGetBackupStatusResponse; }
  const CBackupStatus& getStatus() const { return m_status; }

 protected:
  void storeBody(basq::CDataOutStream& out) const override;
  void loadBody(basq::CDataInStream& in) override;

 private:
  CBackupStatus m_status;
};

}  // namespace strx
