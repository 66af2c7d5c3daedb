#pragma once
// The begin-run file ("R-" hex run ID "-B-F" or "-B-P"): when a run began and
// which root folders it covers, as one envelope of
//   int32 version 1, int64 begin time (microseconds), int32 n, n path strings.

#include "basq/Stream.h"
#include "basq/Time.h"
#include "strx/RunInfoBase.h"

namespace strx {

class CBeginRunInfo : public CRunInfoBase {
 public:
  CBeginRunInfo() = default;
  CBeginRunInfo(const CBeginRunInfo& o) : CRunInfoBase(o), m_beginTime(o.m_beginTime) {}
  CBeginRunInfo& operator=(const CBeginRunInfo& o) {
    copyBase(o);
    m_beginTime = o.m_beginTime;
    return *this;
  }

  basq::CTime getBeginTime() const { return m_beginTime; }
  void setBeginTime(const basq::CTime& time) { m_beginTime = time; }

  void store(basq::CDataOutStream& out) const override;
  void load(basq::CDataInStream& in) override;

 private:
  basq::CTime m_beginTime;
};

class CBeginRunFileWriter : public CWriterBase {
 public:
  explicit CBeginRunFileWriter(const CBackupParams* params) : CWriterBase(params) {}
  // The writer base's state, then the info's stream form.
  CBeginRunFileWriter(const CBackupParams* params, basq::CDataInStream& state);

  CBeginRunInfo& getRunInfo() { return m_info; }
  // A whole file on every call.
  void store(basq::CDataOutStream& out) override;
  void storeState(basq::CDataOutStream& out) const override;

 private:
  CBeginRunInfo m_info;
};

class CBeginRunFileReader : public CReaderBase {
 public:
  CBeginRunFileReader() = default;
  void load(basq::CDataInStream& in, reliq::CPasswordKeyCache* keyCache) override;
  const CBeginRunInfo& getRunInfo() const { return m_info; }

 private:
  CBeginRunInfo m_info;
};

}  // namespace strx
