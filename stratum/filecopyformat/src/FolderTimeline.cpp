/*
 * Turns one storage folder's listing and its meta files into a timeline per file: an ordered list
 * of stored revisions, newest first. Building runs in three phases that must keep their order:
 * revisions are grouped by association ID, each group is put among the existing or the deleted
 * files, and then the times and sizes of the meta files are laid over the existing ones. Both
 * maps, existing files by name and deleted ones by association ID, are shared by lookups, updates
 * and the binary store and load; a null value in either counts as no timeline.
 */
#include "strx/FolderTimeline.h"

#include <cstdlib>

#include "basq/Log.h"
#include "strx/EngineErrors.h"
#include "strx/StreamCounts.h"

namespace strx {

using basq::CTime;
using basq::P;
using basq::String;

namespace {

// A key and the shortest timeline record.
constexpr int64_t kMinEntryBytes = 4 + (1 + 4 + 4 + 4);

// collectRevisions asks this twice: of the stored name itself and of the association ID parsed
// from it.
bool isMetaName(const String& name) {
  return name == CFileCopyNameManager::getFolderMetaFileName() ||
         name == CFileCopyNameManager::getInProgressFolderMetaFileName();
}

}  // namespace

// inProgressMeta may be null, which means no interrupted run: nothing is then recovered and only
// the folder's own meta file can apply.
void CFolderTimeline::initFromFolderContents(const CFolderContents& contents, const CFileCopyFolderMetaInfo& meta,
                                             const CFileCopyFolderMetaInfo* inProgressMeta,
                                             const CFileCopyNameManager& names,
                                             const basq::TSet<String>& finishedNames) {
  // The later phases only add entries, so timelines of an earlier call would survive without this.
  m_fileTimelines.clear();
  m_deletedFileTimelines.clear();
  basq::TMap<String, P<CFileTimeline>> byAssocID = collectRevisions(contents, names);
  const basq::TSet<String> recovered = classifyTimelines(byAssocID, inProgressMeta, names);
  applyFolderMeta(meta, inProgressMeta, names, finishedNames, recovered);
}

// Names the items a meta file must keep when it is loaded for this folder. The result holds a
// pointer to the given name manager, so that one must outlive it.
CFileCopyFolderMetaInfo::Lookups CFolderTimeline::metaLookups(const CFolderContents& contents,
                                                               const CFileCopyNameManager& names) {
  CFileCopyFolderMetaInfo::Lookups lookups;
  lookups.nameManager = &names;
  for (const CFolderItem& item : contents.getItems()) {
    if (item.getType() != basq::IFileInfoBase::typeFile) continue;
    String assocID;
    CTime nameModified, superseded;
    names.parseDestName(item.getName(), assocID, nameModified, superseded);
    // A timeline is named by its stored name while it has a newest revision and by its association
    // ID otherwise. The two can differ, for instance when a long name is shortened, so both are
    // kept.
    lookups.names.add(item.getName());
    lookups.names.add(assocID);
    lookups.assocIDs.add(assocID);
  }
  return lookups;
}

// Phase 1: every stored revision, grouped by association ID.
basq::TMap<String, P<CFileTimeline>> CFolderTimeline::collectRevisions(const CFolderContents& contents,
                                                                       const CFileCopyNameManager& names) {
  basq::TMap<String, P<CFileTimeline>> byAssocID;
  for (const CFolderItem& item : contents.getItems()) {
    if (item.getType() != basq::IFileInfoBase::typeFile) continue;
    const String& name = item.getName();
    if (CFileCopyNameManager::isTempFileName(name) || isMetaName(name)) continue;
    String assocID;
    CTime nameModified, superseded;
    names.parseDestName(name, assocID, nameModified, superseded);
    // The name of an old revision can lead back to a meta file. Without this second check it would
    // become a user's file in the timeline.
    if (isMetaName(assocID)) {
      basq::logWarning("Ignoring old revision of meta file: " + name);
      continue;
    }
    // The reference points into the map: the first revision of an ID finds a null entry and fills
    // it, later ones join the same timeline. Its name stays empty until classifyTimelines sets it.
    P<CFileTimeline>& timeline = byAssocID[assocID];
    if (!timeline) timeline = basq::makeP<CFileTimeline>(String(), assocID);
    timeline->getRevisions().add(
        basq::makeP<CFileRevision>(name, item.getSize(), item.getDataModifiedTime(), nameModified, superseded));
  }
  return byAssocID;
}

// Phase 2: existing and deleted files; returns the files whose newest
// revision an interrupted run had renamed.
basq::TSet<String> CFolderTimeline::classifyTimelines(basq::TMap<String, P<CFileTimeline>>& byAssocID,
                                                      const CFileCopyFolderMetaInfo* inProgressMeta,
                                                      const CFileCopyNameManager& names) {
  basq::TSet<String> recovered;
  for (auto& [assocID, timeline] : byAssocID) {
    // Everything below takes revs[0] for the newest revision, which holds only after sorting.
    timeline->sortRevisions();
    CFileTimeline::Revisions& revs = timeline->getRevisions();
    // collectRevisions adds a revision to each timeline it creates, so this guards an invariant,
    // and revs[0] is read right after it.
    if (revs.empty()) {
      basq::logError(
          "INTERNAL ERROR: CFolderTimeline::initFromFolderContents encountered timeline without revisions. Ignoring "
          "timeline.");
      continue;
    }
    if (revs[0]->isNewestRevision()) {
      const String first = revs[0]->getNameInStorageFolder();
      timeline->setName(first);
      m_fileTimelines.set(first, timeline);
      // One file should have one current revision. Further ones are taken out here, and i stays
      // put after a removal because the next element moves into its place: with current A, current
      // B and old C, removing B at 1 puts C at 1.
      for (size_t i = 1; i < revs.size();) {
        if (!revs[i]->isNewestRevision()) {
          ++i;
          continue;
        }
        // Holds the revision beyond its removal from the list; its name is still used below.
        const P<CFileRevision> other = revs[i];
        revs.removeAt(i);
        const String& otherName = other->getNameInStorageFolder();
        if (otherName != first) {
          basq::logWarning("HASH COLLISION: Multiple current revisions found in single timeline (nameA: '" + first +
                           "', nameB: '" + otherName + "', oldRevAssocID: '" + assocID + "').");
          // Two different names share this association ID. The second gets a timeline of its own
          // with just this revision, while the old revisions stay with the first, since their
          // names cannot tell whose they are.
          P<CFileTimeline> own = basq::makeP<CFileTimeline>(otherName, assocID);
          own->getRevisions().add(other);
          m_fileTimelines.set(otherName, own);
        } else {
          basq::logWarning(
              "POSSIBLE FILESYSTEM CORRUPTION: found multiple files with the same name in "
              "CFolderTimeline::initFromFolderContents: " +
              otherName);
        }
      }
      // A group with a current revision is done here and does not reach the deleted files.
      continue;
    }
    if (inProgressMeta) {
      // An interrupted run may have renamed the newest revision to its
      // old-revision name before storing the new one.
      const CFileCopyFolderMetaInfo::Item item = inProgressMeta->getItemFromOldRevAssocID(assocID, names);
      // The renamed revision is the item's previous state, so that is the time compared, cut to
      // the minute its name holds: 14:07:33 matches a name with 14:07. An item without a current
      // time does not qualify, and the file goes on to the deleted ones.
      if (item.modifiedTime.isValid() &&
          CFileCopyNameManager::roundModifiedTimeToNameMinute(item.prevModifiedTime) == revs[0]->getNameModifiedTime()) {
        // Without the two name times the revision looks like one stored under a newest name. The
        // item then supplies the exact time and size, which the name lacks.
        revs[0]->setNameModifiedTime(CTime());
        revs[0]->setSupersededTime(CTime());
        revs[0]->setModifiedTime(item.prevModifiedTime);
        revs[0]->setSourceSize(item.prevSourceSize);
        // The stored name is an old-revision name here, so the association ID serves as name and
        // key. applyFolderMeta looks up the same key in the returned set.
        timeline->setName(assocID);
        m_fileTimelines.set(assocID, timeline);
        recovered.add(assocID);
        continue;
      }
    }
    timeline->setName(assocID);
    // The marker takes index 0, so the newest stored revision of a deleted file is at index 1.
    revs.insert(0, CFileRevision::makeDeletionMarker());
    m_deletedFileTimelines.set(assocID, timeline);
  }
  return recovered;
}

// Chooses which meta file describes a file, from its two match grades alone; it changes no
// timeline. applyFolderMeta logs the complaint and applies the choice.
CFolderTimeline::CMetaUse CFolderTimeline::decideMetaUse(bool finishedName, MetaMatch folder, MetaMatch inProgress) {
  CMetaUse use;
  // Taking the in-progress item also marks the file finished; taking the folder's item does not.
  const auto take = [&](CMetaUse::Source source) {
    use.source = source;
    use.finished = source == CMetaUse::inProgress;
  };
  // For a file the run reported as finished, the in-progress meta goes first, even when only its
  // current state could be compared. If it has no item for the file, nothing is chosen and nothing
  // is complained about.
  if (finishedName) {
    if (inProgress == MetaMatchFull || inProgress == MetaMatchCurrentOnly) {
      take(CMetaUse::inProgress);
    } else if (inProgress == MetaMatchMismatch && folder == MetaMatchFull) {
      use.source = CMetaUse::folder;
      use.complaint = CMetaUse::finishedTakesFolder;
    } else if (inProgress == MetaMatchMismatch) {
      use.complaint = CMetaUse::finishedTakesNone;
    }
    return use;
  }
  // A full match also agrees on the previous revision, so it outranks a current-only match from
  // either file; at equal grade the folder's meta wins. Folder current-only with in-progress full
  // thus takes the in-progress item.
  if (folder == MetaMatchFull)
    take(CMetaUse::folder);
  else if (inProgress == MetaMatchFull)
    take(CMetaUse::inProgress);
  else if (folder == MetaMatchCurrentOnly)
    take(CMetaUse::folder);
  else if (inProgress == MetaMatchCurrentOnly)
    take(CMetaUse::inProgress);
  else if (folder == MetaMatchMismatch)
    use.complaint = CMetaUse::folderMismatch;
  return use;
}

// Phase 3: the meta information of existing files.
void CFolderTimeline::applyFolderMeta(const CFileCopyFolderMetaInfo& meta,
                                      const CFileCopyFolderMetaInfo* inProgressMeta,
                                      const CFileCopyNameManager& names, const basq::TSet<String>& finishedNames,
                                      const basq::TSet<String>& recovered) {
  for (auto& [name, timeline] : m_fileTimelines) {
    // A recovered revision holds the previous content, which the in-progress
    // item describes as its previous state: applying its current state would
    // pass the unstored new content off as stored.
    if (recovered.contains(name)) continue;
    // Both grades are taken before anything is applied, because applying changes the revisions. A
    // null in-progress meta grades as MetaMatchNone.
    const MetaMatch folderMatch = checkMetaMatches(*timeline, &meta, names);
    const MetaMatch inProgressMatch = checkMetaMatches(*timeline, inProgressMeta, names);
    CMetaUse use = decideMetaUse(finishedNames.contains(name), folderMatch, inProgressMatch);
    // Old-revision names hold minutes: with two revisions of one minute both
    // meta files can match alike. The run gives the stored newest revision
    // its source's time, so the one whose current time it bears describes it.
    if (use.source == CMetaUse::folder && inProgressMeta && inProgressMatch == folderMatch &&
        storedTimeAgrees(*timeline, *inProgressMeta) && !storedTimeAgrees(*timeline, meta)) {
      // Reached only when both files match with the same grade, so a better folder match is not
      // overruled. Source and finished change together, as they do in decideMetaUse.
      use.source = CMetaUse::inProgress;
      use.finished = true;
    }
    switch (use.complaint) {
      case CMetaUse::finishedTakesFolder:
        basq::logError("File copy backup internal error: File '" + name +
                       "' is marked as finished, but new meta info does not match. Current meta matches reliably, so "
                       "we use that.");
        break;
      case CMetaUse::finishedTakesNone:
        basq::logError("File copy backup internal error: File '" + name +
                       "' is marked as finished, but new meta info does not match. Current meta also does not match "
                       "we do not apply any folder meta info.");
        break;
      case CMetaUse::folderMismatch:
        basq::logError("File copy backup internal error: There is folder meta information for '" + name +
                       "' but it does not match. Not using it.");
        break;
      case CMetaUse::noComplaint: break;
    }
    // With no source chosen, the revisions keep the times and sizes the listing gave them.
    if (use.source == CMetaUse::folder) applyMetaInfo(*timeline, &meta);
    if (use.source == CMetaUse::inProgress) applyMetaInfo(*timeline, inProgressMeta);
    if (use.finished) timeline->setFinished(true);
  }
}

// Tells whether the stored newest file bears the current time this meta gives, within two seconds
// either way. A stored 14:07:32 agrees with 14:07:33.25; a gap of three seconds does not. Whatever
// is unknown counts as no agreement.
bool CFolderTimeline::storedTimeAgrees(const CFileTimeline& timeline, const CFileCopyFolderMetaInfo& meta) {
  // The coarsest file times a storage keeps (FAT) are two seconds apart.
  constexpr int64_t kStoredTimeMicros = 2000000;
  const CFileTimeline::Revisions& revs = timeline.getRevisions();
  // A deletion marker has no stored file behind it, and an old revision's time says nothing about
  // the current state.
  if (revs.empty() || revs[0]->isDeletionMarker() || !revs[0]->isNewestRevision()) return false;
  const CTime stored = revs[0]->getStorageModifiedTime();
  const CTime current = meta.getItem(timeline.getName()).modifiedTime;
  if (!stored.isValid() || !current.isValid()) return false;
  const basq::CTimeSpan difference = stored - current;
  return difference.isValid() && std::llabs(difference.toMicros()) <= kStoredTimeMicros;
}

// Grades how far a meta item fits the timeline: none without an item, mismatch when it contradicts
// the revisions, current-only when there is no previous revision to compare, full when that one
// agrees too.
CFolderTimeline::MetaMatch CFolderTimeline::checkMetaMatches(const CFileTimeline& timeline,
                                                             const CFileCopyFolderMetaInfo* meta,
                                                             const CFileCopyNameManager&) {
  if (!meta) return MetaMatchNone;
  const CFileCopyFolderMetaInfo::Item item = meta->getItem(timeline.getName());
  // An item without either time gives nothing to compare, whatever sizes it holds.
  if (!item.modifiedTime.isValid() && !item.prevModifiedTime.isValid()) return MetaMatchNone;
  const CFileTimeline::Revisions& revs = timeline.getRevisions();
  if (revs.empty()) return MetaMatchMismatch;
  // The item must have a current time exactly when the file exists: a current time against a
  // deletion marker is a mismatch, and so is none against a stored revision.
  if (item.modifiedTime.isValid() != !revs[0]->isDeletionMarker()) return MetaMatchMismatch;
  // Also reached when the item knows a previous time but just one revision is stored, as after old
  // revisions were removed.
  if (!item.prevModifiedTime.isValid() || revs.size() < 2) return MetaMatchCurrentOnly;
  // The old revision's name holds its time to the minute only.
  return CFileCopyNameManager::roundModifiedTimeToNameMinute(item.prevModifiedTime) == revs[1]->getNameModifiedTime()
             ? MetaMatchFull
             : MetaMatchMismatch;
}

// Call this only after checkMetaMatches accepted the item: it writes to the first two revisions by
// position and compares nothing.
void CFolderTimeline::applyMetaInfo(CFileTimeline& timeline, const CFileCopyFolderMetaInfo* meta) {
  if (!meta) return;
  const CFileCopyFolderMetaInfo::Item item = meta->getItem(timeline.getName());
  CFileTimeline::Revisions& revs = timeline.getRevisions();
  if (!revs.empty() && item.modifiedTime.isValid()) {
    revs[0]->setModifiedTime(item.modifiedTime);
    // A negative size means unknown and leaves the size from the listing. Zero is a real size.
    if (item.sourceSize >= 0) revs[0]->setSourceSize(item.sourceSize);
  }
  if (revs.size() >= 2 && item.prevModifiedTime.isValid()) {
    // Replaces a time known to the minute by the exact one.
    revs[1]->setModifiedTime(item.prevModifiedTime);
    if (item.prevSourceSize >= 0) revs[1]->setSourceSize(item.prevSourceSize);
  }
}

P<CFileTimeline> CFolderTimeline::getFileTimeline(const String& name) const {
  return m_fileTimelines.getOr(name, nullptr);
}

// Finds, for each folder name, the superseded folder that stood there at the given time, and maps
// that name to the folder's stored name. Folders superseded at or before that time are passed
// over.
std::map<String, String> CFolderTimeline::keptFoldersAt(const CFolderContents& contents,
                                                        const CFileCopyNameManager& names,
                                                        const basq::CTime& time) const {
  std::map<String, std::pair<basq::CTime, String>> chosen;
  if (!time.isValid()) return {};
  for (const CFolderItem& entry : contents.getItems()) {
    if (entry.getType() != basq::IFileInfoBase::typeFolder) continue;
    String title, extension;
    basq::CTime modified, superseded;
    if (!names.tryParseOldRevisionName(entry.getName(), title, extension, modified, superseded) ||
        !superseded.isValid() || !(time < superseded))
      continue;
    const String name = title + extension;
    // A file of the same name may have stood there before the folder. The latest time such a file
    // was superseded, before the folder itself was, is the earliest the folder can count from.
    basq::CTime since;
    for (const P<CFileTimeline>& file : {getFileTimeline(name), getDeletedFileTimeline(name)}) {
      if (!file) continue;
      for (const P<CFileRevision>& revision : file->getRevisions()) {
        const basq::CTime& t = revision->getSupersededTime();
        if (t.isValid() && t < superseded && (!since.isValid() || since < t)) since = t;
      }
    }
    // With a file superseded at 10 and the folder at 20, time 5 belongs to the file and is
    // skipped, while time 15 finds the folder.
    if (since.isValid() && time < since) continue;
    auto it = chosen.find(name);
    // Of several copies still standing at that time, the one superseded first was in place: of 20
    // and 30, time 15 takes 20.
    if (it == chosen.end() || superseded < it->second.first) chosen[name] = {superseded, entry.getName()};
  }
  std::map<String, String> kept;
  for (const auto& [name, folder] : chosen) kept[name] = folder.second;
  return kept;
}

P<CFileTimeline> CFolderTimeline::getDeletedFileTimeline(const String& oldRevAssocID) const {
  return m_deletedFileTimelines.getOr(oldRevAssocID, nullptr);
}

// Moves a file between the two maps. The other map gets a null rather than losing its entry, so
// code that walks the maps must expect nulls; the getters return them as they do for an unknown
// name.
void CFolderTimeline::setFileTimeline(const P<CFileTimeline>& timeline) {
  if (timeline->isDeleted()) {
    m_fileTimelines.set(timeline->getName(), nullptr);
    m_deletedFileTimelines.set(timeline->getOldRevAssocID(), timeline);
  } else {
    m_fileTimelines.set(timeline->getName(), timeline);
    m_deletedFileTimelines.set(timeline->getOldRevAssocID(), nullptr);
  }
}

void CFolderTimeline::deleteFileTimeline(const String& name, const String& oldRevAssocID) {
  m_fileTimelines.remove(name);
  m_deletedFileTimelines.remove(oldRevAssocID);
}

// The count goes before the entries, so nulls are left out of it first and skipped again while
// writing. Three entries with one null write a 2 and two records; were the loops to differ, a
// reader would lose its place.
void CFolderTimeline::storeMap(const TimelineMap& map, basq::CDataOutStream& out) {
  int32_t count = 0;
  for (const auto& entry : map)
    if (entry.second) ++count;
  out.writeInt32(count);
  for (const auto& [key, timeline] : map) {
    if (!timeline) continue;
    out.writeString(key);
    timeline->store(out);
  }
}

void CFolderTimeline::loadMap(TimelineMap& map, basq::CDataInStream& in) {
  map.clear();
  // The count comes from the stream, so it is checked against the smallest entry, 4 + 13 = 17
  // bytes, before the loop relies on it.
  const int32_t count = readCheckedCount(in, kMinEntryBytes, "folder timeline entries");
  for (int32_t i = 0; i < count; ++i) {
    const String key = in.readString();
    map.set(key, basq::makeP<CFileTimeline>(in));
  }
}

// A version byte, then the existing files, then the deleted ones. load reads them in this order,
// and a change of layout needs a new version number there too.
void CFolderTimeline::store(basq::CDataOutStream& out) const {
  out.writeUInt8(1);
  storeMap(m_fileTimelines, out);
  storeMap(m_deletedFileTimelines, out);
}

void CFolderTimeline::load(basq::CDataInStream& in) {
  const uint8_t version = in.readUInt8();
  if (version != 1)
    throw CStreamFormatError("Invalid folder timeline data version " + basq::toString(unsigned(version)),
                             CStreamFormatError::unsupportedVersion);
  // Read into new maps, so that a failure leaves this timeline as it was.
  TimelineMap files, deleted;
  // Nothing but the order tells the two maps apart in the stream.
  loadMap(files, in);
  loadMap(deleted, in);
  // Both maps were read in full by now, so they are replaced together.
  m_fileTimelines = std::move(files);
  m_deletedFileTimelines = std::move(deleted);
}

}  // namespace strx
