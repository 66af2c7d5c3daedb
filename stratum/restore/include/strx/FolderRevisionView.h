#pragma once
// The entries of one folder of a data-based backup as of a point in time,
// as restore, selected restore and the item loader all see them. Most runs
// store a diff revision of a folder's index (its changed and deleted
// entries only), now and then a full one. The view is the newest complete
// full or deleted revision stored before the time, with every complete diff
// revision of a later run stored before the time applied in run order: a
// later revision's entry replaces the entry of the same name, a deleted
// entry removes it. A revision is complete when its last part is stored.
// A part of a run that had ended by the time counts however late it is
// dated (CRunsEndedBefore): the cut by store time leaves out only the runs
// still writing then, or begun later.
//
// CFolderIndexView merges the revisions' parts, which each hold their
// entries in code-point name order, downloading one part per revision at a
// time; entries come out in that order. A revision whose entries do not
// rise in that order (a part rewritten out of order) is damaged: the merge
// would lose or repeat entries without a word, and so is one with two
// entries of one name.
//
// A restore's view also holds each revision to the items its run stored:
// every entry of the run's own data batches is read by the entry of its
// name, and every entry reads data stored under its own name (or its hard
// link's first name, strx/FolderIndexEntryData.h). An entry renamed,
// dropped or swapped with another in a rewritten part breaks one of them;
// the view throws, once its entries are all given, the damage found.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "basq/Array.h"
#include "basq/Base.h"
#include "basq/String.h"
#include "basq/Time.h"
#include "reliq/PasswordKeyCache.h"
#include "strx/DataBatch.h"
#include "strx/FolderBasedFileDesc.h"
#include "strx/FolderIndexFile.h"
#include "strx/FolderIndexFileID.h"
#include "strx/IOperation.h"
#include "strx/StorageInterfaces.h"

namespace strx {

struct CFolderRevisionParts {
  int64_t runID = -1;
  FolderIndexFileType type = folderIndexFileTypeNone;
  // In part order.
  basq::TArray<CFolderIndexFileID> parts;
  // The data batches the run stored for the folder (their IDs' texts).
  std::vector<basq::String> batches;
  // A run that ended without the revision's last part: parts holds those
  // before the first one missing, and the batches' entries that no part
  // left names are no damage.
  bool lacksLastPart = false;
};

// The text of a folder index part's run's data batch number n.
basq::String folderRevisionBatchID(const basq::String& encryptedFolderPath, int64_t runID, int64_t n);

// The runs that had ended before a time (every run that ended, for an
// invalid time), from the storage's run list. A
// run writes nothing after its end: every part of such a run is part of the
// view as of that time, however late the storage dates it (a part stored
// back after its run is held to what the run stored, as every entry is);
// only the parts of runs still writing then, or begun later, are cut by
// their store time.
class CRunsEndedBefore {
 public:
  explicit CRunsEndedBefore(const basq::CTime& time) : m_time(time) {}
  // False while the run list is on its way (call again); throws the
  // storage's errors.
  bool load(IReadOnlyBackupStorage* storage, int32_t waitMillis);
  bool isLoaded() const { return m_loaded; }
  const std::set<int64_t>& getRunIDs() const { return m_runIDs; }

 private:
  basq::CTime m_time;
  basq::P<IOperation> m_listing;
  bool m_loaded = false;
  std::set<int64_t> m_runIDs;
};

// The index parts of one run of a folder, as a view reads them: of two
// parts of one number (a killed session's and the one that ran on after it,
// which a version before this one left both of) the one stored last, and
// none beyond the first last part that is older than it.
struct CFolderIndexRun {
  FolderIndexFileType type = folderIndexFileTypeNone;  // of its first part
  bool complete = false;                               // its last part is there
  std::map<int32_t, CFolderIndexFileID> parts;         // by number
  std::vector<basq::String> batches;
  // Each part stored under a number another one held already, with that one.
  std::vector<std::pair<CFolderIndexFileID, CFolderIndexFileID>> twice;
};

// The runs of a folder's files by run ID. An invalid time sets no limit;
// otherwise a part stored at or after it counts only for one of the ended
// runs. Parts numbered beyond int32 are passed over.
std::map<int64_t, CFolderIndexRun> folderIndexRunsOf(const basq::TDirtyArray<CFolderBasedFileDesc>& files,
                                                     const basq::CTime& time = basq::CTime::invalid(),
                                                     const std::set<int64_t>& endedRuns = {});

// The revisions that make up a folder's view, base first; empty when the
// folder has no complete full or deleted revision before the time, and when
// it was deleted with no later diff. Files that are no folder index parts
// are passed over. An invalid time sets no limit; a part of one of the
// ended runs counts whatever its store time. A revision of an ended run
// that lacks its last part is given with the parts it has, laid over the
// revisions before it (or as the base where there is none); that, and two
// parts of one number, go to problems, in words that follow a folder's
// name, so the view is never less than the storage holds without a word.
// deletedIn, where given, gets the run whose deleted revision is the
// folder's newest state (nothing is returned then), or -1.
basq::TArray<CFolderRevisionParts> selectFolderRevisions(const basq::TDirtyArray<CFolderBasedFileDesc>& files,
                                                         const basq::CTime& time,
                                                         const std::set<int64_t>& endedRuns = {},
                                                         std::vector<basq::String>* problems = nullptr,
                                                         int64_t* deletedIn = nullptr);

class CFolderIndexView : public basq::CBase {
 public:
  // A restore passes the errors of a part on (advance throws them); the
  // item loader logs them and passes over the rest of that part. Entries out
  // of name order both give, as a restore writes them. Each logs a part that
  // vanished before its download in its own words and goes on.
  enum Use { restoreUse, itemLoaderUse };

  CFolderIndexView(IReadOnlyBackupStorage* storage /* kept */, reliq::CPasswordKeyCache* keyCache /* kept */,
                   const basq::TArray<CFolderRevisionParts>& revisions, int32_t waitMillis, Use use = restoreUse);
  CFolderIndexView(const CFolderIndexView&) = delete;
  CFolderIndexView& operator=(const CFolderIndexView&) = delete;

  // Where a restore's check of its run's own batches gets their entries
  // (it may throw what makes a batch unreadable): the writers' extracter,
  // so that each batch is downloaded and opened once for the check and
  // the files. Unset, the view downloads and opens them itself.
  using BatchEntrySource = std::function<std::vector<CDataBatchDataExtracter::Entry>(const basq::String& batchID)>;
  void setBatchEntrySource(BatchEntrySource source) { m_batchEntries = std::move(source); }
  // Where the view's part downloads come from (a read-ahead that may have
  // started them before); unset, straight from the storage.
  using PartSource = std::function<basq::P<IOperation>(const CFolderIndexFileID& part)>;
  void setPartSource(PartSource source) { m_partSource = std::move(source); }

  // Moves to the next entry of the view. False while a part is still
  // downloading (call again); true once has tells whether there is one.
  // Waits at most the wait time per call.
  bool advance(bool& has);
  // The reader standing on the current entry; null before the first and
  // after the last.
  basq::P<CFolderIndexReader> getCurrReader() const { return m_current; }

 private:
  // An entry that reads an entry of its run's own data batches.
  struct Reader {
    basq::String name, streamID;
    int64_t nodeID = -1;  // a hard link's data may be stored for any name of its node
    bool matched = false;
  };
  struct Stream {
    CFolderRevisionParts revision;
    basq::String ownBatchPrefix;
    // (batch ID, offset) -> the entries that read it.
    std::map<std::pair<basq::String, int64_t>, std::vector<Reader>> ownData;
    std::map<int64_t, std::vector<basq::String>> namesOfNodes;
    std::vector<basq::String> damage;
    size_t nextBatch = 0;
    basq::P<IOperation> batchDownload;
    int32_t nextPart = 0;
    basq::P<IOperation> download;
    CFolderIndexFileID downloading;
    basq::P<CFolderIndexReader> reader;
    bool positioned = false;  // the reader stands on an entry not yet merged
    bool done = false;
    bool named = false;        // lastName holds the revision's entry before
    basq::String lastName;
  };
  // False while waiting for a download.
  bool position(Stream& s, int32_t waitMillis);
  bool positionOrThrow(Stream& s, int32_t waitMillis);
  // What the current entry of s reads, for the checks at the end.
  void noteEntry(Stream& s);
  // False while waiting for a batch; throws the damage found.
  bool checkStoredItems(int32_t waitMillis);
  void checkBatch(Stream& s, const basq::String& id, const std::vector<CDataBatchDataExtracter::Entry>& entries);

  basq::P<IReadOnlyBackupStorage> m_storage;
  basq::P<reliq::CPasswordKeyCache> m_keyCache;
  int32_t m_waitMillis;
  Use m_use;
  std::vector<Stream> m_streams;
  basq::P<CFolderIndexReader> m_current;
  bool m_checked = false;
  BatchEntrySource m_batchEntries;
  PartSource m_partSource;
};

}  // namespace strx
