#include "strx/LocalStorage.h"

#include <cstring>

#include <exception>
#include <vector>

#include "basq/Files.h"
#include "basq/Log.h"
#include "basq/SimpleType.h"
#include "basq/StagedFileUpdate.h"
#include "strx/DataBasedFileID.h"
#include "strx/DataItemHeader.h"
#include "strx/DummyBackupStorageMaintenance.h"
#include "strx/DummyOperation.h"
#include "strx/ErrorConversions.h"
#include "strx/GarbageCollector.h"
#include "tabula/SQLiteDB.h"
#include "tabula/SQLiteTransaction.h"

namespace strx {

using basq::CURI;
using basq::P;
using basq::String;

namespace {

CLocalStorage::PostBackupMaintenanceFactory& maintenanceFactory() {
  static CLocalStorage::PostBackupMaintenanceFactory factory;
  return factory;
}

CStorageLostError::ErrorCode lostCodeOf(basq::CFileSystemError::Problem problem) {
  return problem == 11 ? CStorageLostError::storageSpeedLimitExceeded : CStorageLostError::storageUnavailable;
}

basq::CError missingOnDisk(const String& name) {
  return basq::CError("Local storage file '" + name + "' is in the DB but does not actually exist on disk!");
}

}  // namespace

void CLocalStorage::setPostBackupMaintenanceFactory(PostBackupMaintenanceFactory factory) {
  maintenanceFactory() = std::move(factory);
}

CLocalStorage::CLocalStorage(basq::IFileSystem* fileSystem, const CURI& baseFolder, const CURI& tempFolder,
                             bool withWriteCache, const basq::TPathImpl<basq::CWindowsPathTraits>& postponedOpsFolder,
                             basq::IBase* owner)
    : CSimpleBackupStorageBase(postponedOpsFolder),
      m_fileSystem(fileSystem),
      m_baseFolder(baseFolder),
      m_tempFolder(tempFolder),
      m_indexLocation(baseFolder << "index"),
      m_listingDBs(new CListingDBs(fileSystem, m_indexLocation, tempFolder)),
      m_owner(owner) {
  constexpr bool deleteAllowed = true, dataBasedEnumAllowed = true, needsRegularMaintenance = false;
  constexpr bool synchronous = true, needsKeyForPostRevisionMaintenance = false, onlyRequestedRuns = true;
  constexpr int nonEmptyFileOverhead = -1;
  m_traits = new CBackupStorageTraits(getMaxStoreTimeDeviation(), deleteAllowed, dataBasedEnumAllowed,
                                      needsRegularMaintenance, synchronous, nonEmptyFileOverhead,
                                      needsKeyForPostRevisionMaintenance, onlyRequestedRuns);
  try {
    if (!fileSystem->folderExists(baseFolder)) fileSystem->createFolder(baseFolder, 0x1FF);
  } catch (const basq::CFileSystemError& e) {
    if (e.getProblem() == 1 || e.getProblem() == 11)
      throwLocalStorageLostError(fileSystem, lostCodeOf(e.getProblem()), baseFolder, "CLocalStorage constructor", &e);
    basq::logWarning(e, "Error ensuring that local storage base folder exists. Ignoring.");
  }
  try {
    P<basq::IFileMetaModifier> modifier = fileSystem->createMetaModifier(baseFolder, false);
    modifier->setIndexable(false);
    modifier->applyCachedChanges();
  } catch (const basq::CError& e) {
    basq::logError(e, "Unable to set 'not indexable' attribute on local storage folder '" + baseFolder.toString() +
                          "'. Ignoring.");
  }
  try {
    // A writer holds the storage before it opens the index: a second one
    // is refused before it changes anything, a new index included.
    P<basq::CLockFile> lock = withWriteCache ? CLocalStorageWriteCache::takeLock(fileSystem, baseFolder) : nullptr;
    // A copy of the index that this process read before it held the lock
    // (a reader's, as the plan's check before the run opens) may be older
    // than what the writer before it left: the writer reads it afresh.
    if (lock) tbla::CSQLiteDB::retireWorkingCopy(m_indexLocation);
    // What an earlier writer left on its way into the index goes before it
    // is read: one whose lock this writer took over finds nothing to move.
    if (lock) tbla::CSQLiteDB::settleWriteBackCopies(fileSystem, m_indexLocation);
    m_db = new CLocalStorageDB(fileSystem, m_indexLocation, tempFolder, false);
    m_writer = new CLocalStorageFileWriter();
    if (withWriteCache) m_writeCache = new CLocalStorageWriteCache(fileSystem, baseFolder, m_db.get(), lock);
    m_filesLeftToDelete = !m_db->getFilesToDelete().empty();
  } catch (const basq::CFileSystemError& e) {
    int problem = e.getProblem();
    if (problem == 1 || problem == 8 || problem == 11)
      throwLocalStorageLostError(fileSystem, lostCodeOf(e.getProblem()), baseFolder, "CLocalStorage constructor B",
                                 &e);
    throw;
  }
}

CLocalStorage::~CLocalStorage() {
  // The files this session deleted need no deleting by the next.
  try {
    if (m_db && !m_filesDeleted.empty()) m_db->forgetFilesToDelete(m_filesDeleted);
  } catch (const std::exception& e) {
    basq::logWarning(e, "Cannot record that deleted stored files are gone. The next session deletes them again.");
  }
}

template <class F>
auto CLocalStorage::translated(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    handleSpecialErrorConditions(e);
    throw;
  }
}

void CLocalStorage::handleSpecialErrorConditions(const std::exception& e) {
  tryThrowBetterLocalStorageError(e, m_fileSystem.get(), m_baseFolder, kMinFreeSpace);
}

void CLocalStorage::flushWriteCache() {
  if (m_writeCache) m_writeCache->flush();
}

void CLocalStorage::setFakeStoreFileError(const basq::CError* error) {
  m_fakeStoreError = error ? error->clone() : nullptr;
}

bool CLocalStorage::hasReasonableFreeSpace(basq::IFileSystem* fileSystem, const CURI& folder) {
  try {
    int64_t free = fileSystem->getFreeSpaceInFolder(folder);
    // -1: the file system cannot tell.
    return free == -1 || free >= kMinFreeSpace;
  } catch (const basq::CFileSystemError& e) {
    if (e.getProblem() == basq::CFileSystemError::notSupported) return true;
    throw;
  }
}

P<IOperation> CLocalStorage::checkReasonableFreeSpace() {
  return new COp(new basq::TSimpleType<bool>(hasReasonableFreeSpace(m_fileSystem.get(), m_baseFolder)));
}

void CLocalStorage::storeFileImpl(const String& fileID, const void* data, int32_t size) {
  translated([&] {
    if (m_fakeStoreError) m_fakeStoreError->throwClone();
    if (m_writeCache) {
      m_writeCache->storeFile(fileID, data, size);
      return;
    }
    storeFileDirectly(fileID, data, size);
  });
}

void CLocalStorage::storeFileDirectly(const String& fileID, const void* data, int32_t size) {
  basq::CTime storeTime = basq::CTime::now();
  CURI temp = m_fileSystem->createUniqueFilename(m_baseFolder, String());
  try {
    // Written in full at a temporary name first. A new name is registered
    // and committed before its file moves to its place: a crash never
    // leaves a stored file at a place that the index has not given out. A
    // name stored again keeps its place, so its file moves while the row's
    // new size and time are uncommitted: a failed move rolls the row back
    // to the file that stays.
    basq::CStagedFileUpdate update(m_fileSystem.get(), temp, false, temp);
    m_writer->writeFile(update.getOutStream(), fileID, storeTime, data, size);
    update.getOutStream()->flush();
    syncStorageFolder(m_baseFolder);
    auto moveInto = [&](int64_t id) {
      CURI target = fileIDToURI(id);
      m_fileSystem->ensureFolderExists(target.getParent(), 0x1FF);
      update.changeFileURI(target);
      update.finish(true);
      m_foldersToSync.addPlaceOf(target, m_baseFolder);
    };
    int64_t fileID_ = -1;
    bool known = false;
    {
      tbla::CSQLiteTransaction transaction(m_db.get());
      known = m_db->findFileEntry(fileID) != -1;
      fileID_ = m_db->newFileEntry(fileID, storeTime, size);
      if (!known && fileWithIDActuallyExists(fileID_)) throw placeTakenError(fileIDToURI(fileID_), fileID);
      if (known) moveInto(fileID_);
      transaction.commit();
    }
    if (!known) moveInto(fileID_);
  } catch (const std::exception& e) {
    basq::logError(e, String(), "storing file in local storage");
    try {
      m_fileSystem->deleteFile(temp, true);
    } catch (const std::exception& e2) {
      basq::logError(e2, "Cannot remove the temporary file of a failed store.");
    }
    throw;
  }
  m_fileSystem->deleteFile(temp, true);
}

CLocalStorage::OpenedFile CLocalStorage::openFileData(const String& name, int64_t offset, int64_t size) {
  flushWriteCache();
  OpenedFile opened;
  int64_t id = m_db->findFileEntry(name);
  if (id == -1) return opened;
  if (offset < 0) throw basq::CError("Invalid start offset.", String(), -1);
  if (size < -1) throw basq::CError("Invalid size.", String(), -1);
  try {
    opened.stream = m_fileSystem->createStream(fileIDToURI(id), basq::IIOStream::accessRead,
                                               basq::TFlags<basq::IIOStream::Flags>());
  } catch (const basq::CFileSystemError& e) {
    // A writer killed after its index named the file and before the file
    // left its cache: the next writer moves it; a reader reads it there.
    const CURI waiting = e.getProblem() == basq::CFileSystemError::notFound ? waitingCacheFileOf(name) : CURI();
    if (waiting.isEmpty()) throw;
    try {
      opened.stream =
          m_fileSystem->createStream(waiting, basq::IIOStream::accessRead, basq::TFlags<basq::IIOStream::Flags>());
    } catch (const basq::CFileSystemError& again) {
      // A writer at work moved it meanwhile.
      if (again.getProblem() != basq::CFileSystemError::notFound) throw;
      opened.stream = m_fileSystem->createStream(fileIDToURI(id), basq::IIOStream::accessRead,
                                                 basq::TFlags<basq::IIOStream::Flags>());
    }
  }
  // Only past the file's end is known before the header is read.
  if (offset > 0 && offset > opened.stream->getLength()) throw basq::CError("Invalid start offset.", String(), -1);
  opened.name = name;
  opened.offset = offset;
  opened.size = size;
  return opened;
}

CURI CLocalStorage::waitingCacheFileOf(const String& name) {
  if (m_writeCache) return CURI();
  if (!m_waitingCacheFiles)
    m_waitingCacheFiles = CLocalStorageWriteCache::waitingFiles(m_fileSystem.get(), m_baseFolder);
  const auto it = m_waitingCacheFiles->find(name);
  return it == m_waitingCacheFiles->end() ? CURI() : it->second;
}

namespace {

void checkStoredName(basq::CDataInStream& in, const String& name) {
  in.readInt64();
  String storedName = in.readString();
  if (storedName != name)
    throw basq::CError("Inconsistent names in local storage (name from header: '" + storedName +
                           "'; name from index: '" + name + "').",
                       String(), -1);
}

// A whole file is read in one piece and taken apart in memory: a WebDAV
// stream then makes one request, straight into the buffer, on a connection
// that stays open. Read field by field, its first read asks for the whole
// file but keeps only a little of what comes, and each later field costs a
// request of its own.
P<basq::TBuffer<unsigned char>> readWhole(basq::IIOStream* stream, const String& name, int64_t fileLength) {
  checkLocalStorageFileLength(fileLength, name);
  P<basq::TBuffer<unsigned char>> buffer(new basq::TBuffer<unsigned char>());
  // The read fills it whole, or the buffer is dropped.
  buffer->setUsedForOverwrite(static_cast<size_t>(fileLength));
  basq::CDataInStream(stream).read(buffer->getData(), fileLength);
  int64_t length = 0, dataStart = 0;
  {
    basq::CBufferStream bytes(buffer.get());
    basq::CDataInStream in(bytes);
    length = readLocalStorageFileHeader(in, name);
    dataStart = in.getPosition();
    in.seek(dataStart + length);
    checkStoredName(in, name);
  }
  std::memmove(buffer->getData(), buffer->getData() + dataStart, static_cast<size_t>(length));
  buffer->setUsedForOverwrite(static_cast<size_t>(length));
  return buffer;
}

// Header, bytes and name in file order and nothing read before. A file
// no larger than the bytes asked for is read whole; of a larger one no
// more than those are held.
P<basq::TBuffer<unsigned char>> readOpened(basq::IIOStream* stream, const String& name, int64_t offset, int64_t size) {
  if (offset == 0) {
    const int64_t fileLength = stream->getLength();
    if (fileLength >= 0 && (size == -1 || fileLength <= size)) return readWhole(stream, name, fileLength);
  }
  basq::CDataInStream in(stream);
  const int64_t length = readLocalStorageFileHeader(in, name);
  const int64_t dataStart = in.getPosition();
  if (offset > length) throw basq::CError("Invalid start offset.", String(), -1);
  const int64_t count = (size == -1 || size > length - offset) ? length - offset : size;
  P<basq::TBuffer<unsigned char>> buffer(new basq::TBuffer<unsigned char>());
  // The read fills it whole, or the buffer is dropped.
  buffer->setUsedForOverwrite(static_cast<size_t>(count));
  if (offset != 0) in.seek(dataStart + offset);
  in.read(buffer->getData(), count);
  if (offset + count != length) in.seek(dataStart + length);
  checkStoredName(in, name);
  return buffer;
}

}  // namespace

P<basq::TBuffer<unsigned char>> CLocalStorage::readFileData(const String& name, int64_t offset, int64_t size) {
  return translated([&]() -> P<basq::TBuffer<unsigned char>> {
    OpenedFile opened = openFileData(name, offset, size);
    if (!opened.stream) return nullptr;
    return readOpened(opened.stream.get(), name, offset, size);
  });
}

P<IOperation> CLocalStorage::downloadFile(const String& fileID, int64_t start, int64_t length) {
  return new COp(readFileData(fileID, start, length).get());
}

// One caller's operation: done by the first wait or result asked for; a
// failure comes out of every later one as well.
class CLocalStorage::CDeferredRead : public basq::CBase, public virtual IOperation {
 public:
  CDeferredRead(CLocalStorage* storage, OpenedFile opened) : m_storage(storage), m_opened(std::move(opened)) {}
  bool waitFinished(int) override {
    read();
    return true;
  }
  P<basq::IBase> getResult() override {
    read();
    return m_result;
  }

 private:
  void read() {
    if (m_error) std::rethrow_exception(m_error);
    if (!m_opened.stream) return;
    try {
      m_result = m_storage->translated(
          [&] { return readOpened(m_opened.stream.get(), m_opened.name, m_opened.offset, m_opened.size); });
    } catch (...) {
      m_error = std::current_exception();
    }
    m_opened = OpenedFile();
    if (m_error) std::rethrow_exception(m_error);
  }

  const P<CLocalStorage> m_storage;
  OpenedFile m_opened;
  P<basq::TBuffer<unsigned char>> m_result;
  std::exception_ptr m_error;
};

P<IOperation> CLocalStorage::downloadDataItemPart(const String& dataItemID, int64_t uploadSlotID, int partNumber,
                                                  int64_t start, int64_t length) {
  if (!m_deferredPartReads)
    return CSimpleBackupStorageBase::downloadDataItemPart(dataItemID, uploadSlotID, partNumber, start, length);
  OpenedFile opened = translated([&] {
    return openFileData(CDataBasedFileID::createDataItemPartID(CDataItemID(dataItemID), uploadSlotID, partNumber),
                        start, length);
  });
  if (!opened.stream) return new COp(nullptr);
  return new CDeferredRead(this, std::move(opened));
}

bool CLocalStorage::storageFileExists(const String& fileID) {
  return translated([&] {
    flushWriteCache();
    int64_t id = m_db->findFileEntry(fileID);
    if (id == -1) return false;
    if (fileWithIDActuallyExists(id)) return true;
    basq::logWarning(missingOnDisk(fileID).getMessage());
    return false;
  });
}

void CLocalStorage::deleteStorageFile(const String& fileID, bool) {
  translated([&] {
    flushWriteCache();
    int64_t id = m_db->findFileEntry(fileID);
    if (id != -1) deleteRowAndFile(id);
  });
}

void CLocalStorage::deleteRowAndFile(int64_t id) {
  // The row goes first: a kill in between leaves a file nothing names, not
  // a row that names a file which is gone. The file stays recorded as one
  // to delete, so the next session deletes it if this one could not.
  m_db->deleteFileEntryLeavingFileToDelete(id, m_filesDeleted);
  m_filesDeleted.clear();
  m_fileSystem->deleteFile(fileIDToURI(id), true);
  m_filesDeleted.push_back(id);
}

bool CLocalStorage::needsToWork() { return m_filesLeftToDelete || CSimpleBackupStorageBase::needsToWork(); }

void CLocalStorage::work() {
  if (m_filesLeftToDelete) {
    deleteFilesLeftToDelete();
    return;
  }
  CSimpleBackupStorageBase::work();
}

void CLocalStorage::deleteFilesLeftToDelete() {
  m_filesLeftToDelete = false;
  std::vector<int64_t> deleted;
  try {
    flushWriteCache();
    for (int64_t id : m_db->getFilesToDelete()) {
      m_fileSystem->deleteFile(fileIDToURI(id), true);
      deleted.push_back(id);
    }
  } catch (const std::exception& e) {
    // The rest waits for the next session; a run is not held up by files
    // that nothing names.
    basq::logWarning(e, "Cannot delete a stored file whose index row was deleted. It is tried again later.");
  }
  translated([&] { m_db->forgetFilesToDelete(deleted); });
}

std::vector<String> CLocalStorage::namesWithPrefix(const String& prefix) {
  std::vector<String> names;
  P<tbla::CSQLiteCursor> cursor = m_db->findFileEntriesWithNamePrefix_Sorted_Locking(prefix, String());
  while (cursor->next()) names.push_back(cursor->getText(0));
  return names;
}

void CLocalStorage::deleteFilesWithPrefix(const String& prefix) {
  translated([&] {
    flushWriteCache();
    for (const String& name : namesWithPrefix(prefix)) deleteStorageFile(name, true);
  });
}

void CLocalStorage::deleteFilesWithPrefixExcept(const String& prefix, const String& keptPrefix) {
  // This session's own files in the write cache are kept.
  for (const String& name : storedNamesWithPrefix(prefix))
    if (!name.startsWith(keptPrefix)) deleteStorageFile(name, true);
}

std::vector<String> CLocalStorage::storedNamesWithPrefix(const String& prefix) {
  std::vector<String> names;
  translated([&] {
    // What an earlier session left is in the index; the write cache holds
    // this session's own files, and a killed session's until a flush takes
    // them into the index.
    if (m_writeCache && m_writeCache->holdsAdoptedFiles()) flushWriteCache();
    names = namesWithPrefix(prefix);
  });
  return names;
}

void CLocalStorage::renameFilesWithPrefix(const String& oldPrefix, const String& newPrefix) {
  translated([&] {
    flushWriteCache();
    for (const String& oldName : namesWithPrefix(oldPrefix)) {
      String newName = newPrefix + oldName.substr(oldPrefix.size());
      P<basq::TBuffer<unsigned char>> data = readFileData(oldName, 0, -1);
      if (data) storeFileImpl(newName, data->getData(), static_cast<int32_t>(data->getUsed()));
      flushWriteCache();
      int64_t id = m_db->findFileEntry(oldName);
      if (!data || id == -1)
        throw basq::CError("Internal error: old file vanished from local storage DB during rename operation (name: '" +
                               oldName + "').",
                           String(), -1);
      deleteRowAndFile(id);
    }
  });
}

// A run begins by writing its ID to the index: a storage that went away
// just then is as lost as one that goes during the run.
int64_t CLocalStorage::newRunID() {
  return translated([&] { return m_db->newRunID(); });
}

P<IOperation> CLocalStorage::beginDataItemUpload(const String& dataItemID, const String& baseDataItemID,
                                                 const String& folderRevisionID) {
  return translated([&]() -> P<IOperation> {
    String head = CDataBasedFileID::createDataItemHeadID(CDataItemID(dataItemID));
    bool present = false;
    int64_t id = m_db->findFileEntry(head);
    if (id != -1) {
      present = fileWithIDActuallyExists(id);
      if (!present) basq::logWarning(missingOnDisk(head).getMessage());
    }
    if (!present && m_writeCache) present = m_writeCache->hasEntryForFile(head);
    int64_t slot = -1;
    if (!present) {
      slot = m_writeCache ? m_writeCache->newUploadSlotID() : m_db->newUploadSlotID();
      if (!baseDataItemID.isEmpty() && !m_beginLeavesLinksToCaller)
        uploadDataItemToDataItemLink(dataItemID, baseDataItemID);
    }
    if (!m_beginLeavesLinksToCaller) uploadFolderRevisionToDataItemLink(folderRevisionID, dataItemID);
    return new COp(new basq::TSimpleType<int64_t>(slot));
  });
}

bool CLocalStorage::deleteOrphanedDataItemSafely(const CDataItemID& id, String* baseDataItemID) {
  return translated([&] {
    flushWriteCache();
    std::vector<String> doomed;
    String head;
    for (const String& name : namesWithPrefix(u"D-" + id.toString() + u"-")) {
      CDataBasedFileID fileID(name);
      if (fileID.getType() == CDataBasedFileID::typeHead) {
        head = name;
      } else if (fileID.getType() != CDataBasedFileID::typePart) {
        return false;  // another item builds on it, or a folder revision refers to it
      }
      doomed.push_back(name);
    }
    String base;
    if (!head.isEmpty()) {
      try {
        P<basq::TBuffer<unsigned char>> bytes =
            readFileData(head, 0, CDataItemHeader::getWorstCaseSizeWithoutPayloadSizes());
        if (!bytes) throw basq::CError("head vanished");
        P<basq::CBufferStream> stream(new basq::CBufferStream(bytes.get()));
        basq::CDataInStream in(stream.get());
        CDataItemHeader header;
        header.load(in, false);
        base = header.getBaseDataItemID();
      } catch (const std::exception& e) {
        basq::logError(e, "Error parsing header of data item '" + head +
                              "' in deleteOrphanedDataItemSafely. Probably corrupted. If a link to a base item exists "
                              "then it will not be deleted.");
      }
    }
    if (!base.isEmpty()) doomed.push_back(CDataBasedFileID::createDataItemToDataItemLinkID(id, CDataItemID(base)));
    for (const String& name : doomed) deleteStorageFile(name, false);
    if (baseDataItemID) *baseDataItemID = base;
    return true;
  });
}

P<CRunList> CLocalStorage::getRunList(const basq::CTime& ignoreTime, int64_t minRunID, int64_t maxRunID) {
  return translated([&] {
    flushWriteCache();
    P<CRunList> list(new CRunList());
    P<CLocalStorageDB::CPagedEntryEnum> e = m_db->enumFileEntriesWithNamePrefix_Sorted(u"R-", String());
    P<CRunListEntry> current;
    while (e->next()) {
      String name = e->getFilename();
      String rest = name.substr(2);
      size_t dash = rest.find(u'-');
      String suffix = dash == String::npos ? String() : rest.substr(dash);
      int64_t runID;
      try {
        runID = basq::parseHexInt64(dash == String::npos ? rest : rest.left(dash));
      } catch (const basq::CError&) {
        basq::logError("Error extracting run ID from run file name '" + name + "'. Ignoring.");
        runID = -1;
      }
      if (runID < minRunID || (maxRunID != -1 && runID > maxRunID)) continue;
      if (!current || current->getRunID() != runID) {
        if (current) list->filterLastEntryWithIgnoreTime(ignoreTime);
        current = new CRunListEntry(runID, runTypeFull, basq::CTime(), basq::CTime(), basq::CTime());
        list->getEntries().add(current);
      }
      basq::CTime time = e->getStoreTime();
      if (suffix.isEmpty()) {
        current->setLegacyStoreTime(time);
      } else if (suffix == u"-B-F") {
        current->setBeginTime(time);
        current->setRunType(runTypeFull);
      } else if (suffix == u"-B-P") {
        current->setBeginTime(time);
        current->setRunType(runTypePartial);
      } else if (suffix == u"-E") {
        current->setEndTime(time);
      }
    }
    if (current) list->filterLastEntryWithIgnoreTime(ignoreTime);
    return list;
  });
}

P<IOperation> CLocalStorage::listRuns(int64_t minRunID, int64_t maxRunID) {
  P<CRunList> list = getRunList(basq::CTime(), minRunID, maxRunID);
  list->sortEntries();
  return new COp(list.get());
}

P<IOperation> CLocalStorage::listLastRuns(int64_t count, bool alwaysIncludeLastFullFinished,
                                          const basq::CTime& ignoreStartTime) {
  P<CRunList> list = getRunList(ignoreStartTime, 0, -1);
  list->sortAndKeepOnlyLastEntries(count, alwaysIncludeLastFullFinished, ignoreStartTime);
  return new COp(list.get());
}

P<IOperation> CLocalStorage::loadLatestRunID() {
  return translated([&]() -> P<IOperation> {
    flushWriteCache();
    int64_t latest = -1;
    P<CLocalStorageDB::CPagedEntryEnum> e = m_db->enumFileEntriesWithNamePrefix_Sorted(u"R-", String());
    while (e->next()) {
      String name = e->getFilename();
      String rest = name.substr(2);
      if (rest.find(u'-') != String::npos) continue;
      try {
        latest = std::max(latest, basq::parseHexInt64(rest));
      } catch (const basq::CError&) {
        basq::logError("Error extracting run ID from run file name '" + name + "'. Ignoring.");
      }
    }
    return new COp(new basq::TSimpleType<int64_t>(latest));
  });
}

P<IDataBasedFileEnum> CLocalStorage::createDataBasedFileEnum(basq::CDataInStream& state) {
  return translated([&]() -> P<IDataBasedFileEnum> {
    flushWriteCache();
    return new CDataBasedFileEnum(m_listingDBs.get(), m_baseFolder, &state);
  });
}

P<IDataBasedFileEnum> CLocalStorage::createDataBasedFileEnum() {
  return translated([&]() -> P<IDataBasedFileEnum> {
    flushWriteCache();
    return new CDataBasedFileEnum(m_listingDBs.get(), m_baseFolder, nullptr);
  });
}

P<IFolderBasedFileEnum> CLocalStorage::createFolderBasedFileEnum(basq::CDataInStream& state) {
  return translated([&]() -> P<IFolderBasedFileEnum> {
    flushWriteCache();
    return new CFolderBasedFileEnum(m_listingDBs.get(), m_baseFolder, String(), &state);
  });
}

P<IFolderBasedFileEnum> CLocalStorage::createFolderBasedFileEnum(const String& folderPrefix) {
  return translated([&]() -> P<IFolderBasedFileEnum> {
    flushWriteCache();
    return new CFolderBasedFileEnum(m_listingDBs.get(), m_baseFolder, folderPrefix, nullptr);
  });
}

P<IBackupStorageMaintenance> CLocalStorage::createPostBackupMaintenance(basq::CDataInStream* state,
                                                                        reliq::CPasswordKeyCache* keys) {
  translated([&] { flushWriteCache(); });
  if (maintenanceFactory()) return maintenanceFactory()(this, keys, nullptr, state);
  return new CGarbageCollector(this, new CBackupStorageRunStatusProvider(this), keys, state);
}

P<IBackupStorageMaintenance> CLocalStorage::createPostBackupMaintenance(const basq::CTime& time,
                                                                        reliq::CPasswordKeyCache* keys) {
  translated([&] { flushWriteCache(); });
  if (maintenanceFactory()) return maintenanceFactory()(this, keys, &time, nullptr);
  return new CGarbageCollector(this, new CBackupStorageRunStatusProvider(this), keys, time, time);
}

P<IBackupStorageMaintenance> CLocalStorage::createRegularMaintenance(basq::CDataInStream*, reliq::CPasswordKeyCache*) {
  return new CDummyBackupStorageMaintenance();
}

P<IBackupStorageMaintenance> CLocalStorage::createRegularMaintenance(const basq::CTime&, reliq::CPasswordKeyCache*) {
  return new CDummyBackupStorageMaintenance();
}

P<IOperation> CLocalStorage::flushStagingCaches() {
  translated([&] { flushWriteCache(); });
  return CSimpleBackupStorageBase::flushStagingCaches();
}

P<IOperation> CLocalStorage::makeChangesCrashSafe() {
  return translated([&]() -> P<IOperation> {
    // Cache files still on their way to a server are written first.
    if (m_writeCache && !m_baseFolder.isFileURI()) m_writeCache->makeDurable();
    if (m_baseFolder.isFileURI() && m_baseFolder.getHost().isEmpty()) {
      // Only what this storage wrote: a sync of the whole file system would
      // also wait for every other program's writes there. Files stored
      // directly are synced as they are stored, the folders they entered
      // here. The cache is flushed too: it holds up to hundreds of files,
      // which no reader of the index would see after a crash until the next
      // run adopts them.
      if (m_writeCache) m_writeCache->makeDurableAndListed();
      m_foldersToSync.syncAll();
    }
    return new CDummyOperation();
  });
}

// Enumerations.

namespace {

// Rethrows nothing itself: a missing index (or one that cannot be asked for)
// becomes a storage-lost error, otherwise the caller rethrows.
void translateEnumError(basq::IFileSystem* fileSystem, const CURI& indexLocation, const CURI& baseFolder,
                        const std::exception& e, const char* context) {
  bool exists;
  try {
    exists = fileSystem->fileExists(indexLocation);
  } catch (const basq::CFileSystemError& test) {
    int problem = test.getProblem();
    if (problem != 1 && problem != 8 && problem != 11) throw;
    throwLocalStorageLostError(fileSystem, lostCodeOf(test.getProblem()), baseFolder, context, &e);
  }
  if (!exists) throwLocalStorageLostError(fileSystem, CStorageLostError::storageUnavailable, baseFolder, context, &e);
}

}  // namespace

std::optional<CLocalStorage::CListingDBs::FileIdentity> CLocalStorage::CListingDBs::identityNow() const {
  if (!m_indexLocation.isFileURI() || m_indexLocation.isNetworkFileURI()) return FileIdentity();
  try {
    P<basq::IFileInfoBase> info = m_fileSystem->getFileInfo(m_indexLocation, true);
    return FileIdentity{info->tryGetVolumeID(), info->tryGetID()};
  } catch (const basq::CError&) {
    // A new connection meets the error.
    return std::nullopt;
  }
}

CLocalStorage::CListingDBs::Connection CLocalStorage::CListingDBs::take() {
  std::vector<Connection> kept;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    kept.swap(m_kept);
  }
  const std::optional<FileIdentity> now = identityNow();
  Connection taken;
  for (Connection& c : kept) {
    // One whose file is no longer the index goes.
    if (!now || c.identity != now || !c.db->readsCurrentWorkingCopy()) continue;
    if (!taken.db)
      taken = std::move(c);
    else
      giveBack(std::move(c));
  }
  if (taken.db) return taken;
  taken.identity = now;
  taken.db = CLocalStorageDB::openForListing(m_fileSystem.get(), m_indexLocation, m_tempFolder);
  return taken;
}

void CLocalStorage::CListingDBs::giveBack(Connection connection) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_kept.size() < kMaxKept) m_kept.push_back(std::move(connection));
}

CLocalStorage::CDataBasedFileEnum::CDataBasedFileEnum(CListingDBs* dbs, const CURI& baseFolder,
                                                      basq::CDataInStream* state)
    : m_dbs(dbs), m_connection(dbs->take()), m_baseFolder(baseFolder) {
  String start;
  if (state) {
    if (state->readUInt8() != 1)
      throw CStreamFormatError("Invalid state data version for CLocalStorage::CDataBasedFileEnum",
                               CStreamFormatError::unsupportedVersion);
    start = state->readString();
    m_currStoreTime = basq::CTime::fromMicros(state->readInt64());
    if (!start.isEmpty()) m_currFileID = CDataBasedFileID(start);
  }
  m_enum = m_connection.db->enumFileEntriesWithNamePrefix_Sorted(u"D-", start);
}

bool CLocalStorage::CDataBasedFileEnum::next() {
  try {
    if (!m_enum->next()) return false;
    String name = m_enum->getFilename();
    if (!name.startsWith(u"D-"))
      throw basq::CError("Internal error: local storage data based file enumeration returned file with wrong prefix.",
                         String(), -1);
    m_currFileID = CDataBasedFileID(name);
    m_currStoreTime = m_enum->getStoreTime();
    return true;
  } catch (const std::exception& e) {
    handleSpecialErrorConditions(e);
    throw;
  }
}

CLocalStorage::CDataBasedFileEnum::~CDataBasedFileEnum() {
  m_enum = nullptr;
  if (!m_failed) m_dbs->giveBack(std::move(m_connection));
}

void CLocalStorage::CDataBasedFileEnum::handleSpecialErrorConditions(const std::exception& e) {
  m_failed = true;
  translateEnumError(m_dbs->getFileSystem(), m_dbs->getIndexLocation(), m_baseFolder, e,
                     "CLocalStorage::CDataBasedFileEnum::handleSpecialErrorConditions");
}

void CLocalStorage::CDataBasedFileEnum::storeState(basq::CDataOutStream& out) const {
  out.writeUInt8(1);
  out.writeString(m_currFileID.toString());
  out.writeInt64(m_currStoreTime.toMicros());
}

CLocalStorage::CFolderBasedFileEnum::CFolderBasedFileEnum(CListingDBs* dbs, const CURI& baseFolder,
                                                          const String& folderPrefix, basq::CDataInStream* state)
    : m_dbs(dbs), m_connection(dbs->take()), m_baseFolder(baseFolder), m_folderPrefix(folderPrefix) {
  String start;
  if (state) {
    uint8_t version = state->readUInt8();
    if (version != 1 && version != 2)
      throw CStreamFormatError("Invalid state data version for CLocalStorage::CFolderBasedFileEnum",
                               CStreamFormatError::unsupportedVersion);
    m_folderPrefix = version == 2 ? state->readString() : String();
    start = state->readString();
    m_currStoreTime = basq::CTime::fromMicros(state->readInt64());
    if (!start.isEmpty()) m_currFileID = CFolderBasedFileID(start);
  }
  m_enum = m_connection.db->enumFileEntriesWithNamePrefix_Sorted(namePrefix(), start);
}

String CLocalStorage::CFolderBasedFileEnum::namePrefix() const {
  return m_folderPrefix.isEmpty() ? String(u"F-") : u"F-" + m_folderPrefix + u"-";
}

bool CLocalStorage::CFolderBasedFileEnum::next() {
  try {
    if (!m_enum->next()) return false;
    String name = m_enum->getFilename();
    if (!name.startsWith(namePrefix()))
      throw basq::CError(
          "Internal error: local storage folder based file enumeration returned file with wrong prefix.", String(), -1);
    m_currFileID = CFolderBasedFileID(name);
    m_currStoreTime = m_enum->getStoreTime();
    return true;
  } catch (const std::exception& e) {
    handleSpecialErrorConditions(e);
    throw;
  }
}

CLocalStorage::CFolderBasedFileEnum::~CFolderBasedFileEnum() {
  m_enum = nullptr;
  if (!m_failed) m_dbs->giveBack(std::move(m_connection));
}

void CLocalStorage::CFolderBasedFileEnum::handleSpecialErrorConditions(const std::exception& e) {
  m_failed = true;
  translateEnumError(m_dbs->getFileSystem(), m_dbs->getIndexLocation(), m_baseFolder, e,
                     "CLocalStorage::CFolderBasedFileEnum::handleSpecialErrorConditions");
}

void CLocalStorage::CFolderBasedFileEnum::storeState(basq::CDataOutStream& out) const {
  out.writeUInt8(2);
  out.writeString(m_folderPrefix);
  out.writeString(m_currFileID.toString());
  out.writeInt64(m_currStoreTime.toMicros());
}

}  // namespace strx
