#pragma once
// All stored revisions of one file in one file-copy storage folder, and the
// choice of old revisions that garbage collection deletes.

#include "basq/Array.h"
#include "basq/Base.h"
#include "basq/String.h"
#include "basq/Time.h"
#include "strx/FileRevision.h"

namespace strx {

class CFileTimeline : public basq::CBase {
 public:
  using Revisions = basq::TArray<basq::P<CFileRevision>>;

  CFileTimeline(const basq::String& name, const basq::String& oldRevAssocID)
      : m_name(name), m_oldRevAssocID(oldRevAssocID) {}
  // Reads versions 1 and 2 of what store writes.
  explicit CFileTimeline(basq::CDataInStream& in);
  // Copies get revision objects of their own, so that changing a copy never
  // reaches the timeline it came from.
  CFileTimeline(const CFileTimeline& o);
  CFileTimeline(CFileTimeline&&) = default;
  CFileTimeline& operator=(const CFileTimeline& o);
  CFileTimeline& operator=(CFileTimeline&&) = default;
  ~CFileTimeline() override = default;

  // The newest-revision name; for a deleted file its association ID.
  const basq::String& getName() const { return m_name; }
  void setName(const basq::String& name) { m_name = name; }
  const basq::String& getOldRevAssocID() const { return m_oldRevAssocID; }
  void setOldRevAssocID(const basq::String& id) { m_oldRevAssocID = id; }
  // Once sorted: a deletion marker (if any), the newest revision, then old
  // revisions from the most recent to the oldest.
  Revisions& getRevisions() { return m_revisions; }
  const Revisions& getRevisions() const { return m_revisions; }
  // Set when the state came from an interrupted run's in-progress meta
  // information.
  bool isFinished() const { return m_finished; }
  void setFinished(bool finished) { m_finished = finished; }
  bool isDeleted() const { return !m_revisions.empty() && m_revisions[0]->isDeletionMarker(); }

  void sortRevisions();
  // The revision current at t (the first one for an invalid t), or null;
  // a result with an empty name means the file did not exist at t.
  basq::P<CFileRevision> findActiveRevisionAtTime(const basq::CTime& t) const;

  // Version 2: name, association ID, int32 count, the revisions, finished.
  void store(basq::CDataOutStream& out) const;

 protected:
  static bool compareRevisionsForSort(const basq::P<CFileRevision>& a, const basq::P<CFileRevision>& b);

 private:
  basq::String m_name;
  basq::String m_oldRevAssocID;
  Revisions m_revisions;
  bool m_finished = false;
};

// Which old revisions of a sorted timeline to delete: without
// keepOldRevisions all but the first; with it those older than the revision
// current at keepFrom, and the last stored revision of a file deleted at
// least an hour before keepFrom.
class CFileTimelineGCAnalyzer : public basq::CBase {
 public:
  CFileTimelineGCAnalyzer(basq::PC<CFileTimeline> timeline, const basq::CTime& keepFrom, bool keepOldRevisions);
  CFileTimelineGCAnalyzer(const CFileTimelineGCAnalyzer&) = default;
  CFileTimelineGCAnalyzer& operator=(const CFileTimelineGCAnalyzer&) = default;
  ~CFileTimelineGCAnalyzer() override = default;

  const basq::PC<CFileTimeline>& getTimeline() const { return m_timeline; }
  // In timeline order, but for a deleted file's last revision, which leads.
  const CFileTimeline::Revisions& getRevisionsToDelete() const { return m_revisionsToDelete; }

 protected:
  void analyze(const basq::CTime& keepFrom, bool keepOldRevisions);

 private:
  basq::PC<CFileTimeline> m_timeline;
  CFileTimeline::Revisions m_revisionsToDelete;
};

}  // namespace strx
