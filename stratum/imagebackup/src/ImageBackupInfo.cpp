/*
 * Reads the revision folders of one backup and keeps them sorted by start time, oldest first, with
 * the "base" folder held apart from them. The index-based searches start at a given revision and
 * walk towards older ones. Volume folders may be read later than the constructor runs, when a
 * revision is first asked for them, so the order in which revisions are asked matters.
 */
#include "strx/ImageBackupInfo.h"

#include <algorithm>
#include <set>

#include "basq/Error.h"
#include "basq/Log.h"
#include "strx/ImageBackupErrors.h"
#include "strx/ImageBackupFolderNames.h"

namespace strx {

using basq::CURI;
using basq::P;
using basq::String;

CImageBackupInfo::CImageBackupInfo(basq::IFileSystem* fs, const CURI& backupFolder, bool loadVolumeInfos)
    : m_backupFolder(backupFolder) {
  P<basq::IFolderContentsIterator> it = fs->getFolderContents(backupFolder);
  while (it->nextItem()) {
    P<basq::IFileInfoBase> info = it->getItemInfo();
    if (!info || info->getType() != basq::IFileInfoBase::typeFolder) continue;
    const String name = it->getItemName();
    const bool isBase = name == u"base";
    // Besides "base", only folders whose name starts with a digit count as revisions; others are
    // passed over silently.
    if (!isBase && (name.isEmpty() || name[0] < u'0' || name[0] > u'9')) continue;
    const CURI folder = backupFolder << name;
    try {
      P<CImageBackupRevisionInfo> revision = CImageBackupRevisionInfo::fromFolder(fs, folder, loadVolumeInfos, isBase,
                                                                                  CImageBackupRevisionInfo::kDeferred);
      if (isBase) m_base = revision;
      else m_revisions.add(revision);
    } catch (const CImageBackupInIntermediateStateError&) {
      // This handler must stand before the general one, which would log the error and drop the
      // revision from the list as if it were not there.
      throw;
    } catch (const basq::CError& e) {
      // One unreadable revision is left out so that the rest of the backup stays usable.
      basq::logError(e, "Error parsing volume backup revision folder '" + folder.toString() + "'. Ignoring.");
    }
  }
  // Folder listings promise no order, while getNewestRevisionInfo and the index-based searches
  // count on it.
  sortRevisionInfos();
}

P<CImageBackupRevisionInfo> CImageBackupInfo::getNewestRevisionInfo() const {
  return m_revisions.isEmpty() ? nullptr : m_revisions.getLast();
}

int CImageBackupInfo::findRevisionIndexByFolderURI(const CURI& folder) const {
  // Both sides are normalized, so two spellings of the same folder match.
  const CURI wanted = folder.toNormalized();
  for (size_t i = 0; i < m_revisions.size(); ++i)
    if (m_revisions[i]->getFolderURI().toNormalized() == wanted) return static_cast<int>(i);
  return -1;
}

P<CImageBackupRevisionVolumeInfo> CImageBackupInfo::findMostRecentCompleteBackupForVolumeUpTo(
    const String& volumeID, int index) {
  // Only the upper bound is an error. A negative index, such as the -1 of
  // findRevisionIndexByFolderURI, skips the loop and yields null.
  if (index >= static_cast<int>(m_revisions.size()))
    throw basq::CInvalidArgError("CImageBackupInfo::findMostRecentCompleteBackupForVolumeUpTo",
                                 "Revision index out of range: " + basq::toString(index));
  for (int i = index; i >= 0; --i) {
    P<CImageBackupRevisionVolumeInfo> v = m_revisions[static_cast<size_t>(i)]->findVolumeInfo(volumeID);
    if (v && v->isComplete()) return v;
  }
  return nullptr;
}

// Asks whether the revision is finished, not whether its copy of the volume is complete, so the
// volume found in the result can still be incomplete.
P<CImageBackupRevisionInfo> CImageBackupInfo::reverseFindFinishedRevisionThatContainsVolume(int index,
                                                                                          const String& volumeID) {
  if (index >= static_cast<int>(m_revisions.size()))
    throw basq::CInvalidArgError("CImageBackupInfo::reverseFindFinishedRevisionThatContainsVolume",
                                 "Revision index out of range: " + basq::toString(index));
  for (int i = index; i >= 0; --i) {
    const P<CImageBackupRevisionInfo>& r = m_revisions[static_cast<size_t>(i)];
    if (r->isFinished() && r->findVolumeInfo(volumeID)) return r;
  }
  return nullptr;
}

void CImageBackupInfo::getAllNonAutoAddedVolumeIDs(basq::TArray<String>& out) {
  // Newest first: a move interrupted into a newer revision is undone when
  // that revision loads, and the older one must not be read before it.
  for (size_t i = m_revisions.size(); i-- > 0;) m_revisions[i]->getVolumeInfos();
  // The set drops duplicates and sorts the IDs. One revision that holds the volume as not
  // auto-added is enough to list it, and out is appended to, not cleared.
  std::set<String> ids;
  for (const auto& r : m_revisions)
    for (const auto& v : r->getVolumeInfos())
      if (!v->getAutoAdded()) ids.insert(v->getVolumeID());
  for (const String& id : ids) out.add(id);
}

String CImageBackupInfo::makeRevisionFolderNameForCreation(basq::CTime time) {
  return CImageBackupFolderNames::makeRevisionFolderName(time);
}

bool CImageBackupInfo::isRevisionBefore(const P<CImageBackupRevisionInfo>& a, const P<CImageBackupRevisionInfo>& b) {
  return a->getStartTime() < b->getStartTime();
}

void CImageBackupInfo::sortRevisionInfos() {
  // Revisions with equal start times keep the order of the folder listing.
  std::stable_sort(m_revisions.begin(), m_revisions.end(), isRevisionBefore);
}

}  // namespace strx
