#include "strx/Schedule.h"

#include "strx/RecordStreams.h"
#include "strx/StreamCounts.h"

namespace strx {

void CScheduleEntry::store(basq::CDataOutStream& out) const {
  out.writeUInt8(1);
  for (int32_t v : {int32_t(m_type), m_hour, m_minute, m_second, int32_t(m_weekDay), m_dayOfMonth,
                    m_occurrenceStepSize})
    out.writeInt32(v);
}

void CScheduleEntry::load(basq::CDataInStream& in) {
  records::requireVersion(in, 1, "Invalid schedule entry data version.");
  int32_t v[7];
  for (int32_t& x : v) x = in.readInt32();
  *this = CScheduleEntry(static_cast<Type>(v[0]), v[1], v[2], v[3], static_cast<basq::CTimeFields::WeekDay>(v[4]),
                         v[5], v[6]);
}

void CSchedule::store(basq::CDataOutStream& out) const {
  out.writeUInt8(1);
  out.writeTime(m_enableTime);
  out.writeInt32(static_cast<int32_t>(m_entries.size()));
  for (const CScheduleEntry& e : m_entries) e.store(out);
}

void CSchedule::load(basq::CDataInStream& in) {
  records::requireVersion(in, 1, "Invalid schedule data version.");
  const basq::CTime enableTime = in.readTime();
  const int32_t count = readCheckedCount(in, CScheduleEntry::kStoredSize, "schedule");
  basq::TArray<CScheduleEntry> entries;
  for (int32_t i = 0; i < count; ++i)
    entries.emplace(CScheduleEntry::daily, 0, 0, 0, basq::CTimeFields::none, 0, 0).load(in);
  m_enableTime = enableTime;
  m_entries = std::move(entries);
}

}  // namespace strx
