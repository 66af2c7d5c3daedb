#pragma once
// All revisions of one file name, and the timelines of one folder.

#include "basq/Array.h"
#include "basq/Base.h"
#include "basq/Map.h"
#include "basq/String.h"
#include "strx/FileRevision.h"

namespace strx {

class CFileTimeline : public basq::CBase {
 public:
  CFileTimeline(const basq::String& filename, const basq::String& oldRevAssocID)
      : m_filename(filename), m_oldRevAssocID(oldRevAssocID) {}
  // A copy gets its own revision objects ...
  CFileTimeline(const CFileTimeline& o);
  CFileTimeline(CFileTimeline&&) = default;
  // ... while an assignment shares them with its source.
  CFileTimeline& operator=(const CFileTimeline&) = default;
  CFileTimeline& operator=(CFileTimeline&&) = default;
  ~CFileTimeline() override = default;

  basq::String getFilename() const { return m_filename; }
  void setFilename(const basq::String& name) { m_filename = name; }
  basq::String getOldRevAssocID() const { return m_oldRevAssocID; }
  // Element 0 stands for the file's present state once sorted.
  basq::TArray<basq::P<CFileRevision>>& getRevisions() { return m_revisions; }
  const basq::TArray<basq::P<CFileRevision>>& getRevisions() const { return m_revisions; }
  bool getCurrentRunBackupFinished() const { return m_currentRunBackupFinished; }
  void setCurrentRunBackupFinished(bool v) { m_currentRunBackupFinished = v; }

  bool isEmpty() const { return m_revisions.empty(); }
  bool isCurrRevDeleted() const { return !m_revisions.empty() && m_revisions[0]->isDeletedRevision(); }

 private:
  basq::String m_filename;
  basq::String m_oldRevAssocID;
  basq::TArray<basq::P<CFileRevision>> m_revisions;
  bool m_currentRunBackupFinished = false;
};

class CFolderTimeline : public basq::CBase {
 public:
  using TimelineMap = basq::TMap<basq::String, basq::P<CFileTimeline>>;

  CFolderTimeline() = default;
  CFolderTimeline(const CFolderTimeline&) = default;
  CFolderTimeline(CFolderTimeline&&) = default;
  CFolderTimeline& operator=(const CFolderTimeline&) = default;
  CFolderTimeline& operator=(CFolderTimeline&&) = default;
  ~CFolderTimeline() override = default;

  const TimelineMap& getFileTimelineMap() const { return m_fileTimelineMap; }
  const TimelineMap& getDeletedFileTimelineMap() const { return m_deletedFileTimelineMap; }

 protected:
  TimelineMap m_fileTimelineMap;
  TimelineMap m_deletedFileTimelineMap;
};

}  // namespace strx
