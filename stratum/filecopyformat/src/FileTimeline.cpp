/*
 * Holds the revisions of one file, finds the one valid at a given time and decides which ones a
 * cleanup may delete. The lookup and the analyzer work by position and need the order made by
 * sortRevisions: deletion marker first, then the newest revision, then old ones from late to
 * early. Reading does not sort; it keeps the order of the stream.
 */
#include "strx/FileTimeline.h"

#include <algorithm>

#include "strx/EngineErrors.h"
#include "strx/StreamCounts.h"

namespace strx {

using basq::CTime;
using basq::P;

namespace {

// The shortest revision record: version 1 with an empty name.
constexpr int64_t kMinRevisionBytes = 1 + 4 + 8 * 4;

}  // namespace

CFileTimeline::CFileTimeline(basq::CDataInStream& in) {
  const uint8_t version = in.readUInt8();
  if (version < 1 || version > 2)
    throw CStreamFormatError("Invalid file timeline data version " + basq::toString(unsigned(version)),
                             CStreamFormatError::unsupportedVersion);
  m_name = in.readString();
  m_oldRevAssocID = in.readString();
  const int32_t count = in.readInt32();
  if (count > 0) {
    // Must come before reserve, because the count is taken from the stream and sets the size of
    // the allocation. The smallest record is 1 + 4 + 8 * 4 = 37 bytes.
    checkCount(in, count, kMinRevisionBytes, "file timeline revisions");
    m_revisions.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) m_revisions.add(basq::makeP<CFileRevision>(in));
  }
  if (version >= 2) m_finished = in.readBool();
}

// Copies the revisions themselves, so changes to one timeline do not show in the other.
CFileTimeline::CFileTimeline(const CFileTimeline& o)
    : CBase(), m_name(o.m_name), m_oldRevAssocID(o.m_oldRevAssocID), m_finished(o.m_finished) {
  m_revisions.reserve(o.m_revisions.size());
  for (const auto& rev : o.m_revisions) m_revisions.add(rev ? basq::makeP<CFileRevision>(*rev) : nullptr);
}

CFileTimeline& CFileTimeline::operator=(const CFileTimeline& o) {
  if (this != &o) {
    // The copy is complete before a member changes, so an exception while copying leaves this
    // timeline as it was.
    CFileTimeline copy(o);
    m_name = std::move(copy.m_name);
    m_oldRevAssocID = std::move(copy.m_oldRevAssocID);
    m_revisions = std::move(copy.m_revisions);
    m_finished = copy.m_finished;
  }
  return *this;
}

// Returns false for equal entries in either order, as std::stable_sort requires. Old revisions go
// by name time, then superseded time, both descending, and the storage name decides last.
bool CFileTimeline::compareRevisionsForSort(const P<CFileRevision>& a, const P<CFileRevision>& b) {
  if (a->isDeletionMarker()) return !b->isDeletionMarker();
  if (b->isDeletionMarker()) return false;
  if (a->isNewestRevision()) {
    if (!b->isNewestRevision()) return true;
    return a->getNameInStorageFolder() < b->getNameInStorageFolder();
  }
  if (b->isNewestRevision()) return false;
  if (a->getNameModifiedTime() != b->getNameModifiedTime()) return a->getNameModifiedTime() > b->getNameModifiedTime();
  if (a->getSupersededTime() != b->getSupersededTime()) return a->getSupersededTime() > b->getSupersededTime();
  return a->getNameInStorageFolder() < b->getNameInStorageFolder();
}

void CFileTimeline::sortRevisions() {
  std::stable_sort(m_revisions.begin(), m_revisions.end(), compareRevisionsForSort);
}

// An invalid time asks for the first entry. Null means that no revision existed yet at t.
P<CFileRevision> CFileTimeline::findActiveRevisionAtTime(const CTime& t) const {
  if (m_revisions.empty()) return nullptr;
  if (!t.isValid()) return m_revisions[0];
  P<CFileRevision> result;
  for (const auto& rev : m_revisions) {
    const CTime effective = rev->getEffectiveModifiedTime();
    if (effective.isValid() && effective <= t) {
      result = rev;
      break;
    }
  }
  // Handles a first entry without a time, as for a deleted file. With a revision of 10:00
  // superseded at 12:00 behind it, 11:00 finds that revision and 13:00 the first entry.
  if (m_revisions.size() >= 2 && !m_revisions[0]->getEffectiveModifiedTime().isValid() &&
      m_revisions[1]->getSupersededTime() <= t)
    result = m_revisions[0];
  return result;
}

void CFileTimeline::store(basq::CDataOutStream& out) const {
  out.writeUInt8(2);
  out.writeString(m_name);
  out.writeString(m_oldRevAssocID);
  out.writeInt32(static_cast<int32_t>(m_revisions.size()));
  for (const auto& rev : m_revisions) rev->store(out);
  out.writeBool(m_finished);
}

CFileTimelineGCAnalyzer::CFileTimelineGCAnalyzer(basq::PC<CFileTimeline> timeline, const CTime& keepFrom,
                                                 bool keepOldRevisions)
    : m_timeline(std::move(timeline)) {
  analyze(keepFrom, keepOldRevisions);
}

void CFileTimelineGCAnalyzer::analyze(const CTime& keepFrom, bool keepOldRevisions) {
  m_revisionsToDelete.clear();
  const CFileTimeline::Revisions& revs = m_timeline->getRevisions();
  // Without old revisions only the first entry stays.
  if (!keepOldRevisions) {
    for (size_t i = 1; i < revs.size(); ++i) m_revisionsToDelete.add(revs[i]);
    return;
  }
  CTime latest;  // the revision current at keepFrom
  for (const auto& rev : revs) {
    const CTime t = rev->getEffectiveModifiedTime();
    // With revisions of days 5, 3 and 1 and keepFrom on day 4, latest is day 3. That revision must
    // stay, as it was the valid one on day 4; only day 1 goes.
    if (t.isValid() && t <= keepFrom && (!latest.isValid() || t > latest)) latest = t;
  }
  // If no revision is as old as keepFrom, nothing is outdated yet.
  if (latest.isValid()) {
    for (size_t i = 1; i < revs.size(); ++i) {
      const CTime t = revs[i]->getEffectiveModifiedTime();
      if (t.isValid() && t < latest) m_revisionsToDelete.add(revs[i]);
    }
  }
  // A file deleted at least an hour before keepFrom loses its last revision too; the hour keeps
  // a revision that a run of the same moment may still refer to.
  if (revs.size() >= 2 && revs[0]->isDeletionMarker() && revs[1]->getSupersededTime().isValid() &&
      revs[1]->getSupersededTime() <= keepFrom - basq::CTimeSpan::fromHours(1)) {
    // Removed first so that it is not listed twice, then put at the front. With keepFrom at 12:00
    // a file deleted at 11:00 gets here, one deleted at 11:30 does not.
    m_revisionsToDelete.remove(revs[1]);
    m_revisionsToDelete.insert(0, revs[1]);
  }
}

}  // namespace strx
