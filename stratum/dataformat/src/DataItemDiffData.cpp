#include "strx/DataItemDiffData.h"

#include "basq/Error.h"

namespace strx {

void CDataItemDiffDataWriter::addNewEntry(int32_t length, const void* data1, int32_t len1, const void* data2,
                                          int32_t len2) {
  if (len1 < 0 || len2 < 0 || static_cast<int64_t>(len1) + len2 != length)
    throw basq::CInvalidArgError("CDataItemDiffDataWriter::addNewEntry", "the pieces do not make up the length");
  basq::CDataOutStream& out = getContentStream();
  out.writeUInt8(diffTypeNew);
  out.writeInt32(length);
  if (len1 > 0) out.write(data1, len1);
  if (len2 > 0) out.write(data2, len2);
}

void CDataItemDiffDataWriter::addOldEntry(int32_t length, int64_t oldStart) {
  basq::CDataOutStream& out = getContentStream();
  out.writeUInt8(diffTypeOld);
  out.writeInt32(length);
  out.writeInt64(oldStart);
}

void CDataItemDiffDataReader::load(basq::CDataInStream& in, reliq::CPasswordKeyCache* keyCache) {
  CReaderBase::load(in, keyCache);
  rewind();
}

void CDataItemDiffDataReader::rewind() {
  getContentStream().seek(0);
  m_type = diffTypeNone;
  m_length = 0;
  m_oldStart = -1;
  m_newData = nullptr;
}

void CDataItemDiffDataReader::throwCorrupted(const char* what) {
  basq::CProps props;
  if (basq::IInStream* s = getContentStream().getStream()) props.set(basq::CIOError::paramURI(), s->getURI().toString());
  throw basq::CFileCorruptedError(basq::String("Corrupted data item diff entry: ") + what, props);
}

bool CDataItemDiffDataReader::nextEntry() {
  basq::CDataInStream& in = getContentStream();
  if (in.getRemaining() <= 0) return false;
  const uint8_t type = in.readUInt8();
  if (type != diffTypeNew && type != diffTypeOld) throwCorrupted("unknown type");
  if (in.getRemaining() < 4) throwCorrupted("cut off");
  const int32_t length = in.readInt32();
  if (length < 0) throwCorrupted("negative length");
  if (type == diffTypeNew) {
    if (in.getRemaining() < length) throwCorrupted("new data beyond the part");
    const int64_t at = in.getPosition();
    m_newData = getContent().getData() + at;
    in.seek(at + length);
    m_oldStart = -1;
  } else {
    if (in.getRemaining() < 8) throwCorrupted("cut off");
    const int64_t oldStart = in.readInt64();
    if (oldStart < 0 || oldStart > INT64_MAX - length) throwCorrupted("negative old start");
    m_oldStart = oldStart;
    m_newData = nullptr;
  }
  m_type = static_cast<DiffType>(type);
  m_length = length;
  return true;
}

}  // namespace strx
