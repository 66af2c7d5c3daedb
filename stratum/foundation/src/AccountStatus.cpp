#include "strx/AccountStatus.h"

#include "basq/Arithmetic.h"
#include "strx/RecordStreams.h"
#include "strx/StreamCounts.h"

namespace strx {

void CChestStatus::store(basq::CDataOutStream& out) const {
  out.writeUInt8(1);
  out.writeInt64(m_chestID);
  out.writeString(m_chestName);
  out.writeInt64(m_usedSpace);
}

void CChestStatus::load(basq::CDataInStream& in) {
  records::requireVersion(in, 1, "Unknown version for chest status data.");
  const int64_t id = in.readInt64();
  basq::String name = in.readString();
  const int64_t used = in.readInt64();
  *this = CChestStatus(id, name, used);
}

int64_t CAccountStatus::getUsedSpace() const {
  int64_t sum = 0;
  // Stored figures: a damaged one saturates the sum rather than wrapping it.
  for (const CChestStatus& chest : m_chests) sum = basq::saturatingAdd(sum, chest.getUsedSpace());
  return sum;
}

void CAccountStatus::store(basq::CDataOutStream& out) const {
  out.writeUInt8(1);
  out.writeInt64(m_totalSpace);
  out.writeInt32(static_cast<int32_t>(m_chests.size()));
  for (const CChestStatus& chest : m_chests) chest.store(out);
}

void CAccountStatus::load(basq::CDataInStream& in) {
  records::requireVersion(in, 1, "Unknown version for account status data.");
  const int64_t total = in.readInt64();
  const int32_t count = readCheckedCount(in, CChestStatus::kMinStoredSize, "account status");
  basq::TArray<CChestStatus> chests;
  for (int32_t i = 0; i < count; ++i) chests.emplace().load(in);
  m_totalSpace = total;
  m_chests = std::move(chests);
}

}  // namespace strx
