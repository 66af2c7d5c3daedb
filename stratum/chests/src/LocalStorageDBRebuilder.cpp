#include "strx/LocalStorageDBRebuilder.h"

#include <cstdint>
#include <limits>

#include "basq/Error.h"
#include "basq/Log.h"
#include "strx/DataBasedFileID.h"
#include "strx/EngineErrors.h"
#include "strx/IndexCopies.h"
#include "strx/LocalStorageFile.h"
#include "FolderWalkState.h"

namespace strx {

using basq::CURI;
using basq::P;
using basq::String;

namespace {
// A run ID or upload slot that no next one can follow.
constexpr int64_t kNoNextID = std::numeric_limits<int64_t>::max();
}  // namespace

CLocalStorageDBRebuilder::CLocalStorageDBRebuilder(basq::IFileSystem* fileSystem, const CURI& storageFolder,
                                                   const CURI& tempFolder)
    : m_fileSystem(fileSystem),
      m_storageFolder(storageFolder.toNormalized()),
      m_tempFolder(tempFolder),
      m_rebuildDBFile(m_storageFolder << "index-rebuild") {
  m_pendingFolders.add(m_storageFolder);
}

CLocalStorageDBRebuilder::~CLocalStorageDBRebuilder() { closeDB(); }

void CLocalStorageDBRebuilder::closeDB() {
  if (!m_db) return;
  try {
    while (m_db->getTransactionDepth() > 0) m_db->rollback();
  } catch (const basq::CError&) {
  }
  m_db = nullptr;
}

void CLocalStorageDBRebuilder::deleteSideFiles(const CURI& db) {
  const String name = db.getName();
  for (const char* suffix : {"-journal", "-wal", "-shm"}) m_fileSystem->deleteFile(db.getParent() << (name + suffix), true);
}

void CLocalStorageDBRebuilder::initLocalStorageDBAndTransaction() {
  m_db = new CLocalStorageDB(m_fileSystem.get(), m_rebuildDBFile, m_tempFolder);
  m_db->begin();
}

void CLocalStorageDBRebuilder::work() {
  switch (m_step) {
    case stepInit: workInitDB(); break;
    case stepRebuildEntries: workRebuildFileEntries(); break;
    case stepFinalize: workFinalizeDB(); break;
    default: break;
  }
}

void CLocalStorageDBRebuilder::workInitDB() {
  if (!m_db) {
    // A journal left by an earlier, killed attempt would be rolled into the
    // new file.
    m_fileSystem->deleteFile(m_rebuildDBFile, true);
    deleteSideFiles(m_rebuildDBFile);
    initLocalStorageDBAndTransaction();
  }
  m_step = stepRebuildEntries;
}

void CLocalStorageDBRebuilder::workRebuildFileEntries() {
  for (;;) {
    if (!m_listing) {
      if (m_pendingFolders.isEmpty()) {
        m_step = stepFinalize;
        return;
      }
      const CURI folder = m_pendingFolders.front();
      // A stored state can name any folder; only the storage's are walked.
      if (!m_storageFolder.contains(folder)) {
        m_pendingFolders.pop_front();
        continue;
      }
      m_listing = m_fileSystem->getFolderContents(folder);
      m_currFolder = folder;
      m_pendingFolders.pop_front();
    }
    if (!m_resumeName.isEmpty()) {
      while (m_listing->nextItem())
        if (m_listing->getItemName() == m_resumeName) {
          m_resumeName = String();
          break;
        }
    }
    if (m_resumeName.isEmpty() && m_listing->nextItem()) {
      // Entries that are no stored file or folder cost no call.
      if (handleEntry()) return;
      continue;
    }
    m_resumeName = String();
    m_listing = nullptr;
  }
}

bool CLocalStorageDBRebuilder::handleEntry() {
  const String name = m_listing->getItemName();
  P<basq::IFileInfoBase> info = m_listing->getItemInfo();
  if (info->isHidden()) return false;
  try {
    if (basq::parseInt64(name) < 0) return false;
  } catch (const basq::CError&) {
    return false;
  }
  const CURI uri = m_currFolder << name;
  // Links (type 3) are not followed: they could lead out of the storage.
  if (info->getType() == basq::IFileInfoBase::typeFolder) {
    m_pendingFolders.add(uri);
    return true;
  }
  if (info->getType() != basq::IFileInfoBase::typeFile) return false;
  int64_t id = -1;
  try {
    id = localStorageRelURIToFileID(uri.toRelative(m_storageFolder));
  } catch (const basq::CError&) {
    return false;
  }
  if (id == -1) return false;
  updateCounterValues(addDBEntryForFile(uri, id));
  return true;
}

String CLocalStorageDBRebuilder::addDBEntryForFile(const CURI& file, int64_t id) {
  P<CLocalStorageFileReader> reader(new CLocalStorageFileReader(m_fileSystem.get(), file));
  const String name = reader->getFilename();
  basq::CTime storeTime;
  int64_t size = -1;
  // A row that a resumed walk meets again (it was committed after the state
  // the walk resumed from was written) is kept as it is.
  if (m_db->findFileEntryByID(id, &storeTime, &size) == name && storeTime == reader->getStoreTime() &&
      size == reader->getDataSize())
    return name;
  m_db->rawInsertFileEntry(id, name, reader->getStoreTime(), reader->getDataSize());
  return name;
}

void CLocalStorageDBRebuilder::updateCounterValues(const String& s) {
  if (s.startsWith(String("R-"))) {
    const size_t dash = s.find(u'-', 2);
    const String text = s.substr(2, dash == String::npos ? String::npos : dash - 2);
    try {
      const int64_t runID = basq::parseHexInt64(text);
      // No run follows the largest ID: a name that holds it was not written by a run.
      if (runID != -1 && runID != kNoNextID && runID >= m_nextRunID) m_nextRunID = runID + 1;
    } catch (const basq::CError& e) {
      basq::logError(e, "CLocalStorageDBRebuilder: Error parsing runID from run file name '" + s +
                            "'. Maybe not a run file after all?");
    }
  } else if (s.startsWith(String("D-"))) {
    try {
      const CDataBasedFileID id(s);
      if (id.getType() == CDataBasedFileID::typePart) {
        const int64_t slot = id.getDataItemPartUniqueItemNum();
        if (slot != -1 && slot != kNoNextID && slot >= m_nextUploadSlotID) m_nextUploadSlotID = slot + 1;
      }
    } catch (const basq::CError& e) {
      basq::logError(e, "CLocalStorageDBRebuilder: Error parsing data based file ID '" + s +
                            "'. Maybe not a data based file after all?");
    }
  }
}

void CLocalStorageDBRebuilder::workFinalizeDB() {
  m_db->setNextUploadSlotID(m_nextUploadSlotID);
  m_db->setNextRunID(m_nextRunID);
  m_db->commit();
  m_db = nullptr;
  // SQLite takes an "index-journal" beside "index" for the index's own and
  // rolls it back into whatever file is there: the old index's journal and
  // WAL files go before the new index takes the name.
  const CURI index = m_storageFolder << "index";
  deleteSideFiles(index);
  // Where the service holds several objects named "index", the move would
  // replace only one of them.
  settleIndexCopies(m_fileSystem.get(), m_storageFolder, m_tempFolder, IndexCopiesUse::rebuilding);
  {
    P<basq::IIOStream> s = m_fileSystem->createStream(m_rebuildDBFile, basq::IIOStream::accessReadWrite,
                                                      basq::TFlags<basq::IIOStream::Flags>());
    s->flush();
    s->close();
  }
  m_fileSystem->moveFileOrFolder(m_rebuildDBFile, index, true);
  syncStorageFolder(m_storageFolder);
  m_step = stepFinished;
}

void CLocalStorageDBRebuilder::storeState(basq::CDataOutStream& out) {
  out.writeUInt8(1);
  out.writeUInt8(static_cast<uint8_t>(m_step));
  out.writeString(m_storageFolder.toString(false));
  out.writeInt64(m_nextUploadSlotID);
  out.writeInt64(m_nextRunID);
  storeFolderWalk(out, m_currFolder, m_pendingFolders, m_listing ? m_listing->getItemName() : m_resumeName);
  if (m_db) {
    m_db->commit();
    m_db->begin();
  }
}

void CLocalStorageDBRebuilder::loadState(basq::CDataInStream& in) {
  const uint8_t version = in.readUInt8();
  if (version != 1)
    throw CStreamFormatError("Invalid local storage db rebuilder state version " + basq::toString(int(version)),
                             CStreamFormatError::unsupportedVersion);
  const uint8_t step = in.readUInt8();
  if (step > stepFinished)
    throw CStreamFormatError("Invalid local storage db rebuilder state", CStreamFormatError::invalidContent);
  const CURI loaded(in.readString());
  if (!(loaded == m_storageFolder)) {
    basq::CProps props;
    props.set("func", "CLocalStorageDBRebuilder::loadState");
    props.set("initialStorageFolderURI", m_storageFolder.toString());
    props.set("loadedStorageFolderURI", loaded.toString());
    basq::logWarning(basq::CError("Loaded StorageFolderURI differs from initialized URI. Using loaded URI...",
                                  String(), -1, props));
    m_storageFolder = loaded;
    m_rebuildDBFile = m_storageFolder << "index-rebuild";
  }
  m_nextUploadSlotID = in.readInt64();
  m_nextRunID = in.readInt64();
  m_step = step;
  m_listing = nullptr;
  m_currFolder = CURI();
  loadFolderWalk(in, m_pendingFolders, m_resumeName);
  if ((m_step == stepRebuildEntries || m_step == stepFinalize) && !m_db) {
    // The rows the state counts on went with "index-rebuild": it was renamed
    // to "index" after the state was stored, or removed. Resuming would
    // finish an index without them; walking again loses nothing.
    if (!m_fileSystem->fileExists(m_rebuildDBFile)) {
      restartWalk();
      return;
    }
    initLocalStorageDBAndTransaction();
  }
}

void CLocalStorageDBRebuilder::restartWalk() {
  m_step = stepInit;
  m_nextUploadSlotID = 1;
  m_nextRunID = 1;
  m_resumeName = String();
  m_pendingFolders.clear();
  m_pendingFolders.add(m_storageFolder);
}

}  // namespace strx
