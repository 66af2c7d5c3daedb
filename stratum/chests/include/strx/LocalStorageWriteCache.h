#pragma once
// The write cache of the local storage: each store is written at once as a
// complete stored file "writeCache/<n>" and registered in the index and moved
// to its place later, many at a time. "writeCache.lock" is held while the
// cache lives.
//
// A flush first registers every waiting file in one index transaction and
// commits it (with the cache folder synced before), and only then moves the
// files to their places, oldest first; a cache file leaves the cache only by
// its own move. A crash at any point therefore loses nothing that storeFile
// acknowledged: files still in the cache are adopted by the next cache in
// ascending number, register again under the IDs they already have, and move.
//
// On a local disk a cache file is not synced as it is written: a flush syncs
// the data of all its files at once before its commit, and makeDurable syncs
// the files still waiting and the folders that moved files entered, so that
// a storage needs no sync of its whole file system. A flush waits on the
// disk a few times whatever its size (the files, the cache folder, the
// index's commit), so the cache holds up to kMaxEntries files or kMaxBytes
// of their data before it flushes itself.
//
// A flush the cache makes for itself, because it is full, moves its files on
// a thread of its own while the next stores go on: the moves are a third of
// a flush, and the storage's queue of uploads waits for every flush. Every
// other flush, makeDurable and the destructor wait for those moves first; a
// move that failed there fails the next of them.
//
// Elsewhere each cache file is synced as it is written; on a server (a
// WebDAV URI) that happens on one of a few threads while the next stores go
// on, and a flush, and makeDurable, wait until every file stored is written.

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <vector>

#include "basq/Array.h"
#include "basq/Base.h"
#include "basq/FileSystem.h"
#include "basq/LockFile.h"
#include "basq/String.h"
#include "basq/Time.h"
#include "basq/URI.h"
#include "strx/LocalStorageDB.h"
#include "strx/LocalStorageFile.h"
#include "strx/ParallelFileWrites.h"

namespace strx {

class CLocalStorageWriteCache : public basq::CBase {
 public:
  class CEntry : public basq::CBase {
   public:
    CEntry(const basq::CURI& cacheFileURI, const basq::String& filename, basq::CTime storeTime, int64_t dataSize)
        : m_cacheFileURI(cacheFileURI), m_filename(filename), m_storeTime(storeTime), m_dataSize(dataSize) {}
    const basq::CURI& getCacheFileURI() const { return m_cacheFileURI; }
    const basq::String& getFilename() const { return m_filename; }
    basq::CTime getStoreTime() const { return m_storeTime; }
    int64_t getDataSize() const { return m_dataSize; }

   private:
    basq::CURI m_cacheFileURI;
    basq::String m_filename;
    basq::CTime m_storeTime;
    int64_t m_dataSize;
  };

  // Measured: a flush waits on the disk a few times whatever its size, so flushing past 256
  // files or 64 MiB rather than 20 files took a backup of /usr/include from 246 flushes to 26
  // and its storage thread's time in them to about a third.
  static constexpr int kMaxEntries = 256;
  static constexpr int64_t kMaxBytes = 64 << 20;
  // Upload slot IDs are reserved in blocks of 100, so the cache's record is written once per 100 uploads.
  static constexpr int kUploadSlotBlock = 100;
  // Cache files on their way to a server at once, and the bytes they hold.
  // Chosen: four PUTs at once within 64 MiB held; before, the pieces of a large file went up
  // one after another.
  static constexpr int kServerWriteThreads = 4;
  static constexpr int64_t kMaxServerWriteBytes = 64 << 20;

  // Takes the lock (CLockFileError when another cache holds it), creates the
  // folder and adopts the cache files left in it. A lock taken already (the
  // storage takes it before it opens its index) is kept instead.
  CLocalStorageWriteCache(basq::IFileSystem* fileSystem, const basq::CURI& storageFolder, CLocalStorageDB* db,
                          basq::P<basq::CLockFile> lock = nullptr);
  // The lock the cache holds, taken as the cache takes it.
  static basq::P<basq::CLockFile> takeLock(basq::IFileSystem* fileSystem, const basq::CURI& storageFolder);
  // Whether a name in a storage folder is that lock's, or what taking it
  // on a server leaves beside it.
  static bool isLockName(const basq::String& name);
  // For a reader, which moves nothing: each stored name in the write cache
  // of the storage at storageFolder, with the newest cache file that holds
  // it whole (a file a crash cut short is passed over).
  static std::map<basq::String, basq::CURI> waitingFiles(basq::IFileSystem* fileSystem,
                                                         const basq::CURI& storageFolder);
  // Flushes; an error is reported and dropped.
  ~CLocalStorageWriteCache() override;

  void storeFile(const basq::String& fileID, const void* data, int size);
  // Gives the upload slot IDs still reserved back, except in the flush of a
  // full cache: a run stores many data items, and a new reservation after
  // each such flush would be one more index commit per data item.
  void flush() { flush(true); }
  // Everything stored so far survives a power loss once this returns.
  void makeDurable();
  // makeDurable, with every waiting file first registered and moved to its
  // place: a reader of the index (a restore of an unfinished run) then finds
  // all that the run stored until now. Keeps the reserved upload slots.
  void makeDurableAndListed() {
    flush(false);
    makeDurable();
  }
  bool hasEntryForFile(const basq::String& fileID) const;
  // True until a flush has registered the files adopted at the start.
  bool holdsAdoptedFiles() const { return m_holdsAdopted; }
  int64_t newUploadSlotID();
  int getEntryCount() const;
  // The cache flushes itself once it holds more files than this; a test that
  // steps through every point of a flush makes it small.
  void setMaxEntries(int count) { m_maxEntries = count; }
  void releaseLock() {
    waitForMoves();
    waitForServerWrites();
    removeOwnFolder();
    dropWriteBackGuard();
    m_lock = nullptr;
  }
  // Throws CLockLostError once another writer has taken the storage's lock
  // over (a server's lock can be): before every write to the storage, and
  // with askServer (the lock's record read back) before every write of the
  // index, which the cache's lock guards from its start.
  void checkLock(bool askServer) const {
    if (m_lock) m_lock->checkHeld(askServer);
  }
  const basq::CURI& getCacheFolderURI() const { return m_cacheFolder; }
  // The files on their way to a server count against the bytes in flight of
  // these workers (kept) too: a run's pieces and its uploads share one bound.
  void shareBoundOf(CPieceWorkers* workers);
  // The most bytes held at once by files on their way to a server.
  int64_t getPeakServerHeldBytes() const { return m_serverWrites ? m_serverWrites->getPeakHeldBytes() : 0; }

  // Test hooks: the n-th flush checkpoint from now fails with "Test error";
  // the flush fails just before its commit.
  void setFlushOpsBeforeTestError(int n) { m_flushCheckpointCountdown = n; }
  void setFlushCommitTestError(bool on) { m_flushCommitTestError = on; }
  // Test hook of the whole process: called at every flush checkpoint with
  // its running number (from 1); a kill test stops the process there.
  static void setFlushCheckpointHook(std::function<void(int)> hook);

 protected:
  // With movesBehind, the moves run on a thread of their own.
  void flush(bool giveBackUploadSlots, bool movesBehind = false);
  bool addEntryFromCacheFile(const basq::CURI& uri);

 private:
  // Where a registered file moves; replaces: over its name's older file.
  struct Placement {
    basq::CURI target;
    bool replaces;
  };

  // Where this writer's files wait: the cache folder itself under a lock of
  // the kernel's; on a server, a folder of the writer's own, named by its
  // lock's token.
  basq::CURI makeOwnFolder();
  // The files that earlier writers left: those in another writer's folder
  // move into this writer's first; that folder goes then.
  void adoptLeftFiles();
  bool adoptInto(basq::P<CEntry>& entry, const basq::CURI& target);
  // Once it holds nothing, before the lock goes.
  void removeOwnFolder();
  // Null for a file that was read whole and is wrong.
  basq::P<CEntry> readCacheFile(const basq::CURI& uri);
  bool holdsEntry(const basq::CURI& uri, const CEntry& entry);
  void moveIntoPlace(const CEntry& entry, const Placement& placement);
  // Waits until every file stored is on the server.
  void waitForServerWrites();
  // Throws CLockLostError in place of a failure once a server's lock is
  // lost; returns otherwise.
  void saidAsLostLock() const;
  void checkpoint();
  // Before the lock goes: the index is written back unguarded from then
  // on, unless the lock was lost, which keeps every write-back refused.
  void dropWriteBackGuard();
  void registerEntries(std::vector<Placement>& targets);
  void moveRegistered(const std::vector<Placement>& targets);
  // Joins the moves behind a flush; throws what failed there.
  void waitForMoves();
  void addEntry(basq::P<CEntry> entry);
  void removeOldestEntry();

  basq::P<basq::IFileSystem> m_fileSystem;
  basq::CURI m_storageFolder;
  CFolderSyncSet m_foldersToSync;
  basq::P<CLocalStorageDB> m_db;
  basq::P<basq::CLockFile> m_lock;
  int64_t m_nextReservedUploadSlotID = -1;
  int m_reservedUploadSlotCount = 0;
  basq::CURI m_cacheFolder, m_ownFolder;
  int64_t m_nextCacheFileNumber = 1;
  bool m_holdsAdopted = false;
  // The entries, their names and sizes, and the moves' share of them: the
  // moves behind a flush take entries from the front while stores add more.
  mutable std::mutex m_entriesMutex;
  basq::TArray<basq::P<CEntry>> m_entries;
  // The names waiting, with how often each: a run asks for every item.
  std::map<basq::String, int> m_waitingNames;
  int64_t m_waitingBytes = 0;
  // The first entries, registered, whose moves run behind.
  size_t m_movingCount = 0;
  int64_t m_movingBytes = 0;
  std::future<void> m_moves;
  int m_maxEntries = kMaxEntries;
  basq::P<CLocalStorageFileWriter> m_writer;
  // Only where the cache folder is a server's.
  basq::P<CParallelFileWrites> m_serverWrites;
  int m_flushCheckpointCountdown = -1;
  bool m_flushCommitTestError = false;
};

}  // namespace strx
