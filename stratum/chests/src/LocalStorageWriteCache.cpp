#include "strx/LocalStorageWriteCache.h"

#include <algorithm>
#include <future>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "basq/Error.h"
#include "basq/Log.h"
#include "basq/RemoteLock.h"
#include "basq/SpareThreads.h"
#include "strx/EngineErrors.h"
#include "strx/LocalStorageFile.h"
#include "tabula/SQLiteTransaction.h"

namespace strx {

using basq::CURI;
using basq::P;
using basq::String;

namespace {

std::function<void(int)>& checkpointHook() {
  static std::function<void(int)> hook;
  return hook;
}
int g_checkpointNumber = 0;

}  // namespace

void CLocalStorageWriteCache::setFlushCheckpointHook(std::function<void(int)> hook) {
  checkpointHook() = std::move(hook);
  g_checkpointNumber = 0;
}

namespace {
constexpr char16_t kLockName[] = u"writeCache.lock";
}

bool CLocalStorageWriteCache::isLockName(const String& name) { return basq::isRemoteLockName(name, kLockName); }

P<basq::CLockFile> CLocalStorageWriteCache::takeLock(basq::IFileSystem* fileSystem, const CURI& storageFolder) {
  try {
    return basq::CLockFile::holdEverywhere(fileSystem, storageFolder << String(kLockName));
  } catch (const basq::CLockFileError& e) {
    // Said as the tools say it, so that the run's log and report say it too;
    // the properties (the lock's place, its holder) stay for the tools.
    const String owner = e.getProp("owner");
    const String place = storageFolder.isFileURI() && !storageFolder.isNetworkFileURI()
                             ? storageFolder.toFilePath().toString()
                             : storageFolder.toString(true);
    throw basq::CLockFileError("The storage '" + place + "' is in use: another backup (or another program" +
                                   (owner.isEmpty() ? String() : " on '" + owner + "'") +
                                   ") writes it at this moment, and one storage takes one writer at a time",
                               e.getProps());
  }
}

namespace {

// The cache's files by their numbers, in the order they were made.
std::vector<std::pair<int64_t, String>> cacheFilesInOrder(basq::IFileSystem* fileSystem, const CURI& cacheFolder) {
  std::vector<std::pair<int64_t, String>> found;
  P<basq::IFolderContentsIterator> it = fileSystem->getFolderContents(cacheFolder);
  while (it->nextItem()) {
    if (it->getItemInfo()->getType() != basq::IFileInfoBase::typeFile) continue;
    String name = it->getItemName();
    try {
      found.emplace_back(basq::parseInt64(name), name);
    } catch (const basq::CParseError&) {
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

std::map<String, CURI> CLocalStorageWriteCache::waitingFiles(basq::IFileSystem* fileSystem, const CURI& storageFolder) {
  std::map<String, CURI> files;
  const CURI cacheFolder = storageFolder << "writeCache";
  if (!fileSystem->folderExists(cacheFolder)) return files;
  P<CLocalStorageFileVerifier> verifier(new CLocalStorageFileVerifier(fileSystem));
  for (const auto& [number, name] : cacheFilesInOrder(fileSystem, cacheFolder)) {
    const CURI uri = cacheFolder << name;
    try {
      verifier->verifyFile(uri);
    } catch (const std::exception& e) {
      // Cut short by the crash, or moved meanwhile: it holds no copy.
      basq::logWarning(e, "A file of the storage's write cache cannot be read; passed over: " + uri.toString());
      continue;
    }
    files[verifier->getFilename()] = uri;
  }
  return files;
}

CLocalStorageWriteCache::CLocalStorageWriteCache(basq::IFileSystem* fileSystem, const CURI& storageFolder,
                                                 CLocalStorageDB* db, P<basq::CLockFile> lock)
    : m_fileSystem(fileSystem), m_storageFolder(storageFolder), m_db(db) {
  m_lock = lock ? lock : takeLock(fileSystem, storageFolder);
  // Unset before the lock goes (releaseLock, the destructor).
  m_db->setWriteBackGuard([held = m_lock.get()] { held->checkHeld(true); });
  m_cacheFolder = storageFolder << "writeCache";
  fileSystem->ensureFolderExists(m_cacheFolder, 511);
  m_writer = new CLocalStorageFileWriter();
  if (!m_cacheFolder.isFileURI())
    m_serverWrites = new CParallelFileWrites(fileSystem, kServerWriteThreads, kMaxServerWriteBytes);

  // Oldest first: of two files of one name the newer must move last.
  for (const auto& [number, name] : cacheFilesInOrder(fileSystem, m_cacheFolder)) {
    CURI uri = m_cacheFolder << name;
    if (!addEntryFromCacheFile(uri)) {
      basq::logWarning("Found corrupted local storage write cache file '" + name + "'. Deleting it.");
      fileSystem->deleteFile(uri, true);
    } else if (number >= m_nextCacheFileNumber) {
      m_nextCacheFileNumber = number + 1;
    }
  }
  m_holdsAdopted = !m_entries.isEmpty();
  if (!m_entries.isEmpty())
    basq::logInfo("CLocalStorageWriteCache constructed with " + basq::toString(int64_t(m_entries.size())) +
                  " preexisting entries");
}

CLocalStorageWriteCache::~CLocalStorageWriteCache() {
  try {
    waitForMoves();
  } catch (...) {
    basq::onExceptionInDestructorIgnored("strx::CLocalStorageWriteCache");
  }
  try {
    flush();
  } catch (...) {
    basq::onExceptionInDestructorIgnored("strx::CLocalStorageWriteCache");
  }
  dropWriteBackGuard();
  if (m_serverWrites)
    basq::logInfo("CLocalStorageWriteCache: at most " + basq::toString(m_serverWrites->getPeakHeldBytes()) +
                  " bytes were held on their way to the server" +
                  (m_serverWrites->sharesBound() ? ", counted in the run's bytes in flight." : "."));
}

void CLocalStorageWriteCache::dropWriteBackGuard() {
  try {
    checkLock(false);
  } catch (const basq::CLockLostError& e) {
    m_db->setWriteBackGuard([message = e.getMessage(), props = e.getProps()] {
      throw basq::CLockLostError(message, props);
    });
    return;
  }
  m_db->setWriteBackGuard(nullptr);
}

bool CLocalStorageWriteCache::addEntryFromCacheFile(const CURI& uri) {
  // Only a file that was read whole and is wrong goes: the index may name
  // one that could not be read, and it waits for the next run.
  P<CLocalStorageFileVerifier> verifier(new CLocalStorageFileVerifier(m_fileSystem.get()));
  try {
    verifier->verifyFile(uri);
  } catch (const CStreamFormatError&) {
    return false;
  }
  addEntry(new CEntry(uri, verifier->getFilename(), verifier->getStoreTime(), verifier->getDataSize()));
  return true;
}

void CLocalStorageWriteCache::addEntry(P<CEntry> entry) {
  std::lock_guard lock(m_entriesMutex);
  ++m_waitingNames[entry->getFilename()];
  m_waitingBytes += entry->getDataSize();
  m_entries.add(std::move(entry));
}

void CLocalStorageWriteCache::removeOldestEntry() {
  std::lock_guard lock(m_entriesMutex);
  const P<CEntry> oldest = m_entries[0];
  m_entries.removeAt(0);
  auto it = m_waitingNames.find(oldest->getFilename());
  if (it != m_waitingNames.end() && --it->second == 0) m_waitingNames.erase(it);
  m_waitingBytes -= oldest->getDataSize();
  if (m_movingCount > 0) {
    --m_movingCount;
    m_movingBytes -= oldest->getDataSize();
  }
}

void CLocalStorageWriteCache::shareBoundOf(CPieceWorkers* workers) {
  if (!m_serverWrites) return;
  m_serverWrites->waitAll();
  m_serverWrites->shareBoundOf(workers);
}

void CLocalStorageWriteCache::storeFile(const String& fileID, const void* data, int size) {
  checkLock(false);
  CURI cacheFile = m_cacheFolder << basq::toString(m_nextCacheFileNumber++);
  basq::CTime storeTime = basq::CTime::now();
  try {
    if (m_serverWrites) {
      // Its digest is made on the writing thread too.
      m_serverWrites->write(cacheFile, CLocalStorageFileWriter::startFile(fileID, storeTime, data, size),
                            CLocalStorageFileWriter::finishFile);
    } else {
      // On a local disk the files of a flush are synced together before the
      // index names them; elsewhere each file is synced as it is written.
      m_writer->writeFile(m_fileSystem.get(), cacheFile, fileID, storeTime, data, size,
                          !isLocalStorageFolder(m_cacheFolder));
    }
  } catch (const std::exception& e) {
    basq::logError(e, String(), "storing file in local storage write cache");
    try {
      m_fileSystem->deleteFile(cacheFile, true);
    } catch (const std::exception& e2) {
      basq::logError(e2, "Cannot remove the cache file of a failed store.");
    }
    throw;
  }
  addEntry(new CEntry(cacheFile, fileID, storeTime, size));
  bool full = false;
  {
    std::lock_guard lock(m_entriesMutex);
    full = m_entries.size() - m_movingCount > static_cast<size_t>(m_maxEntries) ||
           m_waitingBytes - m_movingBytes > kMaxBytes;
  }
  // A full cache moves its files on a thread of its own while the run goes
  // on; the run keeps its upload slots.
  constexpr bool kKeepUploadSlots = false, kMovesBehind = true;
  if (full) flush(kKeepUploadSlots, kMovesBehind);
}

bool CLocalStorageWriteCache::hasEntryForFile(const String& fileID) const {
  std::lock_guard lock(m_entriesMutex);
  return m_waitingNames.count(fileID) != 0;
}

int CLocalStorageWriteCache::getEntryCount() const {
  std::lock_guard lock(m_entriesMutex);
  return static_cast<int>(m_entries.size());
}

void CLocalStorageWriteCache::waitForMoves() {
  if (m_moves.valid()) m_moves.get();
}

int64_t CLocalStorageWriteCache::newUploadSlotID() {
  if (m_reservedUploadSlotCount == 0) {
    m_nextReservedUploadSlotID = m_db->reserveUploadSlotIDs(kUploadSlotBlock);
    m_reservedUploadSlotCount = kUploadSlotBlock;
  }
  --m_reservedUploadSlotCount;
  return m_nextReservedUploadSlotID++;
}

void CLocalStorageWriteCache::checkpoint() {
  if (checkpointHook()) checkpointHook()(++g_checkpointNumber);
  if (m_flushCheckpointCountdown == -1) return;
  if (--m_flushCheckpointCountdown == 0) {
    m_flushCheckpointCountdown = -1;
    throw basq::CError("Test error");
  }
}

void CLocalStorageWriteCache::registerEntries(basq::TArray<CURI>& targets) {
  for (const P<CEntry>& e : m_entries) {
    checkpoint();
    bool known = m_db->findFileEntry(e->getFilename()) != -1;
    int64_t id = m_db->newFileEntry(e->getFilename(), e->getStoreTime(), e->getDataSize());
    CURI target = m_storageFolder << localStorageFileIDToRelURI(id);
    // A new row whose place is taken: the index was made anew and its IDs
    // restarted, so this move would overwrite a stored file of the old one.
    if (!known && m_fileSystem->fileExists(target)) throw placeTakenError(target, e->getFilename());
    targets.add(target);
  }
}

void CLocalStorageWriteCache::flush(bool giveBackUploadSlots, bool movesBehind) {
  waitForMoves();
  checkLock(false);
  if (m_serverWrites) m_serverWrites->waitAll();
  if (m_entries.isEmpty() && (m_reservedUploadSlotCount == 0 || !giveBackUploadSlots)) return;
  basq::TArray<CURI> targets;
  {
    tbla::CSQLiteTransaction transaction(m_db.get());
    try {
      if (giveBackUploadSlots && m_reservedUploadSlotCount > 0) {
        m_db->unreserveUploadSlotIDs(m_nextReservedUploadSlotID, m_reservedUploadSlotCount);
        m_reservedUploadSlotCount = 0;
      }
      // The cache files and their names must outlive a crash before the
      // index relies on them: the files sync while their rows are made.
      std::future<void> filesSynced;
      if (!m_entries.isEmpty() && isLocalStorageFolder(m_cacheFolder)) {
        std::vector<CURI> files;
        for (const P<CEntry>& e : m_entries) files.push_back(e->getCacheFileURI());
        try {
          filesSynced = basq::runOnSpareThread([files] { syncStorageFiles(files); });
        } catch (const std::system_error&) {
          syncStorageFiles(files);
        }
      }
      registerEntries(targets);
      if (filesSynced.valid()) filesSynced.get();
      if (!m_entries.isEmpty()) syncStorageFolder(m_cacheFolder);
      checkpoint();
      if (m_flushCommitTestError) throw basq::CError("Test error");
      transaction.commit();
      m_holdsAdopted = false;
    } catch (const std::exception& e) {
      basq::logError(e, "Error while flushing local storage write cache. Rolling back operations.");
      try {
        transaction.rollback();
      } catch (const std::exception& e2) {
        basq::logError(e2, "Error rolling back storage DB transaction (will be rolled back later, since it did not "
                           "commit).");
      }
      throw;
    }
  }
  if (!movesBehind || targets.isEmpty()) {
    moveRegistered(targets);
    return;
  }
  {
    std::lock_guard lock(m_entriesMutex);
    m_movingCount = targets.size();
    m_movingBytes = 0;
    for (size_t i = 0; i < targets.size(); ++i) m_movingBytes += m_entries[i]->getDataSize();
  }
  auto notMoving = [this] {
    std::lock_guard lock(m_entriesMutex);
    m_movingCount = 0;
    m_movingBytes = 0;
  };
  auto moving = std::make_shared<const basq::TArray<CURI>>(std::move(targets));
  try {
    m_moves = basq::runOnSpareThread([this, moving, notMoving] {
      try {
        moveRegistered(*moving);
      } catch (...) {
        // What is left of them waits, registered, for the next flush.
        notMoving();
        throw;
      }
    });
  } catch (const std::system_error&) {
    // No thread to be had: they move here.
    notMoving();
    moveRegistered(*moving);
  }
}

// Committed: each file now moves to its place, oldest first, and leaves the
// cache with its move. A file whose move fails stays for the next flush.
void CLocalStorageWriteCache::moveRegistered(const basq::TArray<CURI>& targets) {
  // Files of consecutive IDs share their folder: each folder is made, and
  // listed to sync, once.
  CURI lastFolder;
  for (size_t i = 0; i < targets.size(); ++i) {
    const CURI& target = targets[i];
    CURI folder = target.getParent();
    const bool newFolder = folder != lastFolder;
    checkLock(false);
    if (newFolder) m_fileSystem->ensureFolderExists(folder, 511);
    checkpoint();
    CURI cacheFile;
    {
      std::lock_guard lock(m_entriesMutex);
      cacheFile = m_entries[0]->getCacheFileURI();
    }
    try {
      m_fileSystem->moveFileOrFolder(cacheFile, target, true);
    } catch (const basq::CError&) {
      // An earlier try the storage did but could not confirm (its answer
      // lost): the file at its place and gone from the cache is moved.
      if (m_fileSystem->fileExists(cacheFile) || !m_fileSystem->fileExists(target)) throw;
      basq::logWarning("The move of the write cache file '" + cacheFile.toString() + "' to '" + target.toString() +
                       "' failed, but the file is at its place: it was done by an earlier try.");
    }
    removeOldestEntry();
    if (newFolder) {
      m_foldersToSync.addPlaceOf(target, m_storageFolder);
      lastFolder = std::move(folder);
    }
  }
  checkpoint();
}

void CLocalStorageWriteCache::makeDurable() {
  waitForMoves();
  if (m_serverWrites) m_serverWrites->waitAll();
  if (!isLocalStorageFolder(m_cacheFolder)) return;
  if (!m_entries.isEmpty()) {
    std::vector<CURI> files;
    for (const P<CEntry>& e : m_entries) files.push_back(e->getCacheFileURI());
    syncStorageFiles(files);
    syncStorageFolder(m_cacheFolder);
  }
  m_foldersToSync.syncAll();
}

}  // namespace strx
