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

// Made first in a writer's folder of the cache, before any file: a folder
// without it is none of a writer's (a server that made a folder for an
// upload that came late, after its writer's folder went).
constexpr char16_t kWriterMarker[] = u"writer";

struct CacheFile {
  int64_t number;
  CURI uri;
  bool foreign;  // in another writer's folder
};

// What the cache folder holds: its files, flat (a storage of this machine,
// or earlier versions) or in writers' folders, by their numbers in the
// order they were made; the writers' folders but ownName's; and folders
// that no writer made whole.
struct CacheContents {
  std::vector<CacheFile> files;
  std::vector<CURI> writers, strays;
};

void addNumberedFiles(basq::IFileSystem* fileSystem, const CURI& folder, bool foreign, std::vector<CacheFile>& files) {
  P<basq::IFolderContentsIterator> it = fileSystem->getFolderContents(folder);
  while (it->nextItem()) {
    if (it->getItemInfo()->getType() != basq::IFileInfoBase::typeFile) continue;
    const String name = it->getItemName();
    try {
      files.push_back({basq::parseInt64(name), folder << name, foreign});
    } catch (const basq::CParseError&) {
    }
  }
}

CacheContents cacheContentsOf(basq::IFileSystem* fileSystem, const CURI& cacheFolder, const String& ownName) {
  CacheContents found;
  addNumberedFiles(fileSystem, cacheFolder, false, found.files);
  std::vector<CURI> folders;
  {
    P<basq::IFolderContentsIterator> it = fileSystem->getFolderContents(cacheFolder);
    while (it->nextItem())
      if (it->getItemInfo()->isFolder() && it->getItemName() != ownName)
        folders.push_back(cacheFolder << it->getItemName());
  }
  for (const CURI& folder : folders) {
    if (!fileSystem->fileExists(folder << String(kWriterMarker))) {
      found.strays.push_back(folder);
      continue;
    }
    found.writers.push_back(folder);
    addNumberedFiles(fileSystem, folder, true, found.files);
  }
  std::sort(found.files.begin(), found.files.end(), [](const CacheFile& a, const CacheFile& b) {
    return a.number != b.number ? a.number < b.number : a.uri.toString(false) < b.uri.toString(false);
  });
  return found;
}

}  // namespace

std::map<String, CURI> CLocalStorageWriteCache::waitingFiles(basq::IFileSystem* fileSystem, const CURI& storageFolder) {
  std::map<String, CURI> files;
  const CURI cacheFolder = storageFolder << "writeCache";
  if (!fileSystem->folderExists(cacheFolder)) return files;
  P<CLocalStorageFileVerifier> verifier(new CLocalStorageFileVerifier(fileSystem));
  for (const CacheFile& file : cacheContentsOf(fileSystem, cacheFolder, String()).files) {
    try {
      verifier->verifyFile(file.uri);
    } catch (const std::exception& e) {
      // Cut short by the crash, or moved meanwhile: it holds no copy.
      basq::logWarning(e, "A file of the storage's write cache cannot be read; passed over: " + file.uri.toString());
      continue;
    }
    files[verifier->getFilename()] = file.uri;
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
  m_ownFolder = makeOwnFolder();
  m_writer = new CLocalStorageFileWriter();
  if (!m_cacheFolder.isFileURI()) {
    m_serverWrites = new CParallelFileWrites(fileSystem, kServerWriteThreads, kMaxServerWriteBytes);
    // A writer that lost the lock sends no more of its files.
    m_serverWrites->setGate([this] { checkLock(false); });
  }
  adoptLeftFiles();
}

CURI CLocalStorageWriteCache::makeOwnFolder() {
  const String token = m_lock ? m_lock->getHolderToken() : String();
  if (token.isEmpty()) return m_cacheFolder;
  const CURI own = m_cacheFolder << token;
  m_fileSystem->ensureFolderExists(own, 511);
  const std::string marker = token.toUTF8();
  writeWholeFile(m_fileSystem.get(), own << String(kWriterMarker), marker.data(), int64_t(marker.size()), true);
  return own;
}

void CLocalStorageWriteCache::adoptLeftFiles() {
  const CacheContents left = cacheContentsOf(m_fileSystem.get(), m_cacheFolder, m_ownFolder.getName());
  for (const CURI& stray : left.strays) {
    basq::logWarning("Removing '" + stray.toString() + "' from the write cache: no writer made it.");
    m_fileSystem->unlinkFolder(stray);
  }
  // Oldest first: of two files of one name the newer must move last.
  for (const CacheFile& file : left.files) {
    P<CEntry> entry = readCacheFile(file.uri);
    if (!entry) {
      basq::logWarning("Found corrupted local storage write cache file '" + file.uri.getName() + "'. Deleting it.");
      m_fileSystem->deleteFile(file.uri, true);
      continue;
    }
    if (file.foreign && !adoptInto(entry, m_ownFolder << file.uri.getName())) continue;
    addEntry(entry);
    m_nextCacheFileNumber = std::max(m_nextCacheFileNumber, file.number + 1);
  }
  // Whatever comes there now is a late upload of a writer that lost the
  // lock, and no one's to adopt.
  for (const CURI& folder : left.writers) {
    m_fileSystem->deleteFile(folder << String(kWriterMarker), true);
    m_fileSystem->unlinkFolder(folder);
  }
  m_holdsAdopted = !m_entries.isEmpty();
  if (!m_entries.isEmpty())
    basq::logInfo("CLocalStorageWriteCache constructed with " + basq::toString(int64_t(m_entries.size())) +
                  " preexisting entries");
}

// Another writer's file moves into this writer's folder, so that nothing of
// that writer's (it may only have lost the lock) moves it anywhere after.
bool CLocalStorageWriteCache::adoptInto(P<CEntry>& entry, const CURI& target) {
  const CURI source = entry->getCacheFileURI();
  try {
    m_fileSystem->moveFileOrFolder(source, target, false);
  } catch (const basq::CFileSystemError&) {
    // Settled by looking: moved by an earlier try whose answer was lost, or
    // by its own writer (to its place) since it was listed.
    if (m_fileSystem->fileExists(source)) throw;
    if (!m_fileSystem->fileExists(target)) {
      basq::logWarning("The write cache file '" + source.toString() +
                       "' went while it was adopted: its writer moved it.");
      return false;
    }
  }
  entry = new CEntry(target, entry->getFilename(), entry->getStoreTime(), entry->getDataSize());
  return true;
}

void CLocalStorageWriteCache::removeOwnFolder() {
  if (m_ownFolder == m_cacheFolder || !m_entries.isEmpty()) return;
  try {
    checkLock(false);
    m_fileSystem->deleteFile(m_ownFolder << String(kWriterMarker), true);
    m_fileSystem->deleteEmptyFolder(m_ownFolder, true);
  } catch (const basq::CLockLostError&) {
    // Another writer's now, who took it over with what it held.
  } catch (const std::exception& e) {
    basq::logWarning(e, "Cannot remove this writer's folder of the write cache. The next writer removes it.");
  }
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
  removeOwnFolder();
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

P<CLocalStorageWriteCache::CEntry> CLocalStorageWriteCache::readCacheFile(const CURI& uri) {
  // Only a file that was read whole and is wrong goes: the index may name
  // one that could not be read, and it waits for the next run.
  P<CLocalStorageFileVerifier> verifier(new CLocalStorageFileVerifier(m_fileSystem.get()));
  try {
    verifier->verifyFile(uri);
  } catch (const CStreamFormatError&) {
    return nullptr;
  }
  return new CEntry(uri, verifier->getFilename(), verifier->getStoreTime(), verifier->getDataSize());
}

bool CLocalStorageWriteCache::addEntryFromCacheFile(const CURI& uri) {
  P<CEntry> entry = readCacheFile(uri);
  if (!entry) return false;
  addEntry(entry);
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
  waitForServerWrites();
  m_serverWrites->shareBoundOf(workers);
}

void CLocalStorageWriteCache::waitForServerWrites() {
  if (!m_serverWrites) return;
  try {
    m_serverWrites->waitAll();
  } catch (const std::exception&) {
    saidAsLostLock();
    throw;
  }
}

void CLocalStorageWriteCache::saidAsLostLock() const {
  // A write refused because another writer holds the lock now (its folder
  // gone with the takeover) fails with what the writer must hear.
  if (m_lock && !m_lock->getHolderToken().isEmpty()) checkLock(true);
}

void CLocalStorageWriteCache::storeFile(const String& fileID, const void* data, int size) {
  checkLock(false);
  CURI cacheFile = m_ownFolder << basq::toString(m_nextCacheFileNumber++);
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
    saidAsLostLock();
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

void CLocalStorageWriteCache::registerEntries(std::vector<Placement>& targets) {
  for (const P<CEntry>& e : m_entries) {
    checkpoint();
    bool known = m_db->findFileEntry(e->getFilename()) != -1;
    int64_t id = m_db->newFileEntry(e->getFilename(), e->getStoreTime(), e->getDataSize());
    CURI target = m_storageFolder << localStorageFileIDToRelURI(id);
    if (!known && m_fileSystem->fileExists(target)) {
      // Another writer's file, if this one lost the lock meanwhile.
      checkLock(true);
      // Otherwise the index was made anew and its IDs restarted, so this
      // move would overwrite a stored file of the old one.
      throw placeTakenError(target, e->getFilename());
    }
    targets.push_back({target, known});
  }
}

void CLocalStorageWriteCache::flush(bool giveBackUploadSlots, bool movesBehind) {
  waitForMoves();
  checkLock(false);
  waitForServerWrites();
  if (m_entries.isEmpty() && (m_reservedUploadSlotCount == 0 || !giveBackUploadSlots)) return;
  std::vector<Placement> targets;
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
  if (!movesBehind || targets.empty()) {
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
  auto moving = std::make_shared<const std::vector<Placement>>(std::move(targets));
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
void CLocalStorageWriteCache::moveRegistered(const std::vector<Placement>& targets) {
  // Files of consecutive IDs share their folder: each folder is made, and
  // listed to sync, once.
  CURI lastFolder;
  for (const Placement& placement : targets) {
    const CURI& target = placement.target;
    CURI folder = target.getParent();
    const bool newFolder = folder != lastFolder;
    checkLock(false);
    if (newFolder) m_fileSystem->ensureFolderExists(folder, 511);
    checkpoint();
    P<CEntry> entry;
    {
      std::lock_guard lock(m_entriesMutex);
      entry = m_entries[0];
    }
    moveIntoPlace(*entry, placement);
    removeOldestEntry();
    if (newFolder) {
      m_foldersToSync.addPlaceOf(target, m_storageFolder);
      lastFolder = std::move(folder);
    }
  }
  checkpoint();
}

// A new row's file goes only where nothing stands; one that replaces its
// name's older file goes over it (its own index's file: any other writer's
// file that could move there left the cache when this writer adopted it).
void CLocalStorageWriteCache::moveIntoPlace(const CEntry& entry, const Placement& placement) {
  const CURI& cacheFile = entry.getCacheFileURI();
  try {
    m_fileSystem->moveFileOrFolder(cacheFile, placement.target, placement.replaces);
  } catch (const basq::CError& e) {
    // Settled by looking, as every answer that may have been lost: an
    // earlier try the storage did but could not confirm leaves the file at
    // its place and gone from the cache.
    const bool waits = m_fileSystem->fileExists(cacheFile);
    if (!waits && holdsEntry(placement.target, entry)) {
      basq::logWarning("The move of the write cache file '" + cacheFile.toString() + "' to '" +
                       placement.target.toString() + "' failed, but the file is at its place: it was done by an "
                       "earlier try.");
      return;
    }
    // Anything else there, or the file gone from the cache, is another
    // writer's doing if this one lost the lock.
    checkLock(true);
    const auto* refused = dynamic_cast<const basq::CFileSystemError*>(&e);
    if (waits && refused && refused->getProblem() == basq::CFileSystemError::alreadyExists)
      throw placeTakenError(placement.target, entry.getFilename());
    throw;
  }
}

// Whether the stored file at uri is this entry's: its name and store time.
bool CLocalStorageWriteCache::holdsEntry(const CURI& uri, const CEntry& entry) {
  P<CLocalStorageFileVerifier> verifier(new CLocalStorageFileVerifier(m_fileSystem.get()));
  try {
    verifier->verifyFile(uri);
  } catch (const std::exception&) {
    return false;
  }
  return verifier->getFilename() == entry.getFilename() && verifier->getStoreTime() == entry.getStoreTime();
}

void CLocalStorageWriteCache::makeDurable() {
  waitForMoves();
  waitForServerWrites();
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
