/*
 * Reads and writes the file that marks the beginning of a run: a versioned record with the begin
 * time and the shared run fields, carried as the content of the common writer and reader classes.
 * The writer can also save and restore its state.
 */
#include "strx/BeginRunFile.h"

#include "strx/EngineErrors.h"

namespace strx {

void CBeginRunInfo::store(basq::CDataOutStream& out) const {
  out.writeInt32(1);
  out.writeInt64(m_beginTime.toMicros());
  storeBase(out);
}

// The begin time is assigned last, so it keeps its old value when the version is wrong or the
// shared fields fail to load.
void CBeginRunInfo::load(basq::CDataInStream& in) {
  int32_t version = in.readInt32();
  if (version != 1)
    throw CStreamFormatError("Unsupported version in begin run info data: " + basq::toString(version),
                             CStreamFormatError::unsupportedVersion);
  basq::CTime beginTime = basq::CTime::fromMicros(in.readInt64());
  loadBase(in);
  m_beginTime = beginTime;
}

// The base class reads its part of the state first, matching the order in storeState().
CBeginRunFileWriter::CBeginRunFileWriter(const CBackupParams* params, basq::CDataInStream& state)
    : CWriterBase(params, state) {
  m_info.load(state);
}

void CBeginRunFileWriter::store(basq::CDataOutStream& out) {
  // Content from an earlier call is dropped, otherwise a second store() would append the record
  // again.
  clearContent();
  m_info.store(getContentStream());
  CWriterBase::store(out);
}

void CBeginRunFileWriter::storeState(basq::CDataOutStream& out) const {
  CWriterBase::storeState(out);
  m_info.store(out);
}

// The base class has to load the file first; only then does the content stream hold the record to
// parse.
void CBeginRunFileReader::load(basq::CDataInStream& in, reliq::CPasswordKeyCache* keyCache) {
  CReaderBase::load(in, keyCache);
  m_info.load(getContentStream());
}

}  // namespace strx
