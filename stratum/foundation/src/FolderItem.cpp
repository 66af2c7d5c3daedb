#include "strx/FolderItem.h"

#include "strx/RecordStreams.h"

namespace strx {

void CFolderItem::store(basq::CDataOutStream& out) const {
  out.writeUInt8(1);
  out.writeString(m_name);
  out.writeUInt8(static_cast<uint8_t>(m_type));
  out.writeBool(m_faulty);
  out.writeInt64(m_size);
  out.writeTime(m_dataModifiedTime);
  out.writeTime(basq::CTime());
}

void CFolderItem::load(basq::CDataInStream& in) {
  records::requireVersion(in, 1, "Invalid folder item data version.");
  CFolderItem r;
  r.m_name = in.readString();
  r.m_type = static_cast<basq::IFileInfoBase::Type>(in.readUInt8());
  r.m_faulty = in.readBool();
  r.m_size = in.readInt64();
  r.m_dataModifiedTime = in.readTime();
  in.readTime();
  *this = std::move(r);
}

int64_t CFolderContents::getFileSizeSum() const {
  int64_t sum = 0;
  for (const CFolderItem& item : m_items)
    if (item.getType() == basq::IFileInfoBase::typeFile) sum += item.getSize();
  return sum;
}

}  // namespace strx
