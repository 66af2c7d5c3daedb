#include "strx/CheckLoginMessages.h"

#include "strx/EngineErrors.h"

namespace strx {

using basq::CDataInStream;
using basq::CDataOutStream;
using basq::String;

namespace {

void readVersion(CDataInStream& in, uint8_t expected, const char* text, bool namesVersion = false) {
  const uint8_t v = in.readUInt8();
  if (v != expected)
    throw CStreamFormatError(namesVersion ? String(text) + basq::toString(v) : String(text),
                             CStreamFormatError::unsupportedVersion);
}

}  // namespace

basq::P<CBackupMessage> createEmptyCheckLoginMessage(int type) {
  switch (type) {
    case msgStartAsyncCheckLogin: return new CBackupMessage_StartAsyncCheckLogin();
    case msgStartAsyncCheckLoginResponse: return new CBackupMessage_StartAsyncCheckLoginResponse();
    case msgAsyncCheckLoginWaitFinished: return new CBackupMessage_AsyncCheckLoginWaitFinished();
    case msgAsyncCheckLoginWaitAndGetResult: return new CBackupMessage_AsyncCheckLoginWaitAndGetResult();
    case msgAsyncCheckLoginWaitResponse: return new CBackupMessage_AsyncCheckLoginWaitResponse();
    default: return nullptr;
  }
}

void CBackupMessage_StartAsyncCheckLogin::storeBody(CDataOutStream& out) const {
  out.writeUInt8(1);
  out.writeString(m_netPath);
  out.writeString(m_userName);
  out.writeString(m_password);
}
void CBackupMessage_StartAsyncCheckLogin::loadBody(CDataInStream& in) {
  readVersion(in, 1, "Unsupported version of CBackupMessage_StartAsyncCheckLogin");
  m_netPath = in.readString();
  m_userName = in.readString();
  m_password = in.readString();
}

void CBackupMessage_StartAsyncCheckLoginResponse::storeBody(CDataOutStream& out) const {
  out.writeUInt8(1);
  out.writeString(m_address.getAppID());
  out.writeString(m_address.getName());
}
void CBackupMessage_StartAsyncCheckLoginResponse::loadBody(CDataInStream& in) {
  readVersion(in, 1, "Unsupported version CBackupMessage_StartAsyncCheckLoginResponse.");
  const String appID = in.readString();
  m_address = basq::CIPCAddress(appID, in.readString(), true);
}

void CBackupMessage_AsyncCheckLoginWaitFinished::storeBody(CDataOutStream& out) const {
  out.writeUInt8(1);
  out.writeInt32(m_timeout);
}
void CBackupMessage_AsyncCheckLoginWaitFinished::loadBody(CDataInStream& in) {
  readVersion(in, 1, "Unsupported version of CBackupMessage_AsyncCheckLoginWaitFinished");
  m_timeout = in.readInt32();
}

void CBackupMessage_AsyncCheckLoginWaitAndGetResult::loadBody(CDataInStream& in) {
  readVersion(in, 1, "Unsupported version of CBackupMessage_AsyncCheckLoginWaitAndGetResult");
}

void CBackupMessage_AsyncCheckLoginWaitResponse::storeBody(CDataOutStream& out) const {
  out.writeUInt8(2);
  out.writeBool(m_waitDone);
  out.writeInt32(static_cast<int32_t>(m_result));
}
void CBackupMessage_AsyncCheckLoginWaitResponse::loadBody(CDataInStream& in) {
  readVersion(in, 2, "Unsupported version of CBackupMessage_AsyncCheckLoginWaitResponse: ", true);
  m_waitDone = in.readBool();
  m_result = static_cast<wirekit::WinNetCheckLoginResult>(in.readInt32());
}

}  // namespace strx
