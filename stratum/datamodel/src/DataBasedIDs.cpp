#include "basq/Error.h"
#include "reliq/Base64.h"
#include "reliq/DigestManager.h"
#include "strx/DataBasedFileID.h"
#include "strx/DataItemID.h"
#include "strx/EngineEnums.h"
#include "strx/EngineErrors.h"

namespace strx {

using basq::String;

namespace {

constexpr int kDataItemTokens = 7;

String digestIDText(const reliq::IDigestType* type) {
  return basq::toHexString(static_cast<int32_t>(digestIDToInt(type->getID())));
}

}  // namespace

CDataItemID::CDataItemID(int64_t totalDataSize, int32_t blockSize, const reliq::IDigestType* blockDigestType,
                         const reliq::IDigestType* fullDataDigestType,
                         const basq::TBuffer<unsigned char>& fullDataDigest, const reliq::IDigestType* nameDigestType,
                         const basq::TBuffer<unsigned char>& nameHash)
    : m_text(basq::toHexString(totalDataSize) + "-" + basq::toHexString(blockSize) + "-" +
             digestIDText(blockDigestType) + "-" + digestIDText(fullDataDigestType) + "-" +
             reliq::base64Encode(fullDataDigest.getData(), fullDataDigest.getUsed()) + "-" +
             digestIDText(nameDigestType) + "-" + reliq::base64Encode(nameHash.getData(), nameHash.getUsed())) {}

String CDataItemID::nextToken(size_t& pos, bool last) const {
  size_t dash = m_text.find(u'-', pos);
  if (!last && dash != String::npos) {
    String token = m_text.substr(pos, dash - pos);
    pos = dash + 1;
    return token;
  }
  if (last && dash == String::npos) {
    String token = m_text.substr(pos);
    pos = m_text.size();
    return token;
  }
  throw basq::CError("Invalid data item id: '" + m_text + "'", String(), -1);
}

int64_t CDataItemID::extractSize() const {
  size_t pos = 0;
  return basq::parseHexInt64(nextToken(pos, false));
}

basq::P<reliq::IDigestType> CDataItemID::parseDigestType(const String& text) {
  DigestID id = static_cast<DigestID>(basq::parseHexInt64(text));
  return reliq::CDigestManager::get().getType(digestIDToString(id));
}

void CDataItemID::parseBuffer(basq::TBuffer<unsigned char>& buffer, const String& text) {
  reliq::base64Decode(text, buffer);
}

void CDataItemID::extractFields(int64_t& totalDataSize, int32_t& blockSize,
                                basq::P<reliq::IDigestType>& blockDigestType,
                                basq::P<reliq::IDigestType>& fullDataDigestType,
                                basq::TBuffer<unsigned char>& fullDataDigest,
                                basq::P<reliq::IDigestType>& nameDigestType,
                                basq::TBuffer<unsigned char>& nameHash) const {
  size_t pos = 0;
  totalDataSize = basq::parseHexInt64(nextToken(pos, false));
  blockSize = static_cast<int32_t>(basq::parseHexInt64(nextToken(pos, false)));
  blockDigestType = parseDigestType(nextToken(pos, false));
  fullDataDigestType = parseDigestType(nextToken(pos, false));
  parseBuffer(fullDataDigest, nextToken(pos, false));
  nameDigestType = parseDigestType(nextToken(pos, false));
  parseBuffer(nameHash, nextToken(pos, true));
}

bool CDataItemID::isValid(const String& text) {
  try {
    int64_t size;
    int32_t blockSize;
    basq::P<reliq::IDigestType> blockType, fullType, nameType;
    basq::TBuffer<unsigned char> fullDigest, nameHash;
    CDataItemID(text).extractFields(size, blockSize, blockType, fullType, fullDigest, nameType, nameHash);
    return size >= 0 && blockSize >= 1 && fullDigest.getUsed() == static_cast<size_t>(fullType->getDigestLength()) &&
           nameHash.getUsed() == static_cast<size_t>(nameType->getDigestLength());
  } catch (const std::exception&) {
    return false;
  }
}

bool CDataItemID::isAsWritten(const String& text) {
  if (!isValid(text)) return false;
  int64_t size;
  int32_t blockSize;
  basq::P<reliq::IDigestType> blockType, fullType, nameType;
  basq::TBuffer<unsigned char> fullDigest, nameHash;
  CDataItemID(text).extractFields(size, blockSize, blockType, fullType, fullDigest, nameType, nameHash);
  return CDataItemID(size, blockSize, blockType, fullType, fullDigest, nameType, nameHash).toString() == text;
}

void CDataItemID::calcNameHash(basq::TBuffer<unsigned char>& hash, const String& name, const String& streamName,
                               const reliq::IDigestType* nameDigestType) {
  std::string text = (name + u"/" + streamName).toUTF8();
  basq::P<reliq::IDigest> digest = nameDigestType->createDigest();
  digest->update(text.data(), text.size());
  digest->finish();
  hash = digest->getResultBuffer();
}

String CDataBasedFileID::createDataItemHeadID(const CDataItemID& dataItemID) {
  return u"D-" + dataItemID.toString() + u"-H";
}

String CDataBasedFileID::createDataItemPartID(const CDataItemID& dataItemID, int64_t uniqueItemNum, int64_t partNum) {
  return u"D-" + dataItemID.toString() + u"-P-" + basq::toHexString(uniqueItemNum) + u"-" +
         basq::toHexString(partNum);
}

String CDataBasedFileID::createDataItemToDataItemLinkID(const CDataItemID& sourceID, const CDataItemID& dataItemID) {
  return u"D-" + dataItemID.toString() + u"-LD-" + sourceID.toString();
}

String CDataBasedFileID::createFolderRevisionToDataItemLinkID(const CFolderRevisionID& folderRevisionID,
                                                              const CDataItemID& dataItemID) {
  return u"D-" + dataItemID.toString() + u"-LF-" + folderRevisionID.toString();
}

CDataBasedFileID::CDataBasedFileID(const String& text) : m_text(text) {
  if (!text.startsWith(u"D-"))
    throw basq::CError("Internal error: ID of data based file does not start with D- (id: '" + text + "')", String(),
                       -1);
  auto invalid = [&]() {
    return basq::CError("Internal error: invalid data based file ID: '" + text + "'.", String(), -1);
  };
  size_t end = 2;
  for (int i = 0; i < kDataItemTokens; ++i) {
    end = text.find(u'-', end);
    if (end == String::npos) throw invalid();
    if (i + 1 < kDataItemTokens) ++end;
  }
  m_dataItemID = CDataItemID(text.substr(2, end - 2));
  String rest = text.substr(end);
  try {
    if (rest == u"-H") {
      m_type = typeHead;
    } else if (rest.startsWith(u"-P-")) {
      String numbers = rest.substr(3);
      size_t dash = numbers.find(u'-');
      if (dash == String::npos || dash == 0 || dash + 1 == numbers.size()) throw invalid();
      m_dataItemPartUniqueItemNum = basq::parseHexInt64(numbers.left(dash));
      m_dataItemPartNum = basq::parseHexInt64(numbers.substr(dash + 1));
      m_type = typePart;
    } else if (rest.startsWith(u"-LD-") && rest.size() > 4) {
      m_linkSourceID = rest.substr(4);
      m_type = typeDataItemLink;
    } else if (rest.startsWith(u"-LF-") && rest.size() > 4) {
      m_linkSourceID = rest.substr(4);
      m_type = typeFolderRevisionLink;
    } else {
      throw invalid();
    }
  } catch (const basq::CParseError&) {
    throw invalid();
  }
}

void CDataBasedFileDesc::load(basq::CDataInStream& in) {
  if (in.readUInt8() != 1)
    throw CStreamFormatError("Invalid version number for CDataBasedFileDesc data.",
                             CStreamFormatError::unsupportedVersion);
  CDataBasedFileID id(in.readString());
  basq::CTime time = basq::CTime::fromMicros(in.readInt64());
  m_id = id;
  m_storeTime = time;
}

void CDataBasedFileDesc::store(basq::CDataOutStream& out) const {
  out.writeUInt8(1);
  out.writeString(m_id.toString());
  out.writeInt64(m_storeTime.toMicros());
}

}  // namespace strx
