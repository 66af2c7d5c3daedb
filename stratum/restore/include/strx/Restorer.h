#pragma once
// IRestorer: what a restore thread drives, one bounded step per work call,
// reading progress and state between steps. CRestorer restores the items
// of a data-based backup into a destination folder: the controller
// (strx/RestoreController.h) picks folders and entries; for each folder the
// restorer creates the destination folder, hands each entry to a folder
// item restorer, links hard links to the copy this run restored first, and
// then puts back the folder's data modified time that writing its items
// changed. The stored mode and times of the folders restored as items are
// applied once all data is written, children before parents. Every failure is logged, counted and reported to the handler,
// and the restore goes on where it can.
//
// With more than one writer, files are written side by side on writer
// threads, each from its own copy of its entry, while the driving thread
// walks the controller as before and makes folders, links and hard links
// itself. What each file's writing changes in the restorer (its bytes, the
// copy a later hard link goes to, its error) is taken in entry order on the
// driving thread, and every report waits for the entries before it, so the
// log and the handler hear the same as with one writer. Putting back a
// folder's time waits for the folder's files in that order too, and a hard
// link waits for its first copy; the next folder does not wait.
//
// A destination held open (basq::CAnchoredFileSystem) has each folder held
// while its entries are made (basq::CHeldFolder): reached once from the
// destination without following a link, and each file made, renamed over
// its name and given its meta data relative to that handle. A file counts
// as restored only if its folder is found still in its place after the file
// got its name (asked once per hand-out of a folder's files to a writer,
// after their renames): a folder moved away or replaced meanwhile is named
// for each such file, the file is taken out of it again, and nothing more
// is written into that folder.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "basq/AnchoredFileSystem.h"
#include "basq/Base.h"
#include "basq/Error.h"
#include "basq/FileSystem.h"
#include "basq/String.h"
#include "basq/Time.h"
#include "basq/URI.h"
#include "reliq/PasswordKeyCache.h"
#include "strx/BatchReadAhead.h"
#include "strx/DataBatch.h"
#include "strx/DataItemStream.h"
#include "strx/FolderItemRestorer.h"
#include "strx/PieceWorkers.h"
#include "strx/RestoreController.h"
#include "strx/RestoreLog.h"
#include "strx/RestoreMessages.h"
#include "strx/RunOptions.h"
#include "strx/SerialStorageReads.h"
#include "strx/StorageInterfaces.h"
#include "strx/URIDatabase.h"

namespace strx {

class IRestorer : public virtual basq::IBase {
 public:
  using StateInfo = CRestoreStateInfo;
  // Throws a basq::CError when the restore cannot go on.
  virtual void work() = 0;
  virtual bool isFinished() = 0;
  // In [0, 1]; -1 when not known.
  virtual double getProgress() = 0;
  virtual void getStateInfo(StateInfo& info) = 0;
  virtual int64_t getErrorCount() const = 0;
};

class CRestorer : public basq::CBase, public virtual IRestorer {
 public:
  enum State : int32_t { GoToNextFolder = 2, GoToNextItem = 3, PrepareRestoreItem = 4, RestoreItem = 5, Finished = 6 };

  // options.workers: the threads that write the files (see above); 1
  // writes each on the calling thread, step by step, and automatic is one
  // per core up to kDefaultWriterCount, since the files of a folder wait for
  // each other on its lock in the kernel and more writers mostly spin there.
  CRestorer(IReadOnlyBackupStorage* storage /* kept */, reliq::CPasswordKeyCache* keyCache /* kept */,
            IRestoreController* controller /* kept */, basq::IFileSystem* fileSystem /* kept */,
            const basq::CURI& destFolderURI, IRestoreHandler* handler /* kept */, bool restorePermissions,
            const CRunOptions& options);
  // The controller may outlive it: it no longer reads through this restorer.
  ~CRestorer() override;

  void work() override;
  bool isFinished() override { return m_state == Finished; }
  double getProgress() override { return -1; }
  void getStateInfo(StateInfo& info) override;
  int64_t getErrorCount() const override { return m_errorCount + m_controller->getPassedOverFolderCount(); }

  // What the entries being written may hold in memory together, whatever
  // the writer count, unless the options say otherwise: a writer holds one
  // stored part (at most 10 MiB) and one step of data.
  static constexpr int64_t kMaxWriterBytesInFlight = int64_t(64) << 20;
  // The automatic count's ceiling: beyond four writers the files of one folder mostly spin on
  // its lock in the kernel (seen when the default was set, not benchmarked since).
  static constexpr int kDefaultWriterCount = 4;
  // A file with at most this much data joins the small files handed to one
  // writer together, up to kGroupedFiles files or kGroupBytes in all.
  // Chosen: 32 files of up to 256 KiB, 4 MiB at most, one hand-off and one wake-up for many
  // short writes while a group stays small beside kMaxWriterBytesInFlight.
  static constexpr int64_t kGroupedFileBytes = 256 << 10;
  static constexpr size_t kGroupedFiles = 32;
  static constexpr int64_t kGroupBytes = int64_t(4) << 20;
  // The folders held open at once (each a handle) while their files wait
  // for writers: past this, the next folder waits for the oldest writes.
  // Chosen: far below the usual 1024 handles a process may open, and more
  // folders than the writers' bytes in flight hold files of in practice.
  static constexpr int kMaxHeldFolders = 128;
  int getWriterCount() const { return m_writers ? m_writers->getThreadCount() : 1; }

  // While set, a copy of the error is thrown where an operation of its kind
  // would begin; null clears.
  void setFakeNextFolderError(const basq::CError* error) { m_fakeNextFolder = copyOf(error); }
  void setFakeNextItemError(const basq::CError* error) { m_fakeNextItem = copyOf(error); }
  void setFakeRestoreItemError(const basq::CError* error) { m_fakeRestoreItem = copyOf(error); }
  void setFakeCreateDestFolderError(const basq::CError* error) { m_fakeCreateDestFolder = copyOf(error); }
  void setFakePreserveDestFolderModifiedTimeError(const basq::CError* error) {
    m_fakePreserveModifiedTime = copyOf(error);
  }

 private:
  // The first copy's folder and name: most nodes are never linked again, so
  // the copy's own URI ID is made only for a link.
  struct HardLinkTarget {
    int64_t folderURIID = -1;
    basq::String name;
    basq::IFileInfoBase::Type type = basq::IFileInfoBase::typeUnknown;
    // What a later name of the node must match to be made a link to it.
    int64_t size = -1;
    uint64_t content = 0;
  };
  // Node ID -> the copy this run restored first. Every file restored has a
  // node, so an entry per file: kept in blocks (names in blocks of their
  // characters, an open-addressed index) rather than a node and a name
  // allocation each, and never copied whole as they grow.
  class CFirstCopies {
   public:
    void set(int64_t nodeID, const HardLinkTarget& target);
    std::optional<HardLinkTarget> find(int64_t nodeID) const;

   private:
    struct Entry {
      int64_t nodeID;
      int64_t folderURIID;
      int64_t size;
      uint64_t content;
      uint32_t nameStart;
      uint32_t nameLength;
      basq::IFileInfoBase::Type type;
    };
    // The slot of nodeID, or of the free one where it would go.
    size_t slotOf(int64_t nodeID) const;
    void grow();
    std::deque<Entry> m_entries;
    std::deque<char16_t> m_names;
    std::vector<uint32_t> m_slots;  // an index into m_entries plus one; 0 is free
  };
  static HardLinkTarget hardLinkTargetOf(const CFolderIndexReader& entry, int64_t folderURIID, bool linked);
  // A name of the node whose entry holds another kind or other bytes than
  // the first copy's, or a folder (whose contents are its own index's).
  static bool recordsOtherBytes(const HardLinkTarget& first, const CFolderIndexReader& entry);

  static basq::P<basq::CError> copyOf(const basq::CError* e) { return e ? e->clone() : nullptr; }
  void workGoToNextFolder();
  void workGoToNextItem();
  void workPrepareRestoreItem();
  void workRestoreItem();
  void putBackFolderModifiedTime();
  void putBackFolderModifiedTime(const basq::CURI& uri, const basq::CHeldFolder* held, const basq::CTime& time);
  // Makes and enters the controller's current folder, holding it open.
  void enterHeldFolder();
  // A failure to keep the current folder's time (the restore goes on), or
  // to make or enter it (its items are passed over).
  void reportCurrFolderTimeError(const basq::CError& e);
  void reportCurrFolderError(const basq::CError& e);
  // The destination's folder uri held, or null where it does not exist; a
  // link on the way fails as checkNoLinkBelow names it.
  basq::P<basq::CHeldFolder> holdDestFolder(const basq::CURI& uri);
  // uri made where it is missing, with the folders above it that are (the
  // first one that stands keeps its modified time), and held.
  basq::P<basq::CHeldFolder> makeHeldFolder(const basq::CURI& uri);
  // The controller's reports held during its step, handed on in order.
  void passOnHeldReports();
  // An advance of the controller; with writers, under their storage lock
  // and with its reports passed on after it.
  bool stepController(const std::function<bool()>& step);
  // The stored meta info of every folder restored as an item, deepest first;
  // such a folder that the controller never gave is reported.
  void reportFoldersTheirParentsDoNotName();
  void applyFolderMetaInfos();
  // Whether any run stored an index of the folder (of any time).
  bool storageHoldsAnIndexOf(const CBackupPath& folder);
  void ensureFolderExists_DoNotModifyParentFolderModifiedTime(const basq::CURI& uri);
  void restoreHardLink(const basq::CURI& existing, const basq::CURI& newURI, const CFolderIndexMetaInfo& meta,
                       const HardLinkTarget& target);
  // A file's second name; one that already holds that file is kept, an
  // earlier regular file under it is replaced.
  void linkFileOverEarlierCopy(const basq::CURI& existing, const basq::CURI& newURI);
  void reportError(const basq::CError& e, const basq::String& message);
  // A file that got its name in a held folder.
  struct PlacedFile {
    basq::P<basq::CHeldFolder> folder;
    std::string name;
    basq::CURI uri;
  };
  // What a writer's restorer left of an entry.
  struct WrittenItem {
    int64_t bytes = 0;
    basq::CURI destURI;
    bool windows = false;
    PlacedFile placed;
  };
  // The bytes a writer of entry holds at most.
  static int64_t writerBytesOf(const CFolderIndexReader& entry);
  // The batches of entry, asked of the read-ahead.
  std::vector<basq::String> wantBatchesOf(const CFolderIndexReader& entry);
  // On the driving thread, in entry order.
  void takeInWrittenItem(const CFolderIndexReader& entry, const CBackupPath& folder, int64_t nodeID,
                         const HardLinkTarget& target, const WrittenItem& item, std::exception_ptr error);
  // Whether each file (null: none placed) still lies where it belongs: its
  // folder is asked once, after every one of them got its name. A file of a
  // folder gone is taken out of it again and gets an error. Runs on any
  // thread; touches nothing of the restorer's.
  static std::vector<std::exception_ptr> settlePlacedFiles(const std::vector<std::shared_ptr<PlacedFile>>& files);
  // Hands the controller's current entry to the writers.
  void submitItem(const CFolderIndexReader& reader, int64_t nodeID, const HardLinkTarget& target);
  // Every entry handed out is written and taken in: a report, a folder's
  // time or a hard link that must come after them can follow.
  void takeInWrittenItems() {
    if (!m_writers) return;
    flushWriterGroup();
    m_writers->commitAll();
  }
  // Every piece goes to the writers through here, after the small files
  // gathered before it.
  void submitToWriters(int64_t bytes, std::function<void()> write, std::function<void(std::exception_ptr)> takeIn);
  // A step with nothing to write that is taken in after every write
  // submitted before it.
  void takeInAfterWrites(std::function<void(std::exception_ptr)> takeIn) {
    submitToWriters(0, nullptr, std::move(takeIn));
  }
  // Small files (and a held destination's folders) go to one writer
  // together, of one folder or several: one hand-off and one wake-up for
  // many short writes. A take-in without a write (a folder's time put back
  // after its files) keeps its place among them.
  void addToWriterGroup(int64_t bytes, std::function<void()> write, std::function<void(std::exception_ptr)> takeIn,
                        std::shared_ptr<PlacedFile> placed);
  void flushWriterGroup();
  basq::String currentItemName() const;

  basq::P<IReadOnlyBackupStorage> m_storage;
  basq::P<reliq::CPasswordKeyCache> m_keyCache;
  basq::P<IRestoreController> m_controller;
  basq::P<basq::IFileSystem> m_fileSystem;
  basq::CURI m_destFolderURI;
  basq::P<IRestoreHandler> m_handler;
  bool m_restorePermissions;
  basq::P<CDataBatchDataExtracter> m_extracter;
  basq::P<CDataItemDownloader> m_downloader;
  State m_state = GoToNextFolder;
  basq::P<CFolderItemRestorer> m_itemRestorer;
  basq::CURI m_currFolderURI;
  int64_t m_currFolderURIID = -1;
  // The current folder as its files' writers take it, made at its first file.
  std::shared_ptr<const basq::CURI> m_currFolderURIShared;
  std::shared_ptr<const CBackupPath> m_currFolderOrigPathShared;
  // The destination's file system where it is held open, and the current
  // folder held there.
  basq::CAnchoredFileSystem* m_anchored = nullptr;
  basq::P<basq::CHeldFolder> m_currFolderHeld;
  basq::CTime m_currFolderModifiedTime;
  basq::P<CURIDatabase> m_uriDatabase;
  CFirstCopies m_firstCopies;
  // The node of the item being restored, entered once it is restored.
  int64_t m_pendingNodeID = -1;
  HardLinkTarget m_pendingTarget;
  struct PendingFolderMetaInfo {
    basq::CURI uri;
    CBackupPath path;  // in the backup
    CFolderIndexMetaInfo meta;
  };
  // The folders the controller gave (backup path texts): a folder restored
  // as an item that is not among them has lost its contents of that time.
  std::set<basq::String> m_reachedFolders;
  // The folders named as folders by the folder indexes read (backup path
  // texts), and the folders whose items were not all read.
  std::set<basq::String> m_namedFolders, m_partlyListedFolders;
  // The destination folders this restore made before their turn, as parents
  // of folders it entered (normalized URI texts): no killed restore left
  // parts in them. Each goes once its turn comes.
  std::set<basq::String> m_madeFolders;
  std::vector<PendingFolderMetaInfo> m_folderMetaInfos;
  int64_t m_errorCount = 0;
  int64_t m_finishedBytes = 0;
  int64_t m_finishedFiles = 0;
  // Set with more than one writer: the writers read the storage through
  // m_serialStorage, and node IDs whose first copy is being written wait in
  // m_nodesInFlight.
  basq::P<CPieceWorkers> m_writers;
  basq::P<CSerialStorageReads> m_serialStorage;
  // The next part files of the large files being written, read by threads of
  // its own through m_serialStorage.
  basq::P<CDataItemReadAhead> m_readAhead;
  // The batches of the small files handed out, read ahead of their writers.
  basq::P<CBatchReadAhead> m_batchReadAhead;
  basq::P<IRestoreHandler> m_heldReports;
  std::set<int64_t> m_nodesInFlight;
  struct WriterGroup {
    std::vector<std::function<void()>> writes;
    std::vector<std::function<void(std::exception_ptr)>> takeIns;
    std::vector<std::shared_ptr<PlacedFile>> placed;
    int64_t bytes = 0;
  };
  WriterGroup m_writerGroup;
  // The folder and name of the last file handed to the writers, shown as
  // the current item.
  std::shared_ptr<const basq::CURI> m_lastHandedOutFolder;
  basq::String m_lastHandedOutName;
  basq::P<basq::CError> m_fakeNextFolder, m_fakeNextItem, m_fakeRestoreItem, m_fakeCreateDestFolder,
      m_fakePreserveModifiedTime;
};

}  // namespace strx
