/*
 * Stores a backup plan as XML inside the container that the base writer and reader handle, and
 * reads it back. A writer needs setPlan before store. On load, bytes that begin with an XML
 * declaration are parsed directly; the rest go through the base reader with the caller's password
 * keys first.
 */
#include "strx/BackupPlanFile.h"

#include <cstring>

#include "basq/Error.h"
#include "basq/FileStream.h"
#include "strx/PlanDocument.h"

namespace strx {

using basq::P;

CBackupPlanWriter::CBackupPlanWriter(const CBackupParams* params) : CWriterBase(params) {}

void CBackupPlanWriter::setPlan(const IBackupPlanBase* plan) { m_plan = plan; }

void CBackupPlanWriter::store(basq::CDataOutStream& out) {
  if (!m_plan) throw basq::CBadStateError("CBackupPlanWriter::store: no plan set");
  clearContent();
  const std::string text = saveBackupPlanToXMLString(m_plan.get()).toUTF8();
  getContentStream().write(text.data(), static_cast<int64_t>(text.size()));
  CWriterBase::store(out);
}

CBackupPlanReader::CBackupPlanReader() { limitContent(kMaxPlanDocumentBytes); }

void CBackupPlanReader::load(basq::CDataInStream& in, reliq::CPasswordKeyCache& keys, bool warn) {
  basq::TBuffer<unsigned char> bytes;
  basq::readFileIntoBuffer(in.getStream(), bytes, kMaxPlanFileBytes, "The plan file");
  const bool plain = bytes.getUsed() > 5 && std::memcmp(bytes.getData(), "<?xml", 5) == 0;
  P<IBackupPlanBase> plan;
  if (plain) {
    basq::CBufferStream stream(&bytes);
    plan = loadBackupPlanFromStream(stream, warn);
  } else {
    basq::CBufferStream stream(&bytes);
    basq::CDataInStream data(stream);
    CReaderBase::load(data, &keys);
    basq::TBuffer<unsigned char> content(getContent());
    basq::CBufferStream decoded(&content);
    plan = loadBackupPlanFromStream(decoded, warn);
  }
  // The base flag counts only when CReaderBase::load ran in this call, so plain XML reports false
  // even if this reader loaded an encrypted plan before.
  setWasEncrypted(!plain && getWasEncrypted());
  m_plan = plan;
}

}  // namespace strx
