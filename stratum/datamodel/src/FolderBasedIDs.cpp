#include "basq/Buffer.h"
#include "basq/Error.h"
#include "reliq/Base64.h"
#include "strx/CompressEncrypt.h"
#include "strx/DataBatchID.h"
#include "strx/FolderBasedFileID.h"
#include "strx/FolderIndexFileID.h"
#include "strx/FolderRevisionID.h"

namespace strx {

void CFolderRevisionID::extractFields(basq::String& encryptedFolderPath, int64_t& runID) const {
  size_t dash = m_text.find(u'-');
  if (dash == basq::String::npos) throw basq::CError(basq::String("Invalid folder revision id: ") + m_text);
  encryptedFolderPath = m_text.left(dash);
  runID = basq::parseHexInt64(m_text.mid(dash + 1), false);
}

CFolderRevisionID::CFolderRevisionID(const CBackupParams* params, const CBackupPath& folder, int64_t runID)
    : m_text(encryptPath(params, folder) + "-" + basq::toHexString(runID)) {}

bool CFolderRevisionID::isValid(const basq::String& text) {
  try {
    basq::String path;
    int64_t runID = 0;
    CFolderRevisionID(text).extractFields(path, runID);
    if (path.isEmpty()) return false;
    // The garbage collector deletes by the text the fields write again.
    if (path + "-" + basq::toHexString(runID) != text) return false;
    basq::TBuffer<unsigned char> decoded;
    reliq::base64Decode(path, decoded);
    return decoded.size() > 0 && runID > 0;
  } catch (...) {
    return false;
  }
}

CDataBatchID::CDataBatchID(const basq::String& folderRevisionID, int32_t batchNum)
    : m_text(folderRevisionID + "-B-" + basq::toHexString(batchNum)) {}

void CDataBatchID::extractFields(basq::String& prefix, int32_t& batchNum) const {
  size_t at = m_text.rfind(basq::String("-B-"));
  if (at == basq::String::npos) throw basq::CError(basq::String("Invalid data batch id: ") + m_text);
  prefix = m_text.left(at);
  batchNum = static_cast<int32_t>(basq::parseHexInt64(m_text.mid(at + 3), false));
}

bool CDataBatchID::isValid(const basq::String& text) {
  try {
    basq::String full = basq::String("F-") + text;
    return CFolderBasedFileID::isValid(full) && CFolderBasedFileID(full).getType() == CFolderBasedFileID::typeDataBatch;
  } catch (...) {
    return false;
  }
}

void CFolderIndexFileID::checkArgs(const char* op, const char* lastName, FolderIndexFileType type, bool lastPart,
                                   int64_t size) {
  basq::String last(lastName);
  if (lastPart && size < 0)
    throw basq::CInvalidArgError(op, basq::String("lastPartTotalFolderDataSize must be >=0 if ") + last + " is true");
  if (!lastPart && size != -1)
    throw basq::CInvalidArgError(op, basq::String("lastPartTotalFolderDataSize must be -1 if ") + last + " is false");
  if (type == folderIndexFileTypeDeleted && !lastPart)
    throw basq::CInvalidArgError(op, "lastPart must be true if the type is 'deleted'");
  if (type == folderIndexFileTypeDeleted && size != 0)
    throw basq::CInvalidArgError(op, "lastPartTotalFolderDataSize must be 0 if the type is 'deleted'");
}

CFolderIndexFileID::CFolderIndexFileID(const basq::String& encryptedFolderPath, int64_t runID, int32_t partNum,
                                       FolderIndexFileType type, bool lastPart, int64_t lastPartTotalFolderDataSize)
    : m_encryptedFolderPath(encryptedFolderPath),
      m_runID(runID),
      m_partNum(partNum),
      m_type(type),
      m_lastPart(lastPart),
      m_lastPartTotalFolderDataSize(lastPartTotalFolderDataSize) {
  checkArgs("CFolderIndexFileID::CFolderIndexFileID", "bLastPart", type, lastPart, lastPartTotalFolderDataSize);
}

namespace {

[[noreturn]] void throwInvalidFolderIndexFileID() { throw basq::CError("Invalid folder index file ID"); }

// The text from `from` up to the next "-" (or the end when none is left).
basq::String fieldUpTo(const basq::String& text, size_t from, size_t& dash) {
  dash = text.find(u'-', from);
  return text.mid(from, dash == basq::String::npos ? basq::String::npos : dash - from);
}

}  // namespace

CFolderIndexFileID::CFolderIndexFileID(const basq::String& text) {
  const size_t npos = basq::String::npos;
  try {
    size_t d1 = text.find(u'-');
    if (d1 == npos) throwInvalidFolderIndexFileID();
    m_encryptedFolderPath = text.left(d1);
    size_t d2 = npos;
    basq::String run = fieldUpTo(text, d1 + 1, d2);
    if (d2 == npos) throwInvalidFolderIndexFileID();
    m_runID = basq::parseHexInt64(run, false);
    if (d2 + 2 >= text.size() || text[d2 + 1] != u'I' || text[d2 + 2] != u'-') throwInvalidFolderIndexFileID();
    size_t d3 = npos;
    basq::String part = fieldUpTo(text, d2 + 3, d3);
    if (d3 == npos) throwInvalidFolderIndexFileID();
    int64_t partNum = basq::parseHexInt64(part, false);
    if (partNum < 0 || partNum > INT32_MAX) throwInvalidFolderIndexFileID();
    m_partNum = static_cast<int32_t>(partNum);
    basq::String kind = text.mid(d3 + 1);
    if (kind.isEmpty()) throwInvalidFolderIndexFileID();
    if (kind == "X") {
      m_type = folderIndexFileTypeDeleted;
      m_lastPart = true;
      m_lastPartTotalFolderDataSize = 0;
    } else if (kind[0] == u'F' || kind[0] == u'D') {
      m_type = kind[0] == u'F' ? folderIndexFileTypeFull : folderIndexFileTypeDiff;
      if (kind.size() == 1) {
        m_lastPart = false;
        m_lastPartTotalFolderDataSize = -1;
      } else {
        if (kind.size() < 3 || kind[1] != u'L' || kind[2] != u'-') throwInvalidFolderIndexFileID();
        m_lastPart = true;
        m_lastPartTotalFolderDataSize = basq::parseHexInt64(kind.mid(3), false);
        if (m_lastPartTotalFolderDataSize < 0) throwInvalidFolderIndexFileID();
      }
    } else {
      throwInvalidFolderIndexFileID();
    }
  } catch (const basq::CError&) {
    throwInvalidFolderIndexFileID();
  }
  // The text names the file: one whose fields write another text (a sign,
  // leading zeros, upper-case digits, a part number beyond int32) would
  // have the garbage collector act on another file.
  if (toString() != text) throwInvalidFolderIndexFileID();
}

bool CFolderIndexFileID::isValid(const basq::String& text) {
  try {
    basq::String full = basq::String("F-") + text;
    if (!CFolderBasedFileID::isValid(full) ||
        CFolderBasedFileID(full).getType() != CFolderBasedFileID::typeFolderIndexPart)
      return false;
    CFolderIndexFileID id(text);
    return true;
  } catch (...) {
    return false;
  }
}

basq::String CFolderIndexFileID::getSuffixAfterEncFolderPath() const {
  return toString().mid(m_encryptedFolderPath.size() + 1);
}

basq::String CFolderIndexFileID::toString() const {
  if (m_lastPart && m_lastPartTotalFolderDataSize < 0)
    throw basq::CBadStateError(
        "CFolderIndexFileID::toString: m_LastPartTotalFolderDataSize must be >=0 if m_bLastPart is true");
  if (!m_lastPart && m_lastPartTotalFolderDataSize != -1)
    throw basq::CBadStateError(
        "CFolderIndexFileID::toString: m_LastPartTotalFolderDataSize must be -1 if m_bLastPart is false");
  basq::String kind;
  switch (m_type) {
    case folderIndexFileTypeFull: kind = "F"; break;
    case folderIndexFileTypeDiff: kind = "D"; break;
    case folderIndexFileTypeDeleted: kind = "X"; break;
    default: throw basq::CError("Invalid folder index file type.");
  }
  basq::String s = m_encryptedFolderPath + "-" + basq::toHexString(m_runID) + "-I" + "-" +
                   basq::toHexString(m_partNum) + "-" + kind;
  if (m_lastPart && m_type != folderIndexFileTypeDeleted) s += basq::String("L-") + basq::toHexString(m_lastPartTotalFolderDataSize);
  return s;
}

}  // namespace strx
