#pragma once
// The network login check: the request on the service's control address
// (210) and its answer naming the check thread's endpoint (211), then the
// client's requests to that thread (212, 213) and the thread's answer (214).

#include "basq/IPC.h"
#include "basq/Path.h"
#include "strx/BackupMessage.h"
#include "wirekit/NetCheckLogin.h"

namespace strx {

enum CheckLoginMessageType : int {
  msgStartAsyncCheckLogin = 210,
  msgStartAsyncCheckLoginResponse = 211,
  msgAsyncCheckLoginWaitFinished = 212,
  msgAsyncCheckLoginWaitAndGetResult = 213,
  msgAsyncCheckLoginWaitResponse = 214,
};

// Null for a type outside the exchange.
basq::P<CBackupMessage> createEmptyCheckLoginMessage(int type);

class CBackupMessage_StartAsyncCheckLogin : public CBackupMessage {
 public:
  CBackupMessage_StartAsyncCheckLogin() = default;
  CBackupMessage_StartAsyncCheckLogin(const basq::TPathImpl<basq::CWindowsPathTraits>& netPath,
                                      const basq::String& userName, const basq::String& password)
      : m_netPath(netPath.toString()), m_userName(userName), m_password(password) {}
  int getType() const override { return msgStartAsyncCheckLogin; }
  const basq::String& getNetPath() const { return m_netPath; }
  const basq::String& getUserName() const { return m_userName; }
  const basq::String& getPassword() const { return m_password; }

 protected:
  void storeBody(basq::CDataOutStream& out) const override;
  void loadBody(basq::CDataInStream& in) override;

 private:
  basq::String m_netPath, m_userName, m_password;
};

class CBackupMessage_StartAsyncCheckLoginResponse : public CBackupMessage {
 public:
  CBackupMessage_StartAsyncCheckLoginResponse() = default;
  explicit CBackupMessage_StartAsyncCheckLoginResponse(const basq::CIPCAddress& address) : m_address(address) {}
  int getType() const override { return msgStartAsyncCheckLoginResponse; }
  const basq::CIPCAddress& getServerAddress() const { return m_address; }

 protected:
  void storeBody(basq::CDataOutStream& out) const override;
  void loadBody(basq::CDataInStream& in) override;

 private:
  basq::CIPCAddress m_address;
};

// The service does not use the time-out.
class CBackupMessage_AsyncCheckLoginWaitFinished : public CBackupMessage {
 public:
  CBackupMessage_AsyncCheckLoginWaitFinished() = default;
  explicit CBackupMessage_AsyncCheckLoginWaitFinished(int32_t timeout) : m_timeout(timeout) {}
  int getType() const override { return msgAsyncCheckLoginWaitFinished; }
  int32_t getTimeout() const { return m_timeout; }

 protected:
  void storeBody(basq::CDataOutStream& out) const override;
  void loadBody(basq::CDataInStream& in) override;

 private:
  int32_t m_timeout = 0;
};

class CBackupMessage_AsyncCheckLoginWaitAndGetResult : public CBackupMessage {
 public:
  int getType() const override { return msgAsyncCheckLoginWaitAndGetResult; }

 protected:
  void storeBody(basq::CDataOutStream& out) const override { out.writeUInt8(1); }
  void loadBody(basq::CDataInStream& in) override;
};

class CBackupMessage_AsyncCheckLoginWaitResponse : public CBackupMessage {
 public:
  CBackupMessage_AsyncCheckLoginWaitResponse() = default;
  CBackupMessage_AsyncCheckLoginWaitResponse(bool waitDone, wirekit::WinNetCheckLoginResult result)
      : m_waitDone(waitDone), m_result(result) {}
  int getType() const override { return msgAsyncCheckLoginWaitResponse; }
  bool getWaitDone() const { return m_waitDone; }
  wirekit::WinNetCheckLoginResult getCheckResult() const { return m_result; }

 protected:
  void storeBody(basq::CDataOutStream& out) const override;
  void loadBody(basq::CDataInStream& in) override;

 private:
  bool m_waitDone = false;
  wirekit::WinNetCheckLoginResult m_result = wirekit::winNetCheckLoginIncorrect;
};

}  // namespace strx
