#pragma once
// The writer and reader of a run file whose content is one run record: the
// writer makes its content anew from the record on every store, and its
// state is the writer base's state followed by the record.

#include "basq/Stream.h"
#include "strx/ReaderBase.h"
#include "strx/WriterBase.h"

namespace strx {

template <class Info>
class TRunFileWriter : public CWriterBase {
 public:
  explicit TRunFileWriter(const CBackupParams* params) : CWriterBase(params) {}
  TRunFileWriter(const CBackupParams* params, basq::CDataInStream& state) : CWriterBase(params, state) {
    m_info.load(state);
  }

  Info& getRunInfo() { return m_info; }
  void store(basq::CDataOutStream& out) override {
    clearContent();
    m_info.store(getContentStream());
    CWriterBase::store(out);
  }
  void storeState(basq::CDataOutStream& out) const override {
    CWriterBase::storeState(out);
    m_info.store(out);
  }

 private:
  Info m_info;
};

template <class Info>
class TRunFileReader : public CReaderBase {
 public:
  void load(basq::CDataInStream& in, reliq::CPasswordKeyCache* keyCache) override {
    CReaderBase::load(in, keyCache);
    m_info.load(getContentStream());
  }
  const Info& getRunInfo() const { return m_info; }

 private:
  Info m_info;
};

}  // namespace strx
