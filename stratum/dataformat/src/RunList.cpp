/*
 * Holds the list of runs, stores and loads it in a versioned binary form, and cuts it down to the
 * runs a caller needs. Entries sit behind counted pointers, so copying and comparing the list work
 * on what they point to. Trimming depends on sorted order and therefore sorts first.
 */
#include "strx/RunList.h"

#include <string>

#include "basq/Error.h"
#include "strx/EngineErrors.h"
#include "strx/StreamCounts.h"

namespace strx {

using basq::String;

namespace {

// The text in what must end just before the number, as the version read is appended to it.
void requireVersion1(basq::CDataInStream& in, const char* what) {
  uint8_t version = in.readUInt8();
  if (version != 1)
    throw CStreamFormatError(String(what) + String(std::to_string(version)), CStreamFormatError::unsupportedVersion);
}

}  // namespace

// CRunList::load() passes kStoredSize to its count check as the size of one entry, so a change to
// this layout has to be matched there.
void CRunListEntry::store(basq::CDataOutStream& out) const {
  out.writeUInt8(1);
  out.writeInt64(m_runID);
  out.writeInt32(m_runType);
  out.writeTime(m_legacyStoreTime);
  out.writeTime(m_beginTime);
  out.writeTime(m_endTime);
}

void CRunListEntry::load(basq::CDataInStream& in) {
  requireVersion1(in, "Unsupported version of CRunListEntry data: ");
  m_runID = in.readInt64();
  m_runType = static_cast<RunType>(in.readInt32());
  m_legacyStoreTime = in.readTime();
  m_beginTime = in.readTime();
  m_endTime = in.readTime();
}

// The base is built fresh instead of copied, and the assignment then makes the deep copy.
CRunList::CRunList(const CRunList& o) : basq::CBase() { *this = o; }

CRunList& CRunList::operator=(const CRunList& o) {
  if (this == &o) return *this;
  // Entries are counted objects; a copy of the list has copies of them.
  Entries copy;
  copy.reserve(o.m_entries.size());
  for (const auto& e : o.m_entries) copy.add(basq::P<CRunListEntry>(new CRunListEntry(*e)));
  // The old entries are replaced only once the copy is complete, so an exception while copying
  // leaves this list unchanged.
  m_entries = std::move(copy);
  return *this;
}

void CRunList::store(basq::CDataOutStream& out) const {
  out.writeUInt8(1);
  out.writeInt32(static_cast<int32_t>(m_entries.size()));
  for (const auto& e : m_entries) e->store(out);
}

void CRunList::load(basq::CDataInStream& in) {
  requireVersion1(in, "Unsupported version of CRunList data: ");
  // A wrong version leaves the list as it was; a failure after this point leaves only the entries
  // read so far.
  m_entries.clear();
  int32_t n = readCheckedCount(in, CRunListEntry::kStoredSize, "run list");
  m_entries.reserve(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    basq::P<CRunListEntry> e(new CRunListEntry());
    e->load(in);
    m_entries.add(e);
  }
}

bool CRunList::operator==(const CRunList& o) const {
  if (m_entries.size() != o.m_entries.size()) return false;
  for (size_t i = 0; i < m_entries.size(); ++i)
    if (*m_entries[i] != *o.m_entries[i]) return false;
  return true;
}

void CRunList::sortEntries() { m_entries.sort(&CRunList::isEntryLower); }

// Keeps the last maxEntryCount entries, or all for -1. With keepLastFull the result can hold one
// more: of five entries with a limit of 2, where only entry 1 is a completed full run, firstKept
// is 3 and the result is entries 1, 3 and 4.
void CRunList::sortAndKeepOnlyLastEntries(int64_t maxEntryCount, bool keepLastFull, const basq::CTime& timeLimit) {
  if (maxEntryCount < 0 && maxEntryCount != -1)
    throw basq::CInvalidArgError("CRunList::sortAndKeepOnlyLastEntries",
                                 String("Invalid maxEntryCount: ") + String(std::to_string(maxEntryCount)));
  sortEntries();
  const int64_t count = static_cast<int64_t>(m_entries.size());
  if (maxEntryCount == -1 || count <= maxEntryCount) return;
  const int64_t firstKept = count - maxEntryCount;
  basq::P<CRunListEntry> setAside;
  if (keepLastFull) {
    for (int64_t i = count - 1; i >= 0; --i) {
      const CRunListEntry& e = *m_entries[static_cast<size_t>(i)];
      if (e.getRunType() != runTypeFull || !e.getEndTime().isValid()) continue;
      if (timeLimit.isValid() && !(e.getEndTime() < timeLimit)) continue;
      // A full run inside the kept range needs no rescue. An earlier one is held by setAside,
      // which keeps it alive through the removal below.
      if (i < firstKept) setAside = m_entries[static_cast<size_t>(i)];
      break;
    }
  }
  m_entries.removeRange(0, static_cast<size_t>(firstKept));
  if (setAside) m_entries.insert(0, setAside);
}

// Removes at most the last entry: when it has neither a begin time nor a legacy store time, or
// when that time is not before a valid ignoreTime.
void CRunList::filterLastEntryWithIgnoreTime(const basq::CTime& ignoreTime) {
  if (m_entries.isEmpty())
    throw basq::CBadStateError("CRunList::filterLastEntryWithIgnoreTime called on empty list");
  const CRunListEntry& last = *m_entries.getLast();
  basq::CTime t = last.getBeginTime().isValid() ? last.getBeginTime() : last.getLegacyStoreTime();
  if (!t.isValid() || (ignoreTime.isValid() && !(t < ignoreTime))) m_entries.removeLast();
}

}  // namespace strx
