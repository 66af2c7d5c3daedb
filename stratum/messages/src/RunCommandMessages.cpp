#include "strx/RunCommandMessages.h"

#include "strx/EngineErrors.h"

namespace strx {

using basq::CDataInStream;
using basq::CDataOutStream;
using basq::String;

namespace {

void readVersion(CDataInStream& in, const char* text, bool namesVersion) {
  const uint8_t v = in.readUInt8();
  if (v != 1)
    throw CStreamFormatError(namesVersion ? String(text) + basq::toString(v) : String(text),
                             CStreamFormatError::unsupportedVersion);
}

}  // namespace

basq::P<CBackupMessage> createEmptyRunCommandMessage(int type) {
  switch (type) {
    case msgRunCommand: return new CBackupMessage_RunCommand();
    case msgRunCommandResponse: return new CBackupMessage_RunCommandResponse();
    case msgRunCommandEnded: return new CBackupMessage_RunCommandEnded();
    case msgRunCommandStatus: return new CBackupMessage_RunCommandStatus();
    case msgRunCommandQuestion: return new CBackupMessage_RunCommandQuestion();
    case msgRunCommandQuestionResponse: return new CBackupMessage_RunCommandQuestionResponse();
    default: return nullptr;
  }
}

void CBackupMessage_RunCommand::storeBody(CDataOutStream& out) const {
  out.writeUInt8(1);
  out.writeUInt8(m_commandType);
  out.writeString(m_params.toString());
}
void CBackupMessage_RunCommand::loadBody(CDataInStream& in) {
  readVersion(in, "Unsupported version of CBackupMessage_RunCommand: ", true);
  m_commandType = in.readUInt8();
  m_params = basq::CProps::fromString(in.readString());
}

void CBackupMessage_RunCommandResponse::storeBody(CDataOutStream& out) const {
  out.writeUInt8(1);
  out.writeString(m_address.getAppID());
  out.writeString(m_address.getName());
  out.writeUInt8(m_commandType);
}
void CBackupMessage_RunCommandResponse::loadBody(CDataInStream& in) {
  readVersion(in, "Unsupported version CBackupMessage_RunCommandResponse.", false);
  const String appID = in.readString();
  const String name = in.readString();
  m_address = basq::CIPCAddress(appID, name, true);
  m_commandType = in.readUInt8();
}

void CBackupMessage_RunCommandEnded::storeBody(CDataOutStream& out) const {
  out.writeUInt8(1);
  out.writeBool(m_aborted);
  out.writeInt16(static_cast<int16_t>(m_exitCode & 0xFFFF));
  out.writeString(m_resultData);
}
void CBackupMessage_RunCommandEnded::loadBody(CDataInStream& in) {
  readVersion(in, "Unsupported version CBackupMessage_RunCommandEnded.", false);
  m_aborted = in.readBool();
  m_exitCode = in.readInt16();
  m_resultData = in.readString();
}

void CBackupMessage_RunCommandStatus::storeBody(CDataOutStream& out) const {
  out.writeUInt8(1);
  out.writeDouble(m_progress);
}
void CBackupMessage_RunCommandStatus::loadBody(CDataInStream& in) {
  readVersion(in, "Unsupported version of CBackupMessage_RunCommandStatus: ", true);
  m_progress = in.readDouble();
}

void CRunCommandAdditionalData::setAdditionalDataObject(const String& text) {
  const std::string utf8 = text.toUTF8();
  m_data.assign(utf8.begin(), utf8.end());
}

bool CRunCommandAdditionalData::getAdditionalDataObject(String& text) const {
  text = String::fromUTF8(std::string_view(reinterpret_cast<const char*>(m_data.data()), m_data.size()));
  return true;
}

void CRunCommandAdditionalData::storeData(CDataOutStream& out) const {
  out.writeInt32(static_cast<int32_t>(m_data.size()));
  out.write(m_data.data(), static_cast<int64_t>(m_data.size()));
}

void CRunCommandAdditionalData::loadData(CDataInStream& in) {
  const int32_t n = in.readInt32();
  // The body was bounded when it was read: more than what is left is damage.
  if (n < 0 || n > in.getRemaining())
    throw CStreamFormatError("Invalid additional data length " + basq::toString(n), CStreamFormatError::invalidContent);
  m_data.resize(static_cast<size_t>(n));
  if (n > 0) in.read(m_data.data(), n);
}

void CBackupMessage_RunCommandQuestion::storeBody(CDataOutStream& out) const {
  out.writeUInt8(1);
  out.writeUInt8(m_questionType);
  storeData(out);
}
void CBackupMessage_RunCommandQuestion::loadBody(CDataInStream& in) {
  readVersion(in, "Unsupported version of CBackupMessage_RunCommandQuestion: ", true);
  m_questionType = in.readUInt8();
  loadData(in);
}

void CBackupMessage_RunCommandQuestionResponse::storeBody(CDataOutStream& out) const {
  out.writeUInt8(1);
  out.writeUInt8(m_questionType);
  out.writeUInt8(m_answer);
  storeData(out);
}
void CBackupMessage_RunCommandQuestionResponse::loadBody(CDataInStream& in) {
  readVersion(in, "Unsupported version of CBackupMessage_RunCommandQuestionResponse: ", true);
  m_questionType = in.readUInt8();
  m_answer = in.readUInt8();
  loadData(in);
}

}  // namespace strx
