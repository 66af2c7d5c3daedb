#pragma once
// The plan file a storage keeps of the plan that writes into it ("P" of a
// data-based storage): the plan's XML document in UTF-8 inside one
// compress-and-encrypt envelope, made with the storage's backup
// parameters. Copies written before envelopes are plain XML; a file of
// more than five bytes that begins "<?xml" is read as such.
//
// A plan file is outside input: anyone who can write the storage can
// write it.

#include "reliq/PasswordKeyCache.h"
#include "strx/PlanInterfaces.h"
#include "strx/ReaderBase.h"
#include "strx/WriterBase.h"

namespace strx {

class CBackupPlanWriter : public CWriterBase {
 public:
  explicit CBackupPlanWriter(const CBackupParams* params);
  void setPlan(const IBackupPlanBase* plan);
  // One whole plan file of the plan set last; nothing else is written.
  void store(basq::CDataOutStream& out) override;

 private:
  basq::PC<IBackupPlanBase> m_plan;
};

class CBackupPlanReader : public CReaderBase {
 public:
  CBackupPlanReader();
  // Reads everything left in `in`, which holds a plan's document and its
  // envelope (kMaxPlanFileBytes) at most: more is refused unread, as is an
  // envelope claiming a larger document. The envelope's
  // errors (version, length, password, cipher, compressor, truncation) and
  // the plan reader's pass through; the reader's plan is then the one it
  // had.
  void load(basq::CDataInStream& in, reliq::CPasswordKeyCache& keys, bool warn);
  basq::P<IBackupPlanBase> getPlan() const { return m_plan; }

 private:
  basq::P<IBackupPlanBase> m_plan;
};

}  // namespace strx
