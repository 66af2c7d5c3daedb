/*
 * Finds out whether the state asked for is still in the storage and, if not, words the refusal.
 * refusalOfTimeNotKept looks up the newest run finished by that time, then has
 * judgeFolderStateKept examine the index files of each folder. A folder counts as removed only if
 * no revision serves the time and a later kept revision explains the gap. An empty text means
 * there is nothing to refuse. The refusal also names the oldest run that can be restored instead.
 */
#include "strx/RestoreTimeKept.h"

#include <algorithm>
#include <cstdio>

#include "basq/Error.h"
#include "strx/BackupParams.h"
#include "strx/CompressEncrypt.h"
#include "strx/FolderRevisionView.h"
#include "strx/RestoreRunChoice.h"
#include "strx/RootFolderLoader.h"
#include "strx/RunList.h"

namespace strx {

namespace {

std::vector<basq::P<CRunListEntry>> finishedRuns(IReadOnlyBackupStorage* storage) {
  basq::P<IOperation> op = storage->listLastRuns(-1, false, basq::CTime());
  op->waitFinished(-1);
  basq::P<CRunList> list = basq::castTo<CRunList>(op->getResult());
  if (!list) throw basq::CCastError("none", "strx::CRunList");
  // The helpers below rely on this order: they read the list as oldest first, with the newest run
  // at the back.
  list->sortEntries();
  std::vector<basq::P<CRunListEntry>> finished;
  for (const basq::P<CRunListEntry>& e : list->getEntries())
    if (e->getEndTime().isValid()) finished.push_back(e);
  return finished;
}

std::set<int64_t> runsEndedBefore(IReadOnlyBackupStorage* storage, const basq::CTime& time) {
  CRunsEndedBefore runs(time);
  constexpr int32_t kNoLimit = -1;
  runs.load(storage, kNoLimit);
  return runs.getRunIDs();
}

// "run N of YYYY-MM-DD HH:MM" (its end, local time).
std::string runText(const CRunListEntry& run) {
  const basq::CTimeFields f = basq::CTimeFields::fromTimeLocal(run.getEndTime());
  char text[64];
  std::snprintf(text, sizeof text, "run %lld of %04d-%02d-%02d %02d:%02d", static_cast<long long>(run.getRunID()),
                f.year, f.month, f.day, f.hour, f.minute);
  return text;
}

// The newest finished run every folder's keep revision is at or before:
// runs from it on are kept whole, by the retention alone. -1 when the
// retention is not known or keeps every run so far.
int64_t keptWholeFrom(const std::vector<basq::P<CRunListEntry>>& finished, const basq::CTimeSpan& retention) {
  if (!retention.isValid() || finished.empty()) return -1;
  // A revision stored before the newest run's end less the retention may
  // be a keep revision; it is of a run that began by then.
  const basq::CTime cutOff = finished.back()->getEndTime() - retention;
  // If the newest run ended on day 100 and the retention is 30 days, the cut-off is day 70. Of
  // runs begun on days 60, 68 and 75, the loop ends with the one of day 68, as each match replaces
  // the one before.
  int64_t from = -1;
  for (const basq::P<CRunListEntry>& run : finished)
    if (run->getBeginTime().isValid() && !(cutOff < run->getBeginTime())) from = run->getRunID();
  return from;
}

// The oldest finished run from the run ID on (the newest where none is).
const CRunListEntry& oldestFrom(const std::vector<basq::P<CRunListEntry>>& finished, int64_t runID) {
  for (const basq::P<CRunListEntry>& run : finished)
    if (run->getRunID() >= runID) return *run;
  // The list must not be empty. The reference points into an entry that the list holds, so it is
  // good only as long as the list is.
  return *finished.back();
}

std::string retentionText(const basq::CTimeSpan& retention) {
  if (!retention.isValid()) return std::string();
  const int64_t seconds = retention.toMicros() / 1000000;
  if (seconds <= 0) return " (the plan keeps no older data)";
  // Whole days are told as days and anything else in seconds: 2592000 gives "30 days", 86400 "1
  // day" and 90000 "90000 seconds".
  const bool days = seconds % 86400 == 0;
  const int64_t count = days ? seconds / 86400 : seconds;
  return " (the plan keeps older data for " + std::to_string(count) + (days ? " day" : " second") +
         (count == 1 ? "" : "s") + ")";
}

}  // namespace

CFolderStateKept judgeFolderStateKept(IReadOnlyBackupStorage* storage, const basq::String& encryptedFolder,
                                      const basq::CTime& time, const std::set<int64_t>& endedByTime,
                                      const std::set<int64_t>& ended, const basq::CTimeSpan& retention) {
  basq::TDirtyArray<CFolderBasedFileDesc> files;
  basq::P<IFolderBasedFileEnum> listing = storage->createFolderBasedFileEnum(encryptedFolder);
  while (listing->next()) {
    const CFolderBasedFileID& id = listing->getCurrFileID();
    // The enumeration is by prefix: other folders may share it.
    if (id.getEncryptedFolderPath() == encryptedFolder) files.add(CFolderBasedFileDesc(id, listing->getCurrFileStoreTime()));
  }
  std::vector<basq::String> problems;
  int64_t deletedIn = -1;
  // A usable revision, a problem with the files or a recorded deletion each answer the question in
  // another way than removal by the maintenance, so none of them is reported as such.
  if (!selectFolderRevisions(files, time, endedByTime, &problems, &deletedIn).isEmpty() || !problems.empty() ||
      deletedIn >= 0)
    return CFolderStateKept();
  // The maintenance keeps a complete full (or deleted) revision of an
  // ended run and what came after it: the oldest such is where it kept.
  int64_t oldest = -1;
  // Stopping at the first match gives the oldest only because the runs come in ascending order of
  // their IDs.
  for (const auto& [runID, run] : folderIndexRunsOf(files))
    if (run.complete && ended.count(runID) &&
        (run.type == folderIndexFileTypeFull || run.type == folderIndexFileTypeDeleted)) {
      oldest = runID;
      break;
    }
  // Without such a revision nothing shows that the maintenance removed anything.
  if (oldest < 0) return CFolderStateKept();
  if (retention.isValid()) {
    // If the oldest kept revision was itself stored within the retention, its age does not explain
    // why earlier ones are gone. With 30 days, one completed 10 days ago gives "not removed", one
    // of 40 days ago goes on to "removed". The store time of its last index part is what counts.
    const basq::CTime cutOff = basq::CTime::now() - retention;
    for (size_t i = 0; i < files.getCount(); ++i) {
      const CFolderBasedFileID& id = files[i].getID();
      if (id.getType() == CFolderBasedFileID::typeFolderIndexPart && id.getRunID() == oldest &&
          id.isLastFolderIndexPart() && !(files[i].getStoreTime() < cutOff))
        return CFolderStateKept();
    }
  }
  return CFolderStateKept{true, oldest};
}

std::vector<CBackupPath> rootFoldersAsOf(IReadOnlyBackupStorage* storage, reliq::CPasswordKeyCache* keys,
                                         const basq::CTime& asOf) {
  CRootFolderLoader loader(storage, keys, asOf);
  while (!loader.isFinished()) loader.work();
  std::vector<CBackupPath> roots;
  // A root that no ended run named by asOf is left out.
  for (const CBackupPath& root : loader.getRootFolders())
    if (loader.getLastEndedRunOf(root) >= 0) roots.push_back(root);
  return roots;
}

std::string refusalOfTimeNotKept(IReadOnlyBackupStorage* storage, reliq::CPasswordKeyCache* keys,
                                 const basq::CTime& asOf, const basq::CTimeSpan& retention,
                                 const std::vector<CBackupPath>& folders) {
  const std::vector<basq::P<CRunListEntry>> finished = finishedRuns(storage);
  // Without a valid time or a finished run there is nothing to compare, and oldestFrom could not
  // be called on the empty list.
  if (!asOf.isValid() || finished.empty()) return std::string();
  const int64_t wholeFrom = keptWholeFrom(finished, retention);
  const CRestoreRunChoice asked = findNewestFinishedRun(storage, asOf);
  if (asked.runID < 0)
    return "no run of the storage had finished by the time asked for; the oldest kept run is " +
           runText(oldestFrom(finished, wholeFrom));
  const std::set<int64_t> endedByTime = runsEndedBefore(storage, asOf), ended = runsEndedBefore(storage, basq::CTime());
  std::vector<basq::String> removed;
  // Starts at the run from which everything is kept and rises to the latest of the removed
  // folders' oldest revisions. With 12 to start and folders kept from 9 and 15, it ends at 15, the
  // first run that serves them all.
  int64_t keptFrom = wholeFrom;
  for (const CBackupPath& folder : folders) {
    const basq::String encrypted = encryptPath(CBackupParams().getIDCipher().get(), keys, folder);
    const CFolderStateKept kept = judgeFolderStateKept(storage, encrypted, asOf, endedByTime, ended, retention);
    if (!kept.removed) continue;
    removed.push_back(folder.getPath());
    keptFrom = std::max(keptFrom, kept.oldestRunID);
  }
  if (removed.empty()) return std::string();
  const CRunListEntry& run = oldestFrom(finished, asked.runID);
  // The list is not empty here, so this cannot wrap below zero. One removed folder gives 0 and no
  // addition, three give "and 2 other folders".
  const size_t more = removed.size() - 1;
  const std::string others =
      more == 0 ? std::string() : " and " + std::to_string(more) + (more == 1 ? " other folder" : " other folders");
  return "the data of " + runText(run) + " (the newest by the time asked for) is no longer kept: the maintenance " +
         "after later runs removed its state of '" + removed.front().toUTF8() + "'" + others +
         retentionText(retention) + "; the oldest kept run is " + runText(oldestFrom(finished, keptFrom));
}

}  // namespace strx
