#include "strx/FolderBasedFileID.h"

#include "basq/Buffer.h"
#include "basq/Error.h"
#include "reliq/Base64.h"

namespace strx {

using basq::String;

CFolderBasedFileID::CFolderBasedFileID(const CDataBatchID& id) { construct(String("F-") + id.toString()); }

CFolderBasedFileID::CFolderBasedFileID(const CFolderIndexFileID& id) { construct(String("F-") + id.toString()); }

CFolderBasedFileID CFolderBasedFileID::createDataBatchLinkFromFolderRevision(const CDataBatchID& batch,
                                                                            const CFolderRevisionID& revision) {
  return CFolderBasedFileID(String("F-") + batch.toString() + "-LF-" + revision.toString());
}

CFolderBasedFileID CFolderBasedFileID::createFolderIndexPartID(const CFolderRevisionID& revision, int32_t partNum,
                                                               FolderIndexFileType type, bool bLast,
                                                               int64_t lastPartTotalFolderDataSize) {
  CFolderIndexFileID::checkArgs("CFolderBasedFileID::createFolderIndexPartID", "bLast", type, bLast,
                                lastPartTotalFolderDataSize);
  String path;
  int64_t runID = 0;
  revision.extractFields(path, runID);
  return CFolderBasedFileID(CFolderIndexFileID(path, runID, partNum, type, bLast, lastPartTotalFolderDataSize));
}

void CFolderBasedFileID::throwBadID() const {
  throw basq::CError(String("Internal error: bad ID for folder based storage file (id: '") + m_text + "')");
}

int64_t CFolderBasedFileID::parseHexField(const String& field) const {
  try {
    return basq::parseHexInt64(field, false);
  } catch (const basq::CError&) {
    throwBadID();
  }
}

void CFolderBasedFileID::construct(const String& text) {
  m_text = text;
  if (!text.startsWith(String("F-")))
    throw basq::CError(String("Internal error: ID of folder based file does not start with F- (id: '") + text + "')");
  m_type = typeUnset;
  m_encryptedFolderPath.clear();
  m_runID = -1;
  m_partNum = -1;
  m_linkSourceID.clear();
  m_folderIndexType = static_cast<FolderIndexFileType>(-1);
  m_lastPart = false;
  m_lastPartTotalFolderDataSize = -1;

  const size_t npos = String::npos;
  size_t d1 = text.find(u'-', 2);
  if (d1 == npos) throwBadID();
  m_encryptedFolderPath = text.mid(2, d1 - 2);
  size_t d2 = text.find(u'-', d1 + 1);
  if (d2 == npos) throwBadID();
  m_runID = parseHexField(text.mid(d1 + 1, d2 - d1 - 1));
  size_t d3 = text.find(u'-', d2 + 1);
  if (d3 == npos) throwBadID();
  String marker = text.mid(d2 + 1, d3 - d2 - 1);
  if (marker == "LF") {
    m_type = typeFolderRevisionLink;
    m_linkSourceID = text.mid(d3 + 1);
    return;
  }
  bool batch = marker == "B";
  if (!batch && !(marker == "I")) throwBadID();
  size_t d4 = text.find(u'-', d3 + 1);
  if (d4 == npos && !batch) throwBadID();
  m_partNum = parseHexField(d4 == npos ? text.mid(d3 + 1) : text.mid(d3 + 1, d4 - d3 - 1));
  if (batch) {
    if (d4 == npos) {
      m_type = typeDataBatch;
      return;
    }
    size_t d5 = text.find(u'-', d4 + 1);
    if (d5 == npos || !(text.mid(d4 + 1, d5 - d4 - 1) == "LF")) throwBadID();
    m_type = typeDataBatchLink;
    m_linkSourceID = text.mid(d5 + 1);
    return;
  }
  m_type = typeFolderIndexPart;
  String kind = text.mid(d4 + 1);
  if (kind.isEmpty()) throwBadID();
  if (kind[0] == u'X') {
    if (kind.length() != 1) throwBadID();
    m_folderIndexType = folderIndexFileTypeDeleted;
    m_lastPart = true;
    m_lastPartTotalFolderDataSize = 0;
    return;
  }
  if (kind[0] != u'F' && kind[0] != u'D') throwBadID();
  m_folderIndexType = kind[0] == u'F' ? folderIndexFileTypeFull : folderIndexFileTypeDiff;
  if (kind.length() == 1) return;
  if (kind.length() < 3 || kind[1] != u'L' || kind[2] != u'-') throwBadID();
  m_lastPart = true;
  m_lastPartTotalFolderDataSize = parseHexField(kind.mid(3));
  if (m_lastPartTotalFolderDataSize < 0) throwBadID();
}

bool CFolderBasedFileID::isValid(const String& text) {
  try {
    CFolderBasedFileID id(text);
    if (id.m_encryptedFolderPath.isEmpty()) return false;
    basq::TBuffer<unsigned char> decoded;
    reliq::base64Decode(id.m_encryptedFolderPath, decoded);
    if (decoded.size() == 0) return false;
    if (id.m_runID <= 0) return false;
    if (id.m_type != typeFolderRevisionLink && id.m_partNum < 0) return false;
    if ((id.m_type == typeDataBatchLink || id.m_type == typeFolderRevisionLink) &&
        !CFolderRevisionID::isValid(id.m_linkSourceID))
      return false;
    // Callers rebuild names from the fields (revision IDs, part IDs): only
    // a text that the fields write again exactly is a valid name.
    return id.canonicalText() == text;
  } catch (...) {
    return false;
  }
}

String CFolderBasedFileID::canonicalText() const {
  String base = String("F-") + m_encryptedFolderPath + "-" + basq::toHexString(m_runID);
  switch (m_type) {
    case typeFolderIndexPart:
      if (m_partNum > INT32_MAX) return String();
      return String("F-") + CFolderIndexFileID(m_encryptedFolderPath, m_runID, static_cast<int32_t>(m_partNum),
                                               m_folderIndexType, m_lastPart, m_lastPartTotalFolderDataSize)
                                .toString();
    case typeDataBatch: return base + "-B-" + basq::toHexString(m_partNum);
    case typeDataBatchLink: return base + "-B-" + basq::toHexString(m_partNum) + "-LF-" + m_linkSourceID;
    case typeFolderRevisionLink: return base + "-LF-" + m_linkSourceID;
    default: return String();
  }
}

CFolderRevisionID CFolderBasedFileID::getFolderRevisionID() const {
  return CFolderRevisionID(m_encryptedFolderPath + "-" + basq::toHexString(m_runID));
}

}  // namespace strx
