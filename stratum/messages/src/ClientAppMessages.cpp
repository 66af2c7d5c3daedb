#include "strx/ClientAppMessages.h"

#include "strx/EngineErrors.h"

namespace strx {

basq::P<CBackupMessage> createEmptyClientAppMessage(int type) {
  switch (type) {
    case msgShowClientApp: return new CBackupMessage_ShowClientApp();
    case msgQuitClientApp: return new CBackupMessage_QuitClientApp();
    case msgQuitClientAppResponse: return new CBackupMessage_QuitClientAppResponse();
    default: return nullptr;
  }
}

void CBackupMessage_ShowClientApp::storeBody(basq::CDataOutStream& out) const {
  out.writeUInt8(2);
  out.writeUInt8(m_goToWizard);
}

void CBackupMessage_ShowClientApp::loadBody(basq::CDataInStream& in) {
  const uint8_t version = in.readUInt8();
  if (version != 2)
    throw CStreamFormatError("Unsupported version of CBackupMessage_ShowClientApp: " + basq::toString(version),
                             CStreamFormatError::unsupportedVersion);
  m_goToWizard = static_cast<GoToWizard>(in.readUInt8());
}

}  // namespace strx
