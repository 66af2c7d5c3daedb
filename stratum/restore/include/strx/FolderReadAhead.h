#pragma once
// CFolderReadAhead: the folder index parts of the folders a restore will
// come to next, downloaded on a thread of its own, and their runs' data
// batches wanted from the batch read-ahead, so that the driving thread
// finds a folder's index and batches in when it enters the folder instead
// of reading them itself. What is restored does not depend on it: a part
// it has not brought in, or whose download it could not start, is
// downloaded by the view itself, with the errors it would have met.
//
// Downloads are started under the storage lock that the restore's
// controller step holds (CSerialStorageReads::getLock), so the storage is
// still read by one thread at a time; the driving thread takes a part
// under that lock too, so it never finds one half started and never waits
// for this thread.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "basq/Array.h"
#include "basq/Base.h"
#include "basq/Mutex.h"
#include "basq/String.h"
#include "strx/BatchReadAhead.h"
#include "strx/FolderIndexFileID.h"
#include "strx/FolderRevisionView.h"
#include "strx/IOperation.h"
#include "strx/StorageInterfaces.h"

namespace strx {

class CFolderReadAhead : public basq::CBase {
 public:
  // Folder index parts are small: a few dozen folders' worth ahead keeps the
  // driving thread from waiting while a few MiB at most are kept.
  static constexpr int64_t kDefaultMaxBytes = int64_t(8) << 20;
  static constexpr int32_t kDefaultMaxParts = 64;

  // storage: the controller's, read under storageLock; batches (may be
  // null): where the folders' own batches are wanted.
  CFolderReadAhead(IReadOnlyBackupStorage* storage /* kept */, basq::IMutex* storageLock /* outlives it */,
                   CBatchReadAhead* batches /* kept */, int64_t maxBytes = kDefaultMaxBytes,
                   int32_t maxParts = kDefaultMaxParts);
  CFolderReadAhead(const CFolderReadAhead&) = delete;
  CFolderReadAhead& operator=(const CFolderReadAhead&) = delete;
  ~CFolderReadAhead() override;
  // No download is started after it returns (the storage lock may go);
  // what was kept is still handed over.
  void stop();

  // A folder the restore will enter: its parts are downloaded in turn and
  // its runs' batches wanted, until drop() of the same revisions.
  void want(const basq::TArray<CFolderRevisionParts>& revisions);
  // The folder is done with (restored, refused or passed over): what it did
  // not take is let go.
  void drop(const basq::TArray<CFolderRevisionParts>& revisions);

  // Under the storage lock: the part's download, started ahead, or started
  // now when it was not.
  basq::P<IOperation> downloadFolderIndexPart(const CFolderIndexFileID& id);

  // Downloads started by this thread so far, and the parts it keeps.
  int64_t getStartedCount() const;
  int32_t getKeptCount() const;

 private:
  using Key = std::tuple<basq::String, int64_t, int32_t>;
  static Key keyOf(const CFolderIndexFileID& id) {
    return Key(id.getEncryptedFolderPath(), id.getRunID(), id.getPartNum());
  }
  struct Part {
    CFolderIndexFileID id;
    basq::P<IOperation> download;  // null while queued
    int64_t bytes = 0;
  };
  // Under m_mutex: the part goes, and what it kept leaves the bounds; its
  // download, if one was started.
  basq::P<IOperation> forget(std::map<Key, Part>::iterator it);
  void work();

  basq::P<IReadOnlyBackupStorage> m_storage;
  basq::IMutex* m_storageLock;
  basq::P<CBatchReadAhead> m_batches;
  const int64_t m_maxBytes;
  const int32_t m_maxParts;
  mutable std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<Key> m_queue;
  std::map<Key, Part> m_parts;
  int64_t m_keptBytes = 0;
  int32_t m_kept = 0;  // parts with a download started
  int64_t m_started = 0;
  bool m_stopping = false;
  std::thread m_thread;
};

}  // namespace strx
