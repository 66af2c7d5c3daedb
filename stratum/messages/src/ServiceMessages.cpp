#include "strx/ServiceMessages.h"

#include <wx/log.h>
#include <wx/xml/xml.h>

#include "paneli/XMLLoader.h"
#include "paneli/XMLUtils.h"
#include "strx/EngineErrors.h"
#include "strx/StreamCounts.h"

namespace strx {

using basq::CDataInStream;
using basq::CDataOutStream;
using basq::P;
using basq::String;

namespace {

// Causes deeper than this are cut when written and refused when read.
// Chosen: no real chain of causes is that long.
constexpr int kMaxCauseDepth = 16;

[[noreturn]] void throwVersion(const String& text) {
  throw CStreamFormatError(text, CStreamFormatError::unsupportedVersion);
}

uint8_t readVersion(CDataInStream& in, uint8_t expected, const char* text, bool namesVersion) {
  const uint8_t v = in.readUInt8();
  if (v != expected) throwVersion(namesVersion ? String(text) + basq::toString(v) : String(text));
  return v;
}

const char* versionText(int type, bool& namesVersion) {
  namesVersion = false;
  switch (type) {
    case msgStopBackupIfNecessary: namesVersion = true; return "Unknown version for 'stop backup if necessary' message: ";
    case msgQueryStorageSystemInfo: return "Unsupported QueryStorageSystemInfo message version";
    case msgGetBatchModeStatus: return "Unsupported version of CBackupMessage_GetBatchModeStatus";
    case msgGetBackupPlanStatus: namesVersion = true; return "Unknown version for 'get backup plan status' message: ";
    case msgAbortBackup: namesVersion = true; return "Unknown version for 'abort backup' message: ";
    case msgAuthorizationChallengeResponse: return "Unknown version for 'authorization challenge response' message.";
    default: return "Unknown message version.";
  }
}

}  // namespace

P<CBackupMessage> createEmptyServiceMessage(int type) {
  switch (type) {
    case msgReloadPlans: return new CReloadPlansMessage();
    case msgRestore: return new CBackupMessage_Restore();
    case msgAbort: return new CAbortMessage();
    case msgStartBackup: return new CStartBackupMessage();
    case msgStartBackupResponse: return new CStartBackupResponse();
    case msgStopBackupIfNecessary: return new CBackupMessage_StopBackupIfNecessary();
    case msgQueryStorageSystemInfo: return new CBackupMessage_QueryStorageSystemInfo();
    case msgQueryStorageSystemInfoResponse: return new CBackupMessage_QueryStorageSystemInfoResponse();
    case msgGetBackupPlanStatus: return new CBackupMessage_GetBackupPlanStatus();
    case msgGetBackupPlanStatusResponse: return new CBackupMessage_GetBackupPlanStatusResponse();
    case msgAbortBackup: return new CBackupMessage_AbortBackup();
    case msgRestoreResponse: return new CBackupMessage_RestoreResponse();
    case msgRestoreEnded: return new CBackupMessage_RestoreEnded();
    case msgRestoreStatus: return new CBackupMessage_RestoreStatus();
    case msgShouldStartBackup: return new CBackupMessage_ShouldStartBackup();
    case msgStartBatchModeBackups: return new CBackupMessage_StartBatchModeBackups();
    case msgGetBatchModeStatus: return new CBackupMessage_GetBatchModeStatus();
    case msgAuthorizationChallenge: return new CBackupMessage_AuthorizationChallenge();
    case msgAuthorizationChallengeResponse: return new CBackupMessage_AuthorizationChallengeResponse();
    case msgAuthorizationResult: return new CBackupMessage_AuthorizationResult();
    default: return nullptr;
  }
}

template <int kType>
void TVersionOnlyMessage<kType>::loadBody(CDataInStream& in) {
  bool names = false;
  const char* text = versionText(kType, names);
  readVersion(in, 1, text, names);
}
template class TVersionOnlyMessage<msgStopBackupIfNecessary>;
template class TVersionOnlyMessage<msgQueryStorageSystemInfo>;
template class TVersionOnlyMessage<msgGetBatchModeStatus>;
template class TVersionOnlyMessage<msgAuthorizationChallengeResponse>;

template <int kType>
void TPlanIDMessage<kType>::loadBody(CDataInStream& in) {
  bool names = false;
  const char* text = versionText(kType, names);
  readVersion(in, 1, text, names);
  m_planID = in.readString();
}
template class TPlanIDMessage<msgGetBackupPlanStatus>;
template class TPlanIDMessage<msgAbortBackup>;

void CReloadPlansMessage::storeBody(CDataOutStream& out) const {
  out.writeUInt8(1);
  out.writeString(m_planID);
  out.writeBool(m_onlyUpdatePlan);
  out.writeBool(m_shutdownAfterBackup);
}
void CReloadPlansMessage::loadBody(CDataInStream& in) {
  const uint8_t v = in.readUInt8();
  if (v > 1) throwVersion("Unknown version for 'reload plans' message.");
  m_planID = in.readString();
  m_onlyUpdatePlan = in.readBool();
  m_shutdownAfterBackup = in.readBool();
}

void CBackupMessage_Restore::storeBody(CDataOutStream& out) const {
  out.writeUInt8(6);
  out.writeString(m_locationXML);
  out.writeString(m_controlFolder);
  out.writeString(m_destination.toString(true));
  out.writeString(m_loginInfo.toString());
  out.writeBool(m_restorePermissions);
  out.writeTime(m_ignoreStartTime);
  out.writeBool(m_item != nullptr);
  if (m_item) m_item->storeTree(out);
}
void CBackupMessage_Restore::loadBody(CDataInStream& in) {
  const uint8_t v = in.readUInt8();
  if (v != 6) throwVersion("Unsupported version of CBackupMessage_Restore: " + basq::toString(v));
  m_locationXML = in.readString();
  m_controlFolder = in.readString();
  m_destination = basq::CURI(in.readString());
  m_loginInfo = basq::CProps::fromString(in.readString());
  m_restorePermissions = in.readBool();
  m_ignoreStartTime = in.readTime();
  m_item = nullptr;
  if (in.readBool()) {
    P<CBackupItem> item(new CBackupItem());
    item->loadTree(in);
    m_item = item;
  }
}

CStartBackupResponse::CStartBackupResponse(int32_t result, const basq::CError* error) : m_result(result) {
  if (error) m_error = error->clone();
}
// The error record: a bool, and when true one level followed by the
// record of its cause.
void CStartBackupResponse::storeBody(CDataOutStream& out) const {
  out.writeUInt8(2);
  out.writeInt32(m_result);
  int depth = 0;
  for (const basq::CError* e = m_error.get(); e && depth < kMaxCauseDepth; e = e->getCause().get(), ++depth) {
    out.writeBool(true);
    writeErrorLevel(out, *e);
  }
  out.writeBool(false);
}
void CStartBackupResponse::loadBody(CDataInStream& in) {
  readVersion(in, 2, "Unknown version for 'start backup response' message.", false);
  m_result = in.readInt32();
  std::vector<CErrorLevel> levels;
  while (in.readBool()) {
    if (static_cast<int>(levels.size()) >= kMaxCauseDepth)
      throw CStreamFormatError("Invalid message data: error chain deeper than " + basq::toString(kMaxCauseDepth) + ".",
                               CStreamFormatError::invalidContent);
    levels.push_back(readErrorLevel(in));
  }
  m_error = rebuildErrorChain(levels);
}

void CBackupMessage_QueryStorageSystemInfoResponse::storeBody(CDataOutStream& out) const {
  out.writeUInt8(1);
  wxXmlDocument doc;
  doc.SetRoot(m_info ? m_info->toXMLNode() : CStorageSystemInfo().toXMLNode());
  // Labels and names as the disks give them: a character XML cannot carry
  // would make the whole answer unreadable.
  paneli::replaceCharactersXMLCannotCarry(doc.GetRoot());
  std::string xml;
  try {
    xml = paneli::saveXMLDocumentToUTF8(doc);
  } catch (const basq::CError&) {
    throw basq::CError("Error storing storage system info XML in CBackupMessage_QueryStorageSystemInfoResponse.");
  }
  basq::TBuffer<unsigned char> bytes(xml.size());
  std::copy(xml.begin(), xml.end(), bytes.getData());
  writeBytes(out, bytes);
}
void CBackupMessage_QueryStorageSystemInfoResponse::loadBody(CDataInStream& in) {
  readVersion(in, 1, "Unsupported QueryStorageSystemInfoResponse message version", false);
  basq::TBuffer<unsigned char> bytes;
  readBytes(in, bytes);
  wxXmlDocument doc;
  {
    wxLogNull quiet;  // a damaged answer is our error, not a message of the library's
    std::string why;
    if (bytes.isEmpty() || !paneli::loadXMLDocument(doc, bytes.getData(), bytes.getUsed(), {}, &why) ||
        !doc.GetRoot()) {
      const basq::CParseError cause(why.empty() ? String("The answer holds no element.") : String::fromUTF8(why));
      throw CStreamFormatError(
          "Error loading storage system layout from CBackupMessage_QueryStorageSystemInfoResponse.",
          CStreamFormatError::invalidContent, basq::CProps(), &cause);
    }
  }
  if (doc.GetRoot()->GetName() != wxString("storage-system"))
    throw CStreamFormatError("Invalid root in storage system info XML file CBackupMessage_QueryStorageSystemInfoResponse.",
                             CStreamFormatError::invalidContent);
  m_info = CStorageSystemInfo::fromXML(doc.GetRoot());
}

void CBackupMessage_GetBackupPlanStatusResponse::storeBody(CDataOutStream& out) const {
  out.writeUInt8(1);
  out.writeBool(m_found);
}
void CBackupMessage_GetBackupPlanStatusResponse::loadBody(CDataInStream& in) {
  readVersion(in, 1, "Unknown version for 'get backup plan status response' message: ", true);
  m_found = in.readBool();
}

void CBackupMessage_RestoreResponse::storeBody(CDataOutStream& out) const {
  out.writeUInt8(2);
  out.writeString(m_address.getAppID());
  out.writeString(m_address.getName());
}
void CBackupMessage_RestoreResponse::loadBody(CDataInStream& in) {
  readVersion(in, 2, "Unsupported version CBackupMessage_RestoreResponse.", false);
  const String appID = in.readString();
  m_address = basq::CIPCAddress(appID, in.readString(), true);
}

void CBackupMessage_RestoreEnded::storeBody(CDataOutStream& out) const {
  out.writeUInt8(1);
  out.writeBool(m_aborted);
  out.writeInt32(m_errorCount);
}
void CBackupMessage_RestoreEnded::loadBody(CDataInStream& in) {
  readVersion(in, 1, "Unsupported version of CBackupMessage_RestoreEnded: ", true);
  m_aborted = in.readBool();
  m_errorCount = in.readInt32();
}

void CBackupMessage_RestoreStatus::storeBody(CDataOutStream& out) const {
  out.writeUInt8(2);
  out.writeDouble(m_progress);
  out.writeString(m_info.currItem);
  out.writeInt64(m_info.currItemSize);
  out.writeInt64(m_info.currItemRestoredBytes);
  out.writeInt64(m_info.totalSize);
  out.writeInt64(m_info.totalRestoredBytes);
}
void CBackupMessage_RestoreStatus::loadBody(CDataInStream& in) {
  readVersion(in, 2, "Unsupported version of CBackupMessage_RestoreStatus: ", true);
  m_progress = in.readDouble();
  m_info.currItem = in.readString();
  m_info.currItemSize = in.readInt64();
  m_info.currItemRestoredBytes = in.readInt64();
  m_info.totalSize = in.readInt64();
  m_info.totalRestoredBytes = in.readInt64();
}

void CBackupMessage_ShouldStartBackup::storeBody(CDataOutStream& out) const {
  out.writeUInt8(1);
  out.writeString(m_planID);
  out.writeTime(m_refTime);
}
void CBackupMessage_ShouldStartBackup::loadBody(CDataInStream& in) {
  readVersion(in, 1, "Unknown version for 'shouldStart backup' message: ", true);
  m_planID = in.readString();
  m_refTime = in.readTime();
}

void CBackupMessage_StartBatchModeBackups::storeBody(CDataOutStream& out) const {
  out.writeUInt8(1);
  out.writeBool(m_shutdownAfterAll);
  out.writeInt32(static_cast<int32_t>(m_planIDs.size()));
  for (const String& id : m_planIDs) out.writeString(id);
}
void CBackupMessage_StartBatchModeBackups::loadBody(CDataInStream& in) {
  readVersion(in, 1, "Unknown version for 'batch mode backups' message.", false);
  m_shutdownAfterAll = in.readBool();
  // Every ID is at least its length word.
  const int32_t count = readCheckedCount(in, 4, "batch plan IDs");
  m_planIDs.clear();
  for (int32_t i = 0; i < count; ++i) m_planIDs.add(in.readString());
}

void CBackupMessage_AuthorizationChallenge::storeBody(CDataOutStream& out) const {
  out.writeUInt8(1);
  out.writeString(m_file.toString(false));
}
void CBackupMessage_AuthorizationChallenge::loadBody(CDataInStream& in) {
  readVersion(in, 1, "Unknown version for 'authorization challenge' message.", false);
  m_file = basq::CURI(in.readString());
}

void CBackupMessage_AuthorizationResult::storeBody(CDataOutStream& out) const {
  out.writeUInt8(1);
  out.writeBool(m_authorized);
}
void CBackupMessage_AuthorizationResult::loadBody(CDataInStream& in) {
  readVersion(in, 1, "Unknown version for 'authorization result' message.", false);
  m_authorized = in.readBool();
}

}  // namespace strx

namespace strx {

namespace {

// Reads exactly count bytes by the deadline.
void readBy(basq::IInStream& stream, unsigned char* p, int64_t count, basq::CTime deadline) {
  while (count > 0) {
    const basq::CTimeSpan left = deadline - basq::CTime::now();
    if (left.toMicros() <= 0) throw CTimeoutError();
    if (!stream.waitReadable(left)) throw CTimeoutError();
    const int64_t n = stream.readAvailable(p, count);
    if (n <= 0) {
      if (stream.isEndOfStream_NonBlocking()) throw basq::CIOError(basq::CIOError::unexpectedEndOfData);
      continue;
    }
    p += n;
    count -= n;
  }
}

}  // namespace

P<CBackupMessage> readMessageWithTimeoutStrict(basq::IInStream& stream, int64_t timeoutMillis, int* unknownType) {
  const basq::CTime deadline = basq::CTime::now() + basq::CTimeSpan::fromMillis(timeoutMillis);
  unsigned char header[5];
  readBy(stream, header, 5, deadline);
  uint32_t raw = 0;
  for (int i = 0; i < 4; ++i) raw |= static_cast<uint32_t>(header[1 + i]) << (8 * i);
  const int32_t length = static_cast<int32_t>(raw);
  if (length < 0 || length > CBackupMessage::kMaxBodyLength)
    throw CStreamFormatError("Invalid message data: message body length " + basq::toString(length) + ".",
                             CStreamFormatError::invalidContent);
  P<basq::TBuffer<unsigned char>> whole(new basq::TBuffer<unsigned char>(static_cast<size_t>(length) + 5));
  std::copy(header, header + 5, whole->getData());
  readBy(stream, whole->getData() + 5, length, deadline);
  basq::CBufferStream buffered(whole);
  CDataInStream in(buffered);
  return CBackupMessage::readMessage(in, unknownType);
}

}  // namespace strx
