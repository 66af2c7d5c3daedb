#pragma once
// What a restore thread tells its status client: how far it got (type 105)
// and how it ended (type 104). The record of where the restore stands is
// the restorer's own; it lives here so that the message can carry it.

#include <cstdint>

#include "basq/String.h"
#include "strx/BackupMessage.h"

namespace strx {

struct CRestoreStateInfo {
  basq::String currItem;
  int64_t currItemSize = -1;
  int64_t currItemRestoredBytes = 0;
  int64_t totalSize = -1;
  int64_t totalRestoredBytes = 0;
  // The files written whole (the status message does not carry it).
  int64_t restoredFiles = 0;
};

enum RestoreMessageType : int { msgRestoreEnded = 104, msgRestoreStatus = 105 };

class CBackupMessage_RestoreEnded : public CBackupMessage {
 public:
  CBackupMessage_RestoreEnded() = default;
  CBackupMessage_RestoreEnded(bool aborted, int32_t errorCount) : m_aborted(aborted), m_errorCount(errorCount) {}
  int getType() const override { return msgRestoreEnded; }
  bool getAborted() const { return m_aborted; }
  int32_t getErrorCount() const { return m_errorCount; }

 protected:
  void storeBody(basq::CDataOutStream& out) const override;
  void loadBody(basq::CDataInStream& in) override;

 private:
  bool m_aborted = false;
  int32_t m_errorCount = 0;
};

class CBackupMessage_RestoreStatus : public CBackupMessage {
 public:
  int getType() const override { return msgRestoreStatus; }
  void setProgress(double progress) { m_progress = progress; }
  double getProgress() const { return m_progress; }
  CRestoreStateInfo& getStateInfo() { return m_info; }
  const CRestoreStateInfo& getStateInfo() const { return m_info; }

 protected:
  void storeBody(basq::CDataOutStream& out) const override;
  void loadBody(basq::CDataInStream& in) override;

 private:
  double m_progress = -1.0;
  CRestoreStateInfo m_info;
};

}  // namespace strx
