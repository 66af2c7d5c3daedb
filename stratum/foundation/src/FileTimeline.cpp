#include "strx/FileTimeline.h"

namespace strx {

CFileTimeline::CFileTimeline(const CFileTimeline& o)
    : CBase(),
      m_filename(o.m_filename),
      m_oldRevAssocID(o.m_oldRevAssocID),
      m_currentRunBackupFinished(o.m_currentRunBackupFinished) {
  m_revisions.reserve(o.m_revisions.size());
  for (const auto& rev : o.m_revisions) m_revisions.add(rev ? basq::makeP<CFileRevision>(*rev) : nullptr);
}

}  // namespace strx
