#pragma once
// The messages of a user's running API process (its per-user endpoint
// "client..."): show yourself (250), quit (251) and the quit answer with the
// answering process's ID (252).
//
// Bodies: 250 a version byte 2, then the go-to-wizard value as one byte;
// 251 empty; 252 the process ID as int64.

#include <cstdint>

#include "strx/BackupMessage.h"

namespace strx {

enum ClientAppMessageType : int {
  msgShowClientApp = 250,
  msgQuitClientApp = 251,
  msgQuitClientAppResponse = 252,
};

// Null for a type outside the exchange.
basq::P<CBackupMessage> createEmptyClientAppMessage(int type);

class CBackupMessage_ShowClientApp : public CBackupMessage {
 public:
  // Which page the shown interface opens; values other than these two are
  // kept as received.
  enum GoToWizard : uint8_t { goToNormal = 0, goToBackupAndShutdown = 1 };

  CBackupMessage_ShowClientApp() = default;
  explicit CBackupMessage_ShowClientApp(GoToWizard goToWizard) : m_goToWizard(goToWizard) {}
  int getType() const override { return msgShowClientApp; }
  GoToWizard getGoToWizard() const { return m_goToWizard; }

 protected:
  void storeBody(basq::CDataOutStream& out) const override;
  void loadBody(basq::CDataInStream& in) override;

 private:
  GoToWizard m_goToWizard = goToNormal;
};

class CBackupMessage_QuitClientApp : public CBackupMessage {
 public:
  int getType() const override { return msgQuitClientApp; }

 protected:
  void storeBody(basq::CDataOutStream&) const override {}
  void loadBody(basq::CDataInStream&) override {}
};

class CBackupMessage_QuitClientAppResponse : public CBackupMessage {
 public:
  CBackupMessage_QuitClientAppResponse() = default;
  explicit CBackupMessage_QuitClientAppResponse(int64_t processID) : m_processID(processID) {}
  int getType() const override { return msgQuitClientAppResponse; }
  int64_t getProcessID() const { return m_processID; }

 protected:
  void storeBody(basq::CDataOutStream& out) const override { out.writeInt64(m_processID); }
  void loadBody(basq::CDataInStream& in) override { m_processID = in.readInt64(); }

 private:
  int64_t m_processID = 0;
};

}  // namespace strx
