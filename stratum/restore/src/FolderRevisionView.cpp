/*
 * Works out which stored index parts make up a folder as of a time, and reads them back as one
 * merged list of entries. selectFolderRevisions groups the file listing by run, picks a base index
 * and adds the later revisions; the view opens one stream per revision and advance() merges them
 * by name, a later revision hiding an older one's entry. The reading calls return false while a
 * download is pending and keep their progress for the next call. For restoreUse, noteEntry gathers
 * what the entries point to, and checkStoredItems compares it with the stored batches after the
 * last entry.
 */
#include "strx/FolderRevisionView.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <map>
#include <set>

#include "basq/Log.h"
#include "basq/Stream.h"
#include "strx/DataBatch.h"
#include "strx/EngineErrors.h"
#include "strx/FolderIndexEntryData.h"
#include "strx/NameOrder.h"
#include "strx/RunList.h"

namespace strx {

// Polls one listing over as many calls as it needs: false means not finished yet, and the next
// call waits on the same listing. Once loaded, it returns true without asking the storage again.
bool CRunsEndedBefore::load(IReadOnlyBackupStorage* storage, int32_t waitMillis) {
  if (isLoaded()) return true;
  if (!m_listing) m_listing = storage->listLastRuns(-1, false, basq::CTime());
  if (!m_listing->waitFinished(waitMillis)) return false;
  basq::P<basq::IBase> result = m_listing->getResult();
  m_listing = nullptr;
  basq::P<CRunList> list = basq::castTo<CRunList>(result);
  if (!list) throw basq::CCastError("none", "strx::CRunList");
  // A run without a valid end time is still writing or was killed, and is left out. With no valid
  // m_time every ended run counts; otherwise it must have ended strictly before that time.
  for (const basq::P<CRunListEntry>& e : list->getEntries())
    if (e->getEndTime().isValid() && (!m_time.isValid() || e->getEndTime() < m_time)) m_runIDs.insert(e->getRunID());
  m_loaded = true;
  return true;
}

// Sorts the listing into runs, keyed by run ID, and settles which file stands for each part
// number. The result is ordered by run ID, which selectFolderRevisions relies on to go from older
// to newer.
std::map<int64_t, CFolderIndexRun> folderIndexRunsOf(const basq::TDirtyArray<CFolderBasedFileDesc>& files,
                                                     const basq::CTime& time, const std::set<int64_t>& endedRuns) {
  std::map<int64_t, CFolderIndexRun> runs;
  std::map<std::pair<int64_t, int32_t>, basq::CTime> stored;  // of the part read, by run and number
  for (size_t i = 0; i < files.getCount(); ++i) {
    const CFolderBasedFileDesc& desc = files[i];
    const CFolderBasedFileID& id = desc.getID();
    if (id.getType() == CFolderBasedFileID::typeDataBatch) {
      // Batches are taken whatever their store time, so a run may appear here with batches and no
      // parts at all; callers must allow for empty parts.
      runs[id.getRunID()].batches.push_back(
          folderRevisionBatchID(id.getEncryptedFolderPath(), id.getRunID(), id.getPartNum()));
      continue;
    }
    if (id.getType() != CFolderBasedFileID::typeFolderIndexPart) continue;
    // A part stored at or after the time is still taken if its run is known to have ended before
    // it; an invalid time lets every part through.
    if (time.isValid() && !(desc.getStoreTime() < time) && !endedRuns.count(id.getRunID())) continue;
    // Checked before the cast to int32_t below, which would otherwise turn a large number into
    // another part's number.
    if (id.getPartNum() < 0 || id.getPartNum() > std::numeric_limits<int32_t>::max()) continue;
    const int32_t number = static_cast<int32_t>(id.getPartNum());
    CFolderIndexRun& run = runs[id.getRunID()];
    const CFolderIndexFileID part(id.getEncryptedFolderPath(), id.getRunID(), number, id.getFolderIndexType(),
                                  id.isLastFolderIndexPart(), id.getFolderIndexLastPartTotalFolderDataSize());
    auto [at, added] = run.parts.emplace(number, part);
    basq::CTime& when = stored[{id.getRunID(), number}];
    if (!added) run.twice.emplace_back(at->second, part);
    // Of two parts with one number the one stored later is kept, and on equal times the one listed
    // later. The pair is remembered in twice either way, so that it can be reported.
    if (added || !(desc.getStoreTime() < when)) {
      at->second = part;
      when = desc.getStoreTime();
    }
  }
  for (auto& [runID, run] : runs) {
    auto last = std::find_if(run.parts.begin(), run.parts.end(), [](const auto& p) { return p.second.getLastPart(); });
    // Parts numbered after the first last part go if they were stored before it. With part 1
    // marked last and stored at 10:05, a part 2 from 10:00 is erased, while a part 2 from 10:10
    // stays.
    if (last != run.parts.end())
      for (auto it = std::next(last); it != run.parts.end();)
        it = stored[{runID, it->first}] < stored[{runID, last->first}] ? run.parts.erase(it) : std::next(it);
    run.complete = last != run.parts.end();
    if (!run.parts.empty()) run.type = run.parts.begin()->second.getType();
  }
  return runs;
}

// Returns the revisions to lay over each other, oldest first. What can be restored only in part is
// told through problems, while a gap in a complete run throws. Both problems and deletedIn may be
// null.
basq::TArray<CFolderRevisionParts> selectFolderRevisions(const basq::TDirtyArray<CFolderBasedFileDesc>& files,
                                                         const basq::CTime& time,
                                                         const std::set<int64_t>& endedRuns,
                                                         std::vector<basq::String>* problems,
                                                         int64_t* deletedIn) {
  using Run = CFolderIndexRun;
  if (deletedIn) *deletedIn = -1;
  auto problem = [&](const basq::String& text) {
    if (problems) problems->push_back(text);
  };
  const std::map<int64_t, Run> runs = folderIndexRunsOf(files, time, endedRuns);
  // A run that ended stored its last part of every folder it began: one
  // without it lost that part, and the entries of its other parts are
  // still the newest the storage holds. A run still writing (or killed)
  // is passed over as not there.
  auto lacksLastPart = [&](int64_t runID, const Run& run) {
    return !run.complete && !run.parts.empty() && endedRuns.count(runID) &&
           (run.type == folderIndexFileTypeFull || run.type == folderIndexFileTypeDiff);
  };
  basq::TArray<CFolderRevisionParts> result;
  int64_t base = -1;
  for (const auto& [runID, run] : runs)
    if (run.complete && (run.type == folderIndexFileTypeFull || run.type == folderIndexFileTypeDeleted)) base = runID;
  // With no complete base, the oldest full index that only lacks its last part serves instead, and
  // later ones are laid over it. This is why the loop stops at its first hit.
  if (base < 0)
    for (const auto& [runID, run] : runs)
      if (lacksLastPart(runID, run) && run.type == folderIndexFileTypeFull) {
        base = runID;
        break;
      }
  // Diffs alone cannot make up a folder, so the result is empty; each ended run that lost its last
  // part is named, and the runs passed over as unfinished are not.
  if (base < 0) {
    for (const auto& [runID, run] : runs)
      if (lacksLastPart(runID, run))
        problem("its folder index (run " + basq::toString(runID) + ", which ended) lacks its last part, and no " +
                "full index of the folder comes before it; the folder is not restored");
    return result;
  }
  for (auto it = runs.find(base); it != runs.end(); ++it) {
    const Run& run = it->second;
    const bool partial = lacksLastPart(it->first, run);
    if (!run.complete && !partial) continue;
    // The base's later full revisions cannot exist; a deleted base holds no entries.
    if (it->first != base && run.type != folderIndexFileTypeDiff && !partial) continue;
    if (run.type == folderIndexFileTypeDeleted) continue;
    CFolderRevisionParts revision;
    // The type is changed to diff for a partial full index above the base, because it no longer
    // replaces everything before it: names it lacks must still come from the older revisions.
    revision.runID = it->first;
    // Laid over the older view: the entries it lost come back as they were before it.
    revision.type = partial && it->first != base ? folderIndexFileTypeDiff : run.type;
    revision.batches = run.batches;
    revision.lacksLastPart = partial;
    // A revision with a gap would restore as a silent part of the folder.
    int32_t expected = 0;
    for (const auto& [number, part] : run.parts) {
      // A partial run is cut at its first gap: of parts 0, 1 and 3 the first two are used, and
      // expected stays at 2, which the message below gives both as the count restored and as the
      // first part missing. Without part 0 the revision is added with no parts.
      if (number != expected && partial) break;
      if (number != expected)
        throw basq::CError("The folder's index of run " + basq::toString(it->first) + " lacks its part " +
                               basq::toString(static_cast<int64_t>(expected)) +
                               " in the storage (removed while it was read, or lost); the folder cannot be "
                               "restored as of that time.",
                           basq::String(), -1);
      ++expected;
      revision.parts.add(part);
    }
    for (const auto& [first, other] : run.twice) {
      const auto read = run.parts.find(first.getPartNum());
      // The part looked up may have been erased as older than the last part, and then neither of
      // the two is read.
      problem("its folder index (run " + basq::toString(it->first) + ") holds two parts numbered " +
              basq::toString(static_cast<int64_t>(first.getPartNum())) + " ('" + first.toString() + "' and '" +
              other.toString() + "'); " +
              (read == run.parts.end() ? basq::String("neither is read (a later last part comes before them)")
                                       : "only the one stored last ('" + read->second.toString() + "') is read"));
    }
    if (partial)
      problem("its folder index (run " + basq::toString(it->first) + ", which ended) lacks its last part (part " +
              basq::toString(static_cast<int64_t>(expected)) + " or later): its first " +
              basq::toString(static_cast<int64_t>(expected)) + " part(s) are restored" +
              (it->first != base ? " over the run before it, whose entries stand for the lost ones" : "") +
              "; the folder is not restored whole");
    result.add(revision);
  }
  // Set only when the deletion is the final word: a later revision would have made the result
  // non-empty. The base is known to be in runs here, since a negative one returned earlier.
  if (deletedIn && result.isEmpty() && runs.at(base).type == folderIndexFileTypeDeleted) *deletedIn = base;
  return result;
}

// The view's ownBatchPrefix is built in the same form up to the final number; the two must change
// together, or noteEntry no longer recognises a run's own batches.
basq::String folderRevisionBatchID(const basq::String& encryptedFolderPath, int64_t runID, int64_t n) {
  return encryptedFolderPath + "-" + basq::toHexString(runID) + "-B-" + basq::toHexString(n);
}

CFolderIndexView::CFolderIndexView(IReadOnlyBackupStorage* storage, reliq::CPasswordKeyCache* keyCache,
                                   const basq::TArray<CFolderRevisionParts>& revisions, int32_t waitMillis, Use use)
    : m_storage(storage), m_keyCache(keyCache), m_waitMillis(waitMillis), m_use(use) {
  // The streams keep the order of the revisions, and advance() depends on it: the caller must pass
  // the oldest first. A revision without parts has no path to build a prefix from, and noteEntry
  // takes the empty prefix as no own batches.
  for (const CFolderRevisionParts& r : revisions) {
    Stream s;
    s.revision = r;
    if (r.parts.getCount() > 0)
      s.ownBatchPrefix = r.parts[0].getEncryptedFolderPath() + "-" + basq::toHexString(r.runID) + "-B-";
    m_streams.push_back(s);
  }
}

// Remembers, for each piece of data an entry reads from its own run's batches, who reads it. The
// check must wait until all entries are read, because a hard link's data may be stored under a
// name that comes later.
void CFolderIndexView::noteEntry(Stream& s) {
  const CFolderIndexReader& entry = *s.reader;
  if (m_use != restoreUse || entry.getCurrType() == folderIndexEntryDeleted) return;
  // A run's own batches hold only what it read there: each entry of them
  // is read under its name, or under another name of its node by a hard
  // link; data kept from earlier runs is checked as it is read.
  std::vector<basq::String> owners = namesThatMayOwnEntryData(entry);
  const bool link = entry.getCurrType() == folderIndexEntryWithKnownHardLink && entry.getCurrNodeID() != -1;
  // Names are gathered for every entry with a node, not only for known hard links, since any of
  // them may be the name the data was stored under.
  if (entry.getCurrNodeID() != -1) s.namesOfNodes[entry.getCurrNodeID()].push_back(entry.getCurrName());
  for (int32_t i = 0; i < entry.getCurrDataCount(); ++i) {
    const CFolderIndexData& data = entry.getCurrData(i);
    // A data item can be judged at once from its own ID and the possible owners, with no download;
    // the damage is kept and thrown at the end.
    if (data.getContainerType() == DataItemContainer) {
      if (!dataItemStoredForOneOf(CDataItemID(data.getContainerID()), data.getID(), owners))
        s.damage.push_back("holds an entry '" + entry.getCurrName() +
                           "' that points to a data item stored for another name (renamed or swapped with another)");
      continue;
    }
    if (data.getContainerType() != DataBatchContainer || s.ownBatchPrefix.isEmpty() ||
        !data.getContainerID().startsWith(s.ownBatchPrefix))
      continue;
    // Several entries may read the same offset, so each key holds a list. The node ID is kept for
    // hard links only; -1 makes checkBatch insist on the entry's own name.
    s.ownData[{data.getContainerID(), data.getBatchOffset()}].push_back(
        Reader{entry.getCurrName(), data.getID(), link ? entry.getCurrNodeID() : -1, false});
  }
}

namespace {

std::vector<CDataBatchDataExtracter::Entry> entriesOf(basq::TBuffer<unsigned char>& bytes,
                                                      reliq::CPasswordKeyCache* keyCache) {
  basq::CBufferStream stream(&bytes);
  basq::CDataInStream in(&stream);
  CDataBatchReader batch;
  batch.load(in, keyCache);
  std::vector<CDataBatchDataExtracter::Entry> entries;
  for (;;) {
    // Taken before next() moves on, so that it is where the coming entry starts, the value looked
    // up against the batch offsets in the index.
    const int64_t offset = batch.getDataPosition();
    if (!batch.next()) break;
    entries.push_back({offset, batch.getCurrFilename(), batch.getCurrStreamID()});
  }
  return entries;
}

}  // namespace

// Compares what a batch stores with what the index reads from it, both ways round. If the batch
// holds 'b' at offset 500 and the index entry reading 500 is called 'c', that is damage, unless
// 'c' is a hard link and 'b' is another name of its node.
void CFolderIndexView::checkBatch(Stream& s, const basq::String& id,
                                  const std::vector<CDataBatchDataExtracter::Entry>& entries) {
  for (const CDataBatchDataExtracter::Entry& entry : entries) {
    const int64_t offset = entry.offset;
    const basq::String& name = entry.fileName;
    auto it = s.ownData.find({id, offset});
    if (it == s.ownData.end()) {
      // Read by an entry of the lost part, which is named already.
      if (s.revision.lacksLastPart) continue;
      s.damage.push_back("names no entry for '" + name + "', which that run stored in the folder (an entry was " +
                         "dropped or renamed)");
      continue;
    }
    for (Reader& r : it->second) {
      // Set even when the name turns out wrong: the data does exist, and the entry must not be
      // reported a second time as pointing to data that was not stored.
      r.matched = true;
      if (name != r.name && (r.nodeID == -1 || !isOneOf(name, s.namesOfNodes[r.nodeID])))
        s.damage.push_back("holds an entry '" + r.name + "' that points to the data that run stored for '" + name +
                           "' (renamed or swapped with another)");
      else if (r.streamID != entry.streamID)
        s.damage.push_back("holds an entry '" + r.name + "' that points to the data of another stream");
    }
  }
}

// Goes through the batches one at a time, and nextBatch and batchDownload carry the position
// between calls, so after false the next call waits on the same download. It throws the gathered
// damage once all streams are checked.
bool CFolderIndexView::checkStoredItems(int32_t waitMillis) {
  for (Stream& s : m_streams) {
    while (s.nextBatch < s.revision.batches.size()) {
      const basq::String& id = s.revision.batches[s.nextBatch];
      // Keys sort by batch ID and then offset, so the smallest possible offset lands on the
      // batch's first reader, if it has one.
      auto first = s.ownData.lower_bound({id, std::numeric_limits<int64_t>::min()});
      // A batch no entry reads at all is one a killed run left before it
      // went back to an earlier point; the collector removes it.
      if (first == s.ownData.end() || first->first.first != id) {
        ++s.nextBatch;
        continue;
      }
      basq::P<basq::IBase> result;
      try {
        // m_batchEntries, when set, supplies the entry list in place of a download, so this path
        // never returns false.
        if (m_batchEntries) {
          checkBatch(s, id, m_batchEntries(id));
        } else {
          if (!s.batchDownload) s.batchDownload = m_storage->downloadDataBatch(id);
          if (!s.batchDownload->waitFinished(waitMillis)) return false;
          result = s.batchDownload->getResult();
          auto* bytes = dynamic_cast<basq::TBuffer<unsigned char>*>(result.get());
          if (!bytes) throw basq::CError("The data batch '" + id + "' is gone.", basq::String(), -1);
          checkBatch(s, id, entriesOf(*bytes, m_keyCache.get()));
        }
      } catch (const basq::CError& e) {
        // A lost storage or an abort ends the view.
        if (dynamic_cast<const CInterruptingError*>(&e)) throw;
        // A batch that cannot be had or opened fails the entries that read
        // it, each with the reason: not one more damage here.
        for (auto it = first; it != s.ownData.end() && it->first.first == id; ++it)
          for (Reader& r : it->second) r.matched = true;
      }
      s.batchDownload = nullptr;
      ++s.nextBatch;
    }
    // Entries that read a batch the storage does not list fail as they read it.
    const std::set<basq::String> listed(s.revision.batches.begin(), s.revision.batches.end());
    for (const auto& [where, readers] : s.ownData)
      for (const Reader& r : readers)
        if (!r.matched && listed.count(where.first))
          s.damage.push_back("holds an entry '" + r.name + "' that points to data that run did not store");
    // Needed for calls that resume at a later stream: this loop starts from the first stream
    // again, and readers left here would be reported twice.
    s.ownData.clear();
  }
  // Set before the throw below, so that a further advance() ends the list instead of checking
  // again.
  m_checked = true;
  for (const Stream& s : m_streams) {
    if (s.damage.empty()) continue;
    const basq::String run = basq::toString(s.revision.runID);
    basq::String damage = s.damage.front();
    // Only the first damage is spelled out: with three, the text names one and adds 2 more. The
    // throw also ends the loop, so the first damaged revision is the one reported.
    if (s.damage.size() > 1)
      damage += " and " + basq::toString(static_cast<int64_t>(s.damage.size() - 1)) + " more such damage";
    throw basq::CFileCorruptedError("The storage is damaged: its folder index (run " + run + ") " + damage +
                                        "; the folder is not restored whole.",
                                    basq::CProps{{"damage", damage}, {"run", run}});
  }
  return true;
}

namespace {

// An error of reading a part names the part, for whoever tells of it.
bool nextNaming(CFolderIndexReader& reader, const CFolderIndexFileID& part) {
  try {
    return reader.next();
  } catch (basq::CError& e) {
    // The caught object itself is changed and thrown on by a bare throw, so the caller still sees
    // the error's real type.
    e.setProp("part", part.toString());
    throw;
  }
}

}  // namespace

// Brings a stream to its next entry, opening further parts as needed. True means it is positioned
// or done, false that its download is still running; the stream keeps the download, and the next
// call goes on from there.
bool CFolderIndexView::positionOrThrow(Stream& s, int32_t waitMillis) {
  for (;;) {
    if (s.reader) {
      if (nextNaming(*s.reader, s.downloading)) {
        const basq::String& name = s.reader->getCurrName();
        // lastName outlives the reader, so the order is also checked from one part to the next; an
        // equal name counts as damage too. The merge in advance() relies on ascending names.
        if (s.named && compareNamesInCodePointOrder(name, s.lastName) <= 0) {
          // Each entry stands on its own: the restore goes on with them and
          // names the damage at the end, and the loader lists what it writes.
          if (m_use == itemLoaderUse)
            basq::logWarning("The folder index part '" + s.downloading.toString() + "' is damaged: its entry '" + name +
                             "' does not sort after '" + s.lastName + "' (the part was rewritten).");
          else
            s.damage.push_back("holds an entry '" + name + "' that does not sort after '" + s.lastName +
                               "' (its part '" + s.downloading.toString() + "' was rewritten)");
        }
        s.lastName = name;
        s.named = true;
        s.positioned = true;
        noteEntry(s);
        return true;
      }
      s.reader = nullptr;
    }
    if (!s.download) {
      if (s.nextPart >= static_cast<int32_t>(s.revision.parts.getCount())) {
        s.done = true;
        return true;
      }
      // nextPart moves on before the download can fail, so a broken part is never tried again;
      // without that, the retry loop in position() might not end.
      s.downloading = s.revision.parts[static_cast<size_t>(s.nextPart++)];
      s.download = m_partSource ? m_partSource(s.downloading) : m_storage->downloadFolderIndexPart(s.downloading);
    }
    if (!s.download->waitFinished(waitMillis)) return false;
    basq::P<basq::IBase> result = s.download->getResult();
    s.download = nullptr;
    // No result means that the file is gone. The item loader goes on with the next part, while a
    // restore stops here.
    if (!result) {
      if (m_use == itemLoaderUse)
        basq::logWarning("CBackupItemLoader: download of '" + s.downloading.toString() +
                         "' failed because the file does not exist anymore.");
      else
        // Its entries would be missing without a word.
        throw basq::CError("Folder index part '" + s.downloading.toString() +
                               "' has been deleted during restore (a backup run removed it); the rest of the "
                               "folder is not restored as of that time.",
                           basq::String(), -1);
      continue;
    }
    auto* bytes = dynamic_cast<basq::TBuffer<unsigned char>*>(result.get());
    if (!bytes) throw basq::CCastError("IBase", "TBuffer<unsigned char>");
    basq::P<basq::TBuffer<unsigned char>> keep(bytes);
    basq::CBufferStream stream(keep.get());
    basq::CDataInStream in(&stream);
    basq::P<CFolderIndexReader> reader = new CFolderIndexReader();
    try {
      reader->load(in, m_keyCache.get());
    } catch (basq::CError& e) {
      e.setProp("part", s.downloading.toString());
      throw;
    }
    // Stored only after load() succeeded, so a stream never holds a reader that is not ready for
    // next().
    s.reader = reader;
  }
}

// For a restore the first error ends the reading. Otherwise it costs only the rest of the part it
// struck: entries already delivered stand, and the loop goes on with the next part.
bool CFolderIndexView::position(Stream& s, int32_t waitMillis) {
  if (m_use == restoreUse) return positionOrThrow(s, waitMillis);
  for (;;) {
    try {
      return positionOrThrow(s, waitMillis);
    } catch (const basq::CError& e) {
      basq::logError(e, "Error loading backup items from folder index part " + s.downloading.toString() +
                            ". Ignoring this folder index part.",
                     basq::String());
      s.download = nullptr;
      s.reader = nullptr;
      // The next part's first name is not measured against the last one of the part given up.
      s.named = false;
    }
  }
}

// Gives the next entry of the merged list. False means not ready, so call again; true with has
// false means the end. A full index with a, b, c under a diff with b deleted, c and d gives a,
// then c and d from the diff.
bool CFolderIndexView::advance(bool& has) {
  m_current = nullptr;
  bool waited = false;
  for (;;) {
    // Start every download that is due before waiting, once, for one of them.
    Stream* blocked = nullptr;
    for (Stream& s : m_streams)
      if (!s.done && !s.positioned && !position(s, 0) && !blocked) blocked = &s;
    if (blocked) {
      // One call waits for the streams once at most, and for the first blocked one only; the zero
      // wait above has already started the others' downloads.
      if (waited || !position(*blocked, m_waitMillis)) return false;
      waited = true;
      continue;
    }
    Stream* best = nullptr;
    for (Stream& s : m_streams) {
      if (!s.positioned) continue;
      // On equal names the later revision wins.
      if (!best || compareNamesInCodePointOrder(s.reader->getCurrName(), best->reader->getCurrName()) <= 0) best = &s;
    }
    if (!best) {
      // Runs when no stream has an entry left, so that every readable entry is delivered before
      // damage is thrown. If this call has waited already, the check only polls.
      if (m_use == restoreUse && !m_checked && !checkStoredItems(waited ? 0 : m_waitMillis)) return false;
      has = false;
      return true;
    }
    basq::String name = best->reader->getCurrName();
    for (Stream& s : m_streams)
      if (s.positioned && s.reader->getCurrName() == name) s.positioned = false;
    // A deletion has now hidden the older entries of that name and is itself not given out.
    if (best->reader->getCurrType() == folderIndexEntryDeleted) continue;
    // Shares the stream's reader and is no copy: the next advance() moves it on, so the caller
    // must be finished with the entry by then.
    m_current = best->reader;
    has = true;
    return true;
  }
}

}  // namespace strx
