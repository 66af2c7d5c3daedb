#include "strx/EngineErrors.h"
#include "strx/FolderBasedFileDesc.h"
#include "strx/FolderBasedFileGrouper.h"
#include "strx/FolderItem.h"
#include "strx/StreamCounts.h"

namespace strx {

void CFolderBasedFileDesc::load(basq::CDataInStream& in) {
  uint8_t version = in.readUInt8();
  if (version != 1)
    throw CStreamFormatError("Invalid version number for CFolderBasedFileDesc data.",
                             CStreamFormatError::unsupportedVersion);
  CFolderBasedFileID id(in.readString());
  m_storeTime = basq::CTime::fromMicros(in.readInt64());
  m_id = id;
}

void CFolderBasedFileDesc::store(basq::CDataOutStream& out) const {
  out.writeUInt8(1);
  out.writeString(m_id.toString());
  out.writeInt64(m_storeTime.toMicros());
}

CFolderBasedFileGrouper::CFolderBasedFileGrouper(IFolderBasedFileEnum* fileEnum) : m_enum(fileEnum) {}

CFolderBasedFileGrouper::CFolderBasedFileGrouper(IFolderBasedFileEnum* fileEnum, basq::CDataInStream* state)
    : m_enum(fileEnum) {
  uint8_t version = state->readUInt8();
  if (version != 1)
    throw CStreamFormatError("Invalid state data version for CFolderBasedFileGrouper",
                             CStreamFormatError::unsupportedVersion);
  if (state->readBool()) m_lookAheadID = &m_enum->getCurrFileID();
  m_lookAheadStoreTime = basq::CTime::fromMicros(state->readInt64());
  m_currPath = state->readString();
  // A descriptor takes at least its version, the ID's length and the time.
  int32_t count = readCheckedCount(*state, 1 + 4 + 8, "CFolderBasedFileGrouper");
  for (int32_t i = 0; i < count; ++i) m_currDescs.addDirty().load(*state);
}

bool CFolderBasedFileGrouper::nextFolder() {
  m_currDescs.clear();
  if (!m_lookAheadID) {
    if (!m_enum->next()) return false;
    m_lookAheadID = &m_enum->getCurrFileID();
    m_lookAheadStoreTime = m_enum->getCurrFileStoreTime();
  }
  m_currPath = m_lookAheadID->getEncryptedFolderPath();
  for (;;) {
    m_currDescs.add(CFolderBasedFileDesc(*m_lookAheadID, m_lookAheadStoreTime));
    m_lookAheadID = nullptr;
    if (!m_enum->next()) break;
    m_lookAheadID = &m_enum->getCurrFileID();
    m_lookAheadStoreTime = m_enum->getCurrFileStoreTime();
    if (!(m_lookAheadID->getEncryptedFolderPath() == m_currPath)) break;
  }
  return true;
}

void CFolderBasedFileGrouper::storeState(basq::CDataOutStream& out) const {
  out.writeUInt8(1);
  out.writeBool(m_lookAheadID != nullptr);
  out.writeInt64(m_lookAheadStoreTime.toMicros());
  out.writeString(m_currPath);
  out.writeInt32(static_cast<int32_t>(m_currDescs.getCount()));
  for (const CFolderBasedFileDesc& desc : m_currDescs) desc.store(out);
}

void CFolderContents::load(basq::CDataInStream& in) {
  uint8_t version = in.readUInt8();
  if (version != 1)
    throw CStreamFormatError(basq::String("Invalid folder contents data version ") + basq::toString(int(version)),
                             CStreamFormatError::unsupportedVersion);
  // An item takes at least version, name length, type, flag, size and two times.
  int32_t count = readCheckedCount(in, 1 + 4 + 1 + 1 + 8 + 8 + 8, "folder contents");
  // Read into a fresh list so a refused stream leaves the current listing whole.
  decltype(m_items) items;
  items.resize(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) items[static_cast<size_t>(i)].load(in);
  m_items = std::move(items);
}

void CFolderContents::store(basq::CDataOutStream& out) const {
  out.writeUInt8(1);
  out.writeInt32(static_cast<int32_t>(m_items.getCount()));
  for (const CFolderItem& item : m_items) item.store(out);
}

}  // namespace strx
