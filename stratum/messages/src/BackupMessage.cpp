#include "strx/BackupMessage.h"

#include "strx/EngineErrors.h"
#include "strx/BackupStatusMessages.h"
#include "strx/ClientAppMessages.h"
#include "strx/CheckLoginMessages.h"
#include "strx/RunCommandMessages.h"
#include "strx/ServiceMessages.h"
#include "strx/StorageMessages.h"

namespace strx {

using basq::CDataInStream;
using basq::CDataOutStream;
using basq::P;
using basq::String;

namespace {

[[noreturn]] void throwDamaged(const String& what) {
  throw CStreamFormatError("Invalid message data: " + what + ".", CStreamFormatError::invalidContent);
}

void checkLength(CDataInStream& in, int64_t length, int64_t cap, const char* what) {
  if (length < 0 || length > cap) throwDamaged(String(what) + " length " + basq::toString(length));
  const int64_t left = in.getRemaining();
  if (left >= 0 && length > left) throwDamaged(String(what) + " length " + basq::toString(length) + " beyond the data");
}

}  // namespace

void CBackupMessage::writeMessage(CDataOutStream& out, const CBackupMessage& message) {
  basq::P<basq::TBuffer<unsigned char>> body(new basq::TBuffer<unsigned char>());
  basq::CBufferStream stream(body);
  CDataOutStream bodyOut(stream);
  message.storeBody(bodyOut);
  if (body->getUsed() > static_cast<size_t>(kMaxBodyLength))
    throw basq::CError("Message of type " + basq::toString(message.getType()) + " is too large to send.");
  out.writeUInt8(static_cast<uint8_t>(message.getType()));
  out.writeInt32(static_cast<int32_t>(body->getUsed()));
  out.write(body->getData(), static_cast<int64_t>(body->getUsed()));
}

P<CBackupMessage> CBackupMessage::readMessage(CDataInStream& in, int* unknownType) {
  const int type = in.readUInt8();
  const int32_t length = in.readInt32();
  checkLength(in, length, kMaxBodyLength, "message body");
  P<CBackupMessage> message = createEmptyStorageMessage(type);
  if (!message) message = createEmptyBackupStatusMessage(type);
  if (!message) message = createEmptyServiceMessage(type);
  if (!message) message = createEmptyCheckLoginMessage(type);
  if (!message) message = createEmptyRunCommandMessage(type);
  if (!message) message = createEmptyClientAppMessage(type);
  if (!message && !unknownType) throwDamaged("unknown message type " + basq::toString(type));
  basq::P<basq::TBuffer<unsigned char>> body(new basq::TBuffer<unsigned char>(static_cast<size_t>(length)));
  in.read(body->getData(), length);
  if (!message) {
    *unknownType = type;
    return nullptr;
  }
  basq::CBufferStream stream(body);
  CDataInStream bodyIn(stream);
  try {
    message->loadBody(bodyIn);
  } catch (const basq::CIOError&) {
    throwDamaged("body of type " + basq::toString(type) + " ends early");
  }
  if (bodyIn.getRemaining() != 0) throwDamaged("body of type " + basq::toString(type) + " has trailing bytes");
  return message;
}

P<CBackupMessage> CBackupMessage::readAvailableMessage(basq::IInStream& stream, int* unknownType) {
  if (!stream.waitReadable(basq::CTimeSpan::zero())) return nullptr;
  if (stream.isEndOfStream_NonBlocking()) return nullptr;
  // A connection has no length to check against: the header is read first
  // and the body, once its length is within bounds, into a buffer.
  CDataInStream in(stream);
  const uint8_t type = in.readUInt8();
  const int32_t length = in.readInt32();
  if (length < 0 || length > kMaxBodyLength) throwDamaged("message body length " + basq::toString(length));
  basq::P<basq::TBuffer<unsigned char>> whole(new basq::TBuffer<unsigned char>(static_cast<size_t>(length) + 5));
  unsigned char* p = whole->getData();
  p[0] = type;
  for (int i = 0; i < 4; ++i) p[1 + i] = static_cast<unsigned char>(static_cast<uint32_t>(length) >> (8 * i));
  in.read(p + 5, length);
  basq::CBufferStream buffered(whole);
  CDataInStream messageIn(buffered);
  return readMessage(messageIn, unknownType);
}

void CBackupMessage::writeBytes(CDataOutStream& out, const basq::TBuffer<unsigned char>& bytes) {
  out.writeInt32(static_cast<int32_t>(bytes.getUsed()));
  out.write(bytes.getData(), static_cast<int64_t>(bytes.getUsed()));
}

void CBackupMessage::readBytes(CDataInStream& in, basq::TBuffer<unsigned char>& bytes) {
  const int32_t length = in.readInt32();
  checkLength(in, length, kMaxBodyLength, "byte buffer");
  bytes.setUsed(static_cast<size_t>(length));
  in.read(bytes.getData(), length);
}

void CBackupMessage::writeErrorLevel(CDataOutStream& out, const basq::CError& error) {
  out.writeString(error.getMessage());
  out.writeString(error.getDomain());
  out.writeInt64(error.getCode());
  out.writeString(error.getProps().toString());
}

CBackupMessage::CErrorLevel CBackupMessage::readErrorLevel(CDataInStream& in) {
  CErrorLevel l;
  l.message = in.readString();
  l.domain = in.readString();
  l.code = in.readInt64();
  l.props = basq::CProps::fromString(in.readString());
  return l;
}

P<basq::CError> CBackupMessage::rebuildErrorChain(const std::vector<CErrorLevel>& levels) {
  P<basq::CError> error;
  for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
    P<basq::CError> cause = error;
    error = createErrorWithBestType(it->message, it->domain, it->code, it->props, cause.get());
    // Some classes are rebuilt from their properties alone; keep the chain.
    if (cause && !error->getCause()) error->setCause(cause);
  }
  return error;
}

void CBackupMessage::writeOptionalBytes(CDataOutStream& out, const basq::TBuffer<unsigned char>* bytes) {
  out.writeBool(bytes != nullptr);
  if (bytes) writeBytes(out, *bytes);
}

P<basq::TBuffer<unsigned char>> CBackupMessage::readOptionalBytes(CDataInStream& in) {
  if (!in.readBool()) return nullptr;
  P<basq::TBuffer<unsigned char>> bytes(new basq::TBuffer<unsigned char>());
  readBytes(in, *bytes);
  return bytes;
}

}  // namespace strx
