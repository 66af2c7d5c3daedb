#include "strx/Restorer.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>

#include "basq/LocalFileSystem.h"
#include "basq/Log.h"
#include "basq/SystemAccountManager.h"
#include "strx/BackupParams.h"
#include "strx/CompressEncrypt.h"
#include "strx/DataItemID.h"
#include "strx/FolderListing.h"
#include "strx/RestoreNames.h"
#include "strx/RestoreTimeKept.h"

namespace strx {

namespace {

// What the controller reports while files before it are still being
// written: held until the restorer can pass it on in its place.
class CHeldRestoreReports : public basq::CBase, public virtual IRestoreHandler {
 public:
  std::vector<std::function<void(IRestoreHandler*)>> held;

  void onNextFolderError(const CBackupPath& path, const basq::CError& error) override {
    hold([path, e = basq::PC<basq::CError>(error.clone())](IRestoreHandler* h) { h->onNextFolderError(path, *e); });
  }
  void onNextItemError(const CBackupPath& path, const basq::CError& error) override {
    hold([path, e = basq::PC<basq::CError>(error.clone())](IRestoreHandler* h) { h->onNextItemError(path, *e); });
  }
  void onRestoreItemError(const CBackupPath& path, const basq::CError& error) override {
    hold([path, e = basq::PC<basq::CError>(error.clone())](IRestoreHandler* h) { h->onRestoreItemError(path, *e); });
  }
  void onPreserveDestFolderModifiedTimeError(const basq::CURI& uri, const basq::CError& error) override {
    hold([uri, e = basq::PC<basq::CError>(error.clone())](IRestoreHandler* h) {
      h->onPreserveDestFolderModifiedTimeError(uri, *e);
    });
  }
  void onCreateDestFolderError(const basq::CURI& uri, const basq::CError& error) override {
    hold([uri, e = basq::PC<basq::CError>(error.clone())](IRestoreHandler* h) { h->onCreateDestFolderError(uri, *e); });
  }
  void onVolumeRestoreBegin(const basq::CURI& uri, const basq::String& device) override {
    hold([uri, device](IRestoreHandler* h) { h->onVolumeRestoreBegin(uri, device); });
  }
  void onVolumeRestoreError(int64_t position, const basq::CError& error) override {
    hold([position, e = basq::PC<basq::CError>(error.clone())](IRestoreHandler* h) {
      h->onVolumeRestoreError(position, *e);
    });
  }
  void onVolumeRestoreFatalError(const basq::CError& error) override {
    hold([e = basq::PC<basq::CError>(error.clone())](IRestoreHandler* h) { h->onVolumeRestoreFatalError(*e); });
  }
  void onVolumeRestoreEnd(const basq::CURI& uri, const basq::String& device) override {
    hold([uri, device](IRestoreHandler* h) { h->onVolumeRestoreEnd(uri, device); });
  }

 private:
  void hold(std::function<void(IRestoreHandler*)> report) { held.push_back(std::move(report)); }
};

}  // namespace

CRestorer::CRestorer(IReadOnlyBackupStorage* storage, reliq::CPasswordKeyCache* keyCache,
                     IRestoreController* controller, basq::IFileSystem* fileSystem, const basq::CURI& destFolderURI,
                     IRestoreHandler* handler, bool restorePermissions, const CRunOptions& options)
    : m_storage(storage),
      m_keyCache(keyCache),
      m_controller(controller),
      m_fileSystem(fileSystem),
      m_handler(handler),
      m_restorePermissions(restorePermissions) {
  requireAbsoluteDestFolderURI(destFolderURI, "CRestorer constructor");
  m_destFolderURI = destFolderURI.toNormalized();
  if (auto* anchored = dynamic_cast<basq::CAnchoredFileSystem*>(fileSystem); anchored && anchored->holds(m_destFolderURI))
    m_anchored = anchored;
  m_uriDatabase = new CURIDatabase();
  m_writers = CPieceWorkers::forRun(options, {kMaxWriterBytesInFlight, kDefaultWriterCount});
  if (m_writers) {
    m_serialStorage = new CSerialStorageReads(storage);
    // Downloads go one at a time through the lock: more threads than this
    // only open part files at once.
    m_readAhead = new CDataItemReadAhead(m_serialStorage.get(), keyCache, std::min(m_writers->getThreadCount(), 6));
    m_downloader = new CDataItemDownloader(m_serialStorage.get(), m_readAhead.get());
    m_heldReports = new CHeldRestoreReports();
    m_controller->setRestoreHandler(m_heldReports.get());
    // The writers of one folder mostly read the same few batches.
    m_extracter = new CDataBatchDataExtracter(m_serialStorage.get(), keyCache,
                                              4 + std::min(m_writers->getThreadCount(), 4));
    // Two threads: one opens a batch while the other downloads the next.
    m_batchReadAhead = new CBatchReadAhead(m_extracter.get(), 2);
    // The next folders' indexes and batches come in while this one is written.
    m_controller->setFolderReadAhead(&m_serialStorage->getLock(), m_batchReadAhead.get());
    // Called within the controller's step, which holds the storage lock
    // that a writer or the read-ahead bringing in this batch needs.
    m_controller->setBatchEntrySource([this](const basq::String& batchID) NO_THREAD_SAFETY_ANALYSIS {
      basq::CMutex& lock = m_serialStorage->getLock();
      lock.unlock();
      struct Relock {
        basq::CMutex& mutex;
        ~Relock() { mutex.lock(); }
      } relock{lock};
      return m_extracter->listEntries(CDataBatchID(batchID).toString());
    });
  } else {
    m_extracter = new CDataBatchDataExtracter(storage, keyCache, 4);
    m_downloader = new CDataItemDownloader(storage);
    m_controller->setRestoreHandler(handler);
  }
  basq::changeProcessPrivilege(u"SeSecurityPrivilege", true);
  basq::changeProcessPrivilege(u"SeRestorePrivilege", true);
}

CRestorer::~CRestorer() {
  if (!m_batchReadAhead) return;
  m_controller->setBatchEntrySource(nullptr);
  m_controller->setFolderReadAhead(nullptr, nullptr);
}

void CRestorer::reportError(const basq::CError& e, const basq::String& message) {
  basq::logError(e, message, basq::String());
  ++m_errorCount;
}

basq::String CRestorer::currentItemName() const {
  try {
    basq::P<CFolderIndexReader> reader = m_controller->getCurrItemReader();
    return reader ? reader->getCurrName() : basq::String();
  } catch (const basq::CError&) {
    return basq::String();
  }
}

// An error fails as much as it leaves unknown: one while advancing to the
// next folder ends the restore, one while advancing to the next item skips
// the rest of that folder, and one while restoring an item fails that item.
void CRestorer::work() {
  if (m_state == Finished) return;
  switch (m_state) {
    case GoToNextFolder:
      try {
        if (m_fakeNextFolder) m_fakeNextFolder->throwClone();
        workGoToNextFolder();
      } catch (const basq::CError& e) {
        passOnHeldReports();
        takeInWrittenItems();
        CBackupPath folder = m_controller->getCurrFolderOrigPath();
        reportError(e, "Error advancing to next folder after '" + folder.getPath() + "'. Aborting restore.");
        if (m_handler) m_handler->onNextFolderError(folder, e);
        throw;
      }
      return;
    case GoToNextItem:
      try {
        if (m_fakeNextItem) m_fakeNextItem->throwClone();
        workGoToNextItem();
      } catch (const basq::CError& e) {
        passOnHeldReports();
        takeInWrittenItems();
        CBackupPath folder = m_controller->getCurrFolderOrigPath();
        m_partlyListedFolders.insert(folder.getPath());
        reportError(e, "Error advancing to next restore item of folder '" + folder.getPath() +
                           "'. Skipping remaining items in folder.");
        if (m_handler) m_handler->onNextItemError(folder, e);
        m_state = GoToNextFolder;
      }
      return;
    case PrepareRestoreItem:
    case RestoreItem:
      try {
        if (m_fakeRestoreItem) m_fakeRestoreItem->throwClone();
        if (m_state == PrepareRestoreItem) workPrepareRestoreItem();
        else workRestoreItem();
      } catch (const basq::CError& e) {
        takeInWrittenItems();
        basq::String name = currentItemName();
        CBackupPath path = m_controller->getCurrFolderOrigPath();
        try {
          path = path.cloneAddOriginalPathComponent(name);
        } catch (const basq::CError&) {
          // A name the path type refuses: the folder stands for it.
        }
        reportError(e, "Error restoring item '" + path.getPath() + "'");
        if (m_handler) m_handler->onRestoreItemError(path, e);
        m_itemRestorer = nullptr;
        m_pendingNodeID = -1;
        m_state = GoToNextItem;
      }
      return;
    default: {
      takeInWrittenItems();
      basq::CError e("Internal error: invalid restorer state.", basq::String(), -1);
      reportError(e, "Error restoring item '" + currentItemName() + "'");
      if (m_handler) m_handler->onRestoreItemError(m_controller->getCurrFolderOrigPath(), e);
      m_state = GoToNextItem;
      return;
    }
  }
}

void CRestorer::putBackFolderModifiedTime() {
  if (!m_currFolderModifiedTime.isValid()) return;
  basq::CTime time = m_currFolderModifiedTime;
  m_currFolderModifiedTime = basq::CTime::invalid();
  if (!m_writers) {
    putBackFolderModifiedTime(m_currFolderURI, m_currFolderHeld.get(), time);
    return;
  }
  // After the folder's files, in their order (with the files gathered
  // after them: a group of small files may span folders).
  addToWriterGroup(
      0, nullptr,
      [this, uri = m_currFolderURI, held = m_currFolderHeld, time](std::exception_ptr) {
        putBackFolderModifiedTime(uri, held.get(), time);
      },
      nullptr);
}

void CRestorer::putBackFolderModifiedTime(const basq::CURI& uri, const basq::CHeldFolder* held,
                                          const basq::CTime& time) {
  try {
    if (held ? held->isGone() : !m_fileSystem->folderExists(uri)) return;
    if (m_fakePreserveModifiedTime) m_fakePreserveModifiedTime->throwClone();
    basq::P<basq::IFileMetaModifier> modifier =
        held ? held->createMetaModifier() : m_fileSystem->createMetaModifier(uri, false);
    modifier->setDataModifiedTime(time);
    modifier->applyCachedChanges();
  } catch (const basq::CError& e) {
    reportError(e, "Error preserving the modified time of dest folder '" + uri.toString(true) + "'. Ignoring.");
    if (m_handler) m_handler->onPreserveDestFolderModifiedTimeError(uri, e);
  }
}

void CRestorer::passOnHeldReports() {
  auto* held = dynamic_cast<CHeldRestoreReports*>(m_heldReports.get());
  if (!held || held->held.empty()) return;
  std::vector<std::function<void(IRestoreHandler*)>> reports = std::move(held->held);
  held->held.clear();
  for (auto& report : reports)
    takeInAfterWrites([this, report = std::move(report)](std::exception_ptr) {
      if (m_handler) report(m_handler.get());
    });
}

bool CRestorer::stepController(const std::function<bool()>& step) {
  if (!m_writers) return step();
  m_writers->commitFinished();
  bool advanced = false;
  {
    // The writers read the storage that the controller reads.
    basq::CMutexLock lock(m_serialStorage->getLock());
    advanced = step();
  }
  passOnHeldReports();
  return advanced;
}

void CRestorer::workGoToNextFolder() {
  try {
    putBackFolderModifiedTime();
    bool has = false;
    if (!stepController([&] { return m_controller->advanceToNextFolder(has); })) {
      // The writers go on with the files gathered while the next folder loads.
      if (m_writers) flushWriterGroup();
      return;
    }
    if (!has) {
      takeInWrittenItems();
      m_controller->onRestoreFinished();
      reportFoldersTheirParentsDoNotName();
      applyFolderMetaInfos();
      m_state = Finished;
      return;
    }
    m_currFolderURI = m_controller->getCurrFolderDestURI().toNormalized();
    m_currFolderURIShared = nullptr;
    m_currFolderOrigPathShared = nullptr;
    m_currFolderHeld = nullptr;
    m_currFolderURIID = m_uriDatabase->getURIID(m_currFolderURI);
    m_reachedFolders.insert(m_controller->getCurrFolderOrigPath().getPath());
  } catch (basq::CError& e) {
    e.addTrace("CRestorer::workGoToNextFolder");
    throw;
  }
  if (m_anchored) {
    enterHeldFolder();
    return;
  }
  if (!(m_currFolderURI == m_destFolderURI)) {
    try {
      if (m_fileSystem->folderExists(m_currFolderURI))
        m_currFolderModifiedTime = m_fileSystem->getFileInfo(m_currFolderURI, false)->getDataModifiedTime();
    } catch (const basq::CError& e) {
      reportCurrFolderTimeError(e);
    }
  }
  try {
    if (m_fakeCreateDestFolder) m_fakeCreateDestFolder->throwClone();
    // Nothing is written through a link standing where a folder goes.
    const basq::CURI missing = checkNoLinkBelow(m_fileSystem.get(), m_destFolderURI, m_currFolderURI);
    const bool existed = m_fileSystem->folderExists(m_currFolderURI);
    ensureFolderExists_DoNotModifyParentFolderModifiedTime(m_currFolderURI);
    // From where nothing stood, down to the folder: a link could have taken a name there meanwhile.
    checkNoLinkBelow(m_fileSystem.get(), m_destFolderURI, m_currFolderURI,
                     missing.isEmpty() ? m_currFolderURI : missing);
    // A restore killed while it wrote here left its files' parts behind.
    const bool madeHere = m_madeFolders.erase(m_currFolderURI.toNormalized().toString(false)) > 0;
    if (existed && !madeHere) removeDeadRestoreParts(m_fileSystem.get(), m_currFolderURI);
    m_state = GoToNextItem;
  } catch (const basq::CError& e) {
    reportCurrFolderError(e);
  }
}

void CRestorer::reportCurrFolderTimeError(const basq::CError& e) {
  m_currFolderModifiedTime = basq::CTime::invalid();
  takeInWrittenItems();
  reportError(e, "Error preserving the modified time of dest folder '" + m_currFolderURI.toString(true) + "'. Ignoring.");
  if (m_handler) m_handler->onPreserveDestFolderModifiedTimeError(m_currFolderURI, e);
}

void CRestorer::reportCurrFolderError(const basq::CError& e) {
  m_currFolderModifiedTime = basq::CTime::invalid();
  takeInWrittenItems();
  m_partlyListedFolders.insert(m_controller->getCurrFolderOrigPath().getPath());
  reportError(e, "Error creating destination folder '" + m_currFolderURI.toString(true) + "'. Ignoring this folder.");
  if (m_handler) m_handler->onCreateDestFolderError(m_currFolderURI, e);
}

basq::P<basq::CHeldFolder> CRestorer::holdDestFolder(const basq::CURI& uri) {
  try {
    return m_anchored->holdFolder(uri);
  } catch (const basq::CFileSystemError&) {
    // Named as the walk from the destination finds it.
    checkNoLinkBelow(m_fileSystem.get(), m_destFolderURI, uri);
    throw;
  }
}

basq::P<basq::CHeldFolder> CRestorer::makeHeldFolder(const basq::CURI& uri) {
  // Up to the nearest folder that stands, then down: each folder made in
  // the one above it and held from its handle.
  std::vector<basq::CURI> missing{uri};
  basq::P<basq::CHeldFolder> folder;
  for (;;) {
    const basq::CURI parent = missing.back().getParent().toNormalized();
    if (parent.isEmpty() || parent == missing.back() || !m_anchored->holds(parent))
      throw basq::CFileSystemError(basq::CFileSystemError::notFound,
                                   "Cannot create the folder '" + uri.toString(true) + "': nothing above it stands",
                                   basq::CProps{{"uri", uri.toString(true)}});
    folder = holdDestFolder(parent);
    if (folder) break;
    missing.push_back(parent);
  }
  // Making the folders changes the time of the one that stood.
  const basq::P<basq::CHeldFolder> stood = folder;
  const basq::CTime saved = stood->getURI() == m_destFolderURI ? basq::CTime::invalid() : stood->getHeldModifiedTime();
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const std::string name = basq::CFileSystem::pathOf(*it).getName().toUTF8();
    // Known to be made here: no killed restore's parts to look for in it.
    if (folder->ensureFolder(name, 0777, *it)) m_madeFolders.insert(it->toString(false));
    folder = folder->holdFolder(name, *it);
    if (!folder)
      throw basq::CFileSystemError(basq::CFileSystemError::notFound,
                                   "The folder '" + it->toString(true) + "' went away as it was made",
                                   basq::CProps{{"uri", it->toString(true)}});
  }
  if (saved.isValid()) {
    basq::P<basq::IFileMetaModifier> modifier = stood->createMetaModifier();
    modifier->setDataModifiedTime(saved);
    modifier->applyCachedChanges();
  }
  return folder;
}

void CRestorer::enterHeldFolder() {
  // Open handles are few: past the bound, the oldest writes go first.
  while (m_writers && m_anchored->getHeldFolderCount() >= kMaxHeldFolders && m_writers->commitOldest()) {
  }
  basq::P<basq::CHeldFolder> held;
  try {
    if (m_fakeCreateDestFolder) m_fakeCreateDestFolder->throwClone();
    held = holdDestFolder(m_currFolderURI);
  } catch (const basq::CError& e) {
    reportCurrFolderError(e);
    return;
  }
  const bool existed = held;
  if (held && !(m_currFolderURI == m_destFolderURI)) m_currFolderModifiedTime = held->getHeldModifiedTime();
  try {
    if (!held) held = makeHeldFolder(m_currFolderURI);
    // A restore killed while it wrote here left its files' parts behind.
    const bool madeHere = m_madeFolders.erase(m_currFolderURI.toString(false)) > 0;
    if (existed && !madeHere) removeDeadRestoreParts(*held);
    m_currFolderHeld = held;
    m_state = GoToNextItem;
  } catch (const basq::CError& e) {
    reportCurrFolderError(e);
  }
}

void CRestorer::ensureFolderExists_DoNotModifyParentFolderModifiedTime(const basq::CURI& uri) {
  if (m_fileSystem->folderExists(uri)) return;
  basq::CURI parent = uri.getParent();
  while (!parent.isEmpty() && !m_fileSystem->folderExists(parent)) parent = parent.getParent();
  basq::CTime saved;
  if (parent.isEmpty()) {
    basq::logWarning("Warning: Unable to find existing parent folder while trying to create folder '" +
                     uri.toString(true) + "' without changing the parent's modified time. Not preserving modified time.");
  } else if (!(parent.toNormalized() == m_destFolderURI)) {
    try {
      saved = m_fileSystem->getFileInfo(parent, true)->getDataModifiedTime();
    } catch (const basq::CError& e) {
      basq::logError(e,
                     "Error getting data modified time of first existing parent folder, while trying to create folder '" +
                         uri.toString(true) +
                         "' without changing the parent's modified time. Not preserving modified time.",
                     basq::String());
      saved = basq::CTime::invalid();
    }
  }
  try {
    if (parent.isEmpty()) {
      m_fileSystem->ensureFolderExists(uri, 511);
    } else {
      // One at a time, parents first, to know which this restore made.
      std::vector<basq::CURI> missing;
      for (basq::CURI at = uri; !at.isEmpty() && !(at == parent); at = at.getParent()) missing.push_back(at);
      for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (m_fileSystem->ensureFolderExists(*it, 511)) m_madeFolders.insert(it->toNormalized().toString(false));
    }
    if (saved.isValid()) {
      basq::P<basq::IFileMetaModifier> modifier = m_fileSystem->createMetaModifier(parent, false);
      modifier->setDataModifiedTime(saved);
      modifier->applyCachedChanges();
    }
  } catch (basq::CError& e) {
    e.addTrace("CRestorer::ensureFolderExists_DoNotModifyParentFolderModifiedTime");
    throw;
  }
}

void CRestorer::workGoToNextItem() {
  bool has = false;
  if (!stepController([&] { return m_controller->advanceToNextItem(has); })) {
    if (m_writers) flushWriterGroup();
    return;
  }
  m_state = has ? PrepareRestoreItem : GoToNextFolder;
  if (!has) return;
  // Named, whether or not it comes back.
  basq::P<CFolderIndexReader> reader = m_controller->getCurrItemReader();
  if (reader->getCurrType() == folderIndexEntryDeleted ||
      reader->getCurrMetaInfo().getType() != basq::IFileInfoBase::typeFolder)
    return;
  try {
    m_namedFolders.insert(
        m_controller->getCurrFolderOrigPath().cloneAddOriginalPathComponent(reader->getCurrName()).getPath());
  } catch (const basq::CError&) {
    // A name the path type refuses, refused as the item is restored.
  }
}

void CRestorer::workPrepareRestoreItem() {
  basq::P<CFolderIndexReader> reader = m_controller->getCurrItemReader();
  if (reader->getCurrType() == folderIndexEntryDeleted) {
    m_state = GoToNextItem;
    return;
  }
  const basq::String& name = reader->getCurrName();
  checkRestoreName(name, "an item");
  int64_t nodeID = reader->getCurrNodeID();
  if (nodeID != -1 && m_nodesInFlight.count(nodeID)) takeInWrittenItems();
  if (const std::optional<HardLinkTarget> first = nodeID == -1 ? std::nullopt : m_firstCopies.find(nodeID)) {
    basq::CURI existing = m_uriDatabase->getURIFromID(first->folderURIID) << first->name;
    basq::CURI newURI = m_currFolderURI << name;
    if (existing.toNormalized() == newURI.toNormalized()) {
      basq::logWarning("Object '" + newURI.toString(true) +
                       "' encountered twice during restore. Ignoring the second time.");
      m_state = GoToNextItem;
      return;
    }
    if (!recordsOtherBytes(*first, *reader)) {
      restoreHardLink(existing, newURI, reader->getCurrMetaInfo(), *first);
      if (reader->getCurrMetaInfo().getType() == basq::IFileInfoBase::typeFile) ++m_finishedFiles;
      m_state = GoToNextItem;
      return;
    }
    // Names of one node recorded apart (a folder a run did not walk again
    // holds the older name, or two plans' runs mixed): a link would give
    // this name the other's bytes or kind, so it comes back from its own
    // records.
    basq::logWarning("'" + newURI.toString(true) + "' and '" + existing.toString(true) +
                     "' are one item in the storage's indexes, but their entries differ: restored apart, not linked.");
    nodeID = -1;
  }
  m_pendingNodeID = nodeID;
  m_pendingTarget = hardLinkTargetOf(*reader, m_currFolderURIID, nodeID != -1);
  // Links are made here, and folders where the destination is not held: a
  // folder must stand before the controller reaches it. A held one that the
  // controller reaches before its writer made it is made then (each way
  // takes the other's folder as it finds it).
  const basq::IFileInfoBase::Type type = m_pendingTarget.type;
  if (m_writers && (type == basq::IFileInfoBase::typeFile || (type == basq::IFileInfoBase::typeFolder && m_currFolderHeld))) {
    submitItem(*reader, nodeID, m_pendingTarget);
    m_pendingNodeID = -1;
    m_state = GoToNextItem;
    return;
  }
  m_itemRestorer = new CFolderItemRestorer(m_storage.get(), m_extracter.get(), m_downloader.get(), m_keyCache.get(),
                                           m_fileSystem.get(), m_currFolderURI, m_handler.get(), reader.get(),
                                           m_restorePermissions, m_currFolderHeld.get());
  m_state = RestoreItem;
}

namespace {

// FNV-1a, over what says which bytes a record holds.
struct CContentHash {
  uint64_t value = 1469598103934665603ull;
  void add(const void* data, size_t size) {
    for (size_t i = 0; i < size; ++i) value = (value ^ static_cast<const unsigned char*>(data)[i]) * 1099511628211ull;
  }
  void add(int64_t n) { add(&n, sizeof n); }
  void add(const basq::String& text) {
    add(int64_t(text.u16().size()));
    add(text.data(), text.u16().size() * sizeof(char16_t));
  }
  void add(const basq::TBuffer<unsigned char>& bytes) {
    add(int64_t(bytes.getUsed()));
    add(bytes.getData(), bytes.getUsed());
  }
};

// A stream's size and digest where its record gives them: the same bytes
// stored twice, for two names, give the same content.
void addRecordContent(CContentHash& hash, const CFolderIndexData& record) {
  hash.add(record.getID());
  hash.add(int64_t(record.getContainerType()));
  if (record.getContainerType() == DataItemContainer) {
    try {
      int64_t size = -1;
      int32_t blockSize = -1;
      basq::P<reliq::IDigestType> blockDigest, fullDigest, nameDigest;
      basq::TBuffer<unsigned char> digest, nameHash;
      CDataItemID(record.getContainerID()).extractFields(size, blockSize, blockDigest, fullDigest, digest, nameDigest,
                                                          nameHash);
      hash.add(size);
      hash.add(digest);
      return;
    } catch (const basq::CError&) {
      // Its reader names the damage; the ID stands for the bytes.
    }
  } else if (record.getFullDigestData_Batch().getUsed() > 0) {
    hash.add(record.getSize_Batch());
    hash.add(int64_t(record.getFullDigestID_Batch()));
    hash.add(record.getFullDigestData_Batch());
    return;
  }
  hash.add(record.getContainerID());
  hash.add(int64_t(record.getBatchOffset()));
}

// What says which bytes an entry holds: its records' sizes and digests, a
// link's target.
uint64_t contentOf(const CFolderIndexReader& entry) {
  CContentHash hash;
  const CFolderIndexMetaInfo& meta = entry.getCurrMetaInfo();
  if (meta.getType() == basq::IFileInfoBase::typeSymLink) hash.add(meta.getSymLinkTargetPath());
  for (int32_t i = 0; i < entry.getCurrDataCount(); ++i) addRecordContent(hash, entry.getCurrData(i));
  return hash.value;
}

}  // namespace

size_t CRestorer::CFirstCopies::slotOf(int64_t nodeID) const {
  // Every bit of the ID mixed into every bit of the slot: IDs that are
  // consecutive, or differ only in high bits, spread all the same.
  uint64_t h = static_cast<uint64_t>(nodeID);
  h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ull;
  h = (h ^ (h >> 27)) * 0x94d049bb133111ebull;
  h ^= h >> 31;
  const size_t mask = m_slots.size() - 1;
  for (size_t slot = static_cast<size_t>(h) & mask;; slot = (slot + 1) & mask) {
    const uint32_t index = m_slots[slot];
    if (index == 0 || m_entries[index - 1].nodeID == nodeID) return slot;
  }
}

void CRestorer::CFirstCopies::grow() {
  std::vector<uint32_t> old(std::max<size_t>(64, m_slots.size() * 2), 0);
  old.swap(m_slots);
  for (uint32_t index : old)
    if (index != 0) m_slots[slotOf(m_entries[index - 1].nodeID)] = index;
}

void CRestorer::CFirstCopies::set(int64_t nodeID, const HardLinkTarget& target) {
  const std::u16string& name = target.name.u16();
  if (m_entries.size() >= std::numeric_limits<uint32_t>::max() - 1 ||
      m_names.size() + name.size() > std::numeric_limits<uint32_t>::max())
    throw basq::CError("The restore has restored more items than it can keep track of for their hard links.");
  // At most half full, so that a probe meets a free slot soon.
  if ((m_entries.size() + 1) * 2 > m_slots.size()) grow();
  const Entry entry{nodeID,
                    target.folderURIID,
                    target.size,
                    target.content,
                    static_cast<uint32_t>(m_names.size()),
                    static_cast<uint32_t>(name.size()),
                    target.type};
  m_names.insert(m_names.end(), name.begin(), name.end());
  const size_t slot = slotOf(nodeID);
  if (m_slots[slot] != 0) {
    m_entries[m_slots[slot] - 1] = entry;
    return;
  }
  m_entries.push_back(entry);
  m_slots[slot] = static_cast<uint32_t>(m_entries.size());
}

std::optional<CRestorer::HardLinkTarget> CRestorer::CFirstCopies::find(int64_t nodeID) const {
  if (m_slots.empty()) return std::nullopt;
  const uint32_t index = m_slots[slotOf(nodeID)];
  if (index == 0) return std::nullopt;
  const Entry& entry = m_entries[index - 1];
  HardLinkTarget target;
  target.folderURIID = entry.folderURIID;
  const auto name = m_names.begin() + entry.nameStart;
  target.name = basq::String(std::u16string(name, name + entry.nameLength));
  target.type = entry.type;
  target.size = entry.size;
  target.content = entry.content;
  return target;
}

CRestorer::HardLinkTarget CRestorer::hardLinkTargetOf(const CFolderIndexReader& entry, int64_t folderURIID,
                                                      bool linked) {
  HardLinkTarget target;
  target.folderURIID = folderURIID;
  target.type = entry.getCurrMetaInfo().getType();
  if (!linked) return target;
  target.name = entry.getCurrName();
  target.size = entry.getCurrMetaInfo().getSize();
  target.content = contentOf(entry);
  return target;
}

bool CRestorer::recordsOtherBytes(const HardLinkTarget& first, const CFolderIndexReader& entry) {
  const CFolderIndexMetaInfo& meta = entry.getCurrMetaInfo();
  // Another kind under one node, or two folders, is damage (an item given
  // a number the file system took back, two plans' runs mixed): each entry
  // comes back from its own records, as no link could.
  if (meta.getType() != first.type || first.type == basq::IFileInfoBase::typeFolder) return true;
  return meta.getSize() != first.size || contentOf(entry) != first.content;
}

void CRestorer::restoreHardLink(const basq::CURI& existing, const basq::CURI& newURI, const CFolderIndexMetaInfo& meta,
                                const HardLinkTarget& target) {
  // A link goes only to the copy this run made, and only of its kind.
  if (meta.getType() != target.type)
    throw basq::CError("Cannot restore hard link: '" + existing.toString(true) +
                           "' was restored as another kind of item.",
                       basq::String(), -1);
  if (meta.getType() == basq::IFileInfoBase::typeFile) {
    linkFileOverEarlierCopy(existing, newURI);
    return;
  }
  if (meta.getSymLinkType() == basq::IFileInfoBase::symLinkFile ||
      meta.getSymLinkType() == basq::IFileInfoBase::symLinkUnknown) {
    linkFileOverEarlierCopy(existing, newURI);
    return;
  }
  if (meta.getType() == basq::IFileInfoBase::typeFolder || meta.getSymLinkType() == basq::IFileInfoBase::symLinkFolder) {
    if (existing.contains(newURI))
      throw basq::CError("Cannot restore hard link: the folder '" + newURI.toString(true) +
                             "' would link to its own ancestor.",
                         basq::String(), -1);
    m_fileSystem->createFolderHardLink(existing, newURI);
    return;
  }
  throw basq::CError("Cannot restore hard link. Unsupported file type: " +
                         basq::toString(static_cast<int64_t>(meta.getType())),
                     basq::String(), -1);
}

void CRestorer::linkFileOverEarlierCopy(const basq::CURI& existing, const basq::CURI& newURI) {
  basq::P<basq::IFileInfoBase> there;
  try {
    there = m_fileSystem->getFileInfo(newURI, false);
  } catch (const basq::CError& e) {
    if (!basq::isFileOrFolderNotFoundError(e)) throw;
  }
  // A restore that was stopped in this folder may have left the name: as
  // this very file, or as a copy that this run's copy of the first name
  // has since replaced. Anything but an object of the first copy's kind
  // (a regular file or a link) stays refused.
  basq::P<basq::IFileInfoBase> first = there ? m_fileSystem->getFileInfo(existing, false) : nullptr;
  if (!there || there->getType() != first->getType() ||
      (there->getType() != basq::IFileInfoBase::typeFile && there->getType() != basq::IFileInfoBase::typeSymLink)) {
    m_fileSystem->createFileHardLink(existing, newURI);
    return;
  }
  if (there->tryGetID() != -1 && there->tryGetID() == first->tryGetID() &&
      there->tryGetVolumeID() == first->tryGetVolumeID())
    return;
  // Linked under a name of its own and renamed over the old copy, so that
  // the name never stands empty.
  const basq::CURI part = (newURI.getParent() << newRestorePartName()).toNormalized();
  m_fileSystem->createFileHardLink(existing, part);
  try {
    m_fileSystem->moveFileOrFolder(part, newURI, true);
  } catch (...) {
    removeRestorePart(m_fileSystem.get(), part);
    throw;
  }
}

int64_t CRestorer::writerBytesOf(const CFolderIndexReader& entry) {
  // What its writer holds: one stored part at most, and a step.
  int64_t bytes = kRestoreStepBytes;
  for (int32_t i = 0; i < entry.getCurrDataCount(); ++i) {
    try {
      // A stored part holds at most 10 MiB.
      bytes += std::min<int64_t>(getDataStreamSize(entry.getCurrData(i)), int64_t(10) << 20);
    } catch (const basq::CError&) {
      // Its writer fails it.
    }
  }
  return bytes;
}

std::vector<basq::String> CRestorer::wantBatchesOf(const CFolderIndexReader& entry) {
  // Its batches come in ahead of its writer, in the order files are handed out.
  std::vector<basq::String> batches;
  for (int32_t i = 0; i < entry.getCurrDataCount(); ++i) {
    const CFolderIndexData& data = entry.getCurrData(i);
    if (data.getContainerType() != DataBatchContainer) continue;
    basq::String id = CDataBatchID(data.getContainerID()).toString();
    if (std::find(batches.begin(), batches.end(), id) != batches.end()) continue;
    m_batchReadAhead->want(id);
    batches.push_back(std::move(id));
  }
  return batches;
}

void CRestorer::submitItem(const CFolderIndexReader& reader, int64_t nodeID, const HardLinkTarget& target) {
  // The controller's reader moves on while the entry is written.
  basq::P<CFolderIndexReader> entry = reader.cloneCurrEntry();
  auto job = std::make_shared<WrittenItem>();
  const int64_t bytes = writerBytesOf(*entry);
  if (!m_currFolderURIShared) {
    m_currFolderURIShared = std::make_shared<const basq::CURI>(m_currFolderURI);
    m_currFolderOrigPathShared = std::make_shared<const CBackupPath>(m_controller->getCurrFolderOrigPath());
  }
  m_lastHandedOutFolder = m_currFolderURIShared;
  m_lastHandedOutName = entry->getCurrName();
  if (nodeID != -1) m_nodesInFlight.insert(nodeID);
  // The item's restorer is made by its writer: the driving thread only
  // hands out entries.
  auto write = [this, job, entry, destFolder = m_currFolderURIShared, held = m_currFolderHeld] {
    basq::P<CFolderItemRestorer> restorer = new CFolderItemRestorer(
        m_serialStorage.get(), m_extracter.get(),
        basq::P<CDataItemDownloader>(new CDataItemDownloader(m_serialStorage.get(), m_readAhead.get())).get(),
        m_keyCache.get(), m_fileSystem.get(), *destFolder, m_handler.get(), entry.get(), m_restorePermissions,
        held.get());
    while (!restorer->isFinished()) restorer->work();
    job->bytes = restorer->getOverallRestoredBytes();
    job->destURI = restorer->getItemDestURI().toNormalized();
    job->windows = restorer->usesWindowsRestorer();
    job->placed.name = restorer->getPlacedName();
    if (!job->placed.name.empty()) {
      job->placed.folder = held;
      job->placed.uri = job->destURI;
    }
  };
  auto takeIn = [this, job, entry, folder = m_currFolderOrigPathShared, nodeID, target,
                 batches = wantBatchesOf(*entry)](std::exception_ptr error) {
    if (nodeID != -1) m_nodesInFlight.erase(nodeID);
    for (const basq::String& id : batches) m_batchReadAhead->drop(id);
    takeInWrittenItem(*entry, *folder, nodeID, target, *job, error);
  };
  // Where the file got its name in a held folder, for the check after it.
  std::shared_ptr<PlacedFile> placed(job, &job->placed);
  if (bytes <= kRestoreStepBytes + kGroupedFileBytes) {
    addToWriterGroup(bytes, std::move(write), std::move(takeIn), std::move(placed));
    return;
  }
  auto writeAndSettle = [write = std::move(write), placed = std::move(placed)] {
    write();
    if (std::exception_ptr error = settlePlacedFiles({placed}).front()) std::rethrow_exception(error);
  };
  submitToWriters(bytes, std::move(writeAndSettle), std::move(takeIn));
}

void CRestorer::takeInWrittenItem(const CFolderIndexReader& entry, const CBackupPath& folder, int64_t nodeID,
                                  const HardLinkTarget& target, const WrittenItem& item, std::exception_ptr error) {
  const basq::IFileInfoBase::Type type = entry.getCurrMetaInfo().getType();
  // Named only where a report or a folder's meta info needs it.
  auto path = [&] {
    try {
      return folder.cloneAddOriginalPathComponent(entry.getCurrName());
    } catch (const basq::CError&) {
      return folder;  // a name the path type refuses: the folder stands for it
    }
  };
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const basq::CError& e) {
      const CBackupPath at = path();
      reportError(e, "Error restoring item '" + at.getPath() + "'");
      if (m_handler) m_handler->onRestoreItemError(at, e);
    }
    return;
  }
  m_finishedBytes += item.bytes;
  if (type == basq::IFileInfoBase::typeFile) ++m_finishedFiles;
  if (type == basq::IFileInfoBase::typeFolder && !item.windows)
    m_folderMetaInfos.push_back({item.destURI, path(), entry.getCurrMetaInfo()});
  if (nodeID != -1) m_firstCopies.set(nodeID, target);
}

std::vector<std::exception_ptr> CRestorer::settlePlacedFiles(const std::vector<std::shared_ptr<PlacedFile>>& files) {
  std::vector<std::exception_ptr> errors(files.size());
  std::vector<std::pair<const basq::CHeldFolder*, bool>> asked;
  for (size_t i = 0; i < files.size(); ++i) {
    const PlacedFile* file = files[i].get();
    if (!file || !file->folder) continue;
    auto it = std::find_if(asked.begin(), asked.end(), [&](const auto& a) { return a.first == file->folder.get(); });
    if (it == asked.end()) it = asked.insert(asked.end(), {file->folder.get(), file->folder->isInPlace()});
    if (it->second) continue;
    // Where the folder went, the file does not stay under its name.
    file->folder->remove(file->name);
    const basq::String folder = file->folder->getURI().toString(true);
    errors[i] = std::make_exception_ptr(basq::CFileSystemError(
        basq::CFileSystemError::accessDenied,
        "The folder '" + folder + "' was moved away or replaced while its files were restored: '" +
            file->uri.toString(true) + "' is not restored there (it was taken out of that folder again)",
        basq::CProps{{"uri", file->uri.toString(true)}, {"folder", folder}}));
  }
  return errors;
}

void CRestorer::submitToWriters(int64_t bytes, std::function<void()> write,
                                std::function<void(std::exception_ptr)> takeIn) {
  flushWriterGroup();
  m_writers->submit(bytes, std::move(write), std::move(takeIn));
}

void CRestorer::addToWriterGroup(int64_t bytes, std::function<void()> write,
                                 std::function<void(std::exception_ptr)> takeIn, std::shared_ptr<PlacedFile> placed) {
  m_writerGroup.writes.push_back(std::move(write));
  m_writerGroup.takeIns.push_back(std::move(takeIn));
  m_writerGroup.placed.push_back(std::move(placed));
  m_writerGroup.bytes += bytes;
  if (m_writerGroup.writes.size() >= kGroupedFiles || m_writerGroup.bytes >= kGroupBytes) flushWriterGroup();
}

void CRestorer::flushWriterGroup() {
  if (m_writerGroup.writes.empty()) return;
  // Each file of the group fails alone and is taken in alone, in order.
  struct Group {
    std::vector<std::function<void()>> writes;
    std::vector<std::function<void(std::exception_ptr)>> takeIns;
    std::vector<std::shared_ptr<PlacedFile>> placed;
    std::vector<std::exception_ptr> errors;
  };
  auto group = std::make_shared<Group>();
  group->writes = std::move(m_writerGroup.writes);
  group->takeIns = std::move(m_writerGroup.takeIns);
  group->placed = std::move(m_writerGroup.placed);
  group->errors.resize(group->writes.size());
  const int64_t bytes = m_writerGroup.bytes;
  m_writerGroup = WriterGroup();
  auto write = [group] {
    for (size_t i = 0; i < group->writes.size(); ++i) {
      try {
        if (group->writes[i]) group->writes[i]();
      } catch (...) {
        group->errors[i] = std::current_exception();
      }
      group->writes[i] = nullptr;
      if (group->errors[i]) group->placed[i] = nullptr;
    }
    // Once every file of the group has its name: where its folder still is.
    std::vector<std::exception_ptr> settled = settlePlacedFiles(group->placed);
    for (size_t i = 0; i < settled.size(); ++i)
      if (settled[i]) group->errors[i] = settled[i];
    group->placed.clear();
  };
  auto takeIn = [group](std::exception_ptr error) {
    // A failure outside the files' own writes (a writer's fault) is theirs.
    for (size_t i = 0; i < group->takeIns.size(); ++i) group->takeIns[i](error ? error : group->errors[i]);
  };
  m_writers->submit(bytes, std::move(write), std::move(takeIn));
}

void CRestorer::workRestoreItem() {
  m_itemRestorer->work();
  if (!m_itemRestorer->isFinished()) return;
  if (const std::string placed = m_itemRestorer->getPlacedName(); !placed.empty()) {
    auto file = std::make_shared<PlacedFile>(PlacedFile{m_currFolderHeld, placed, m_itemRestorer->getItemDestURI()});
    if (std::exception_ptr error = settlePlacedFiles({file}).front()) std::rethrow_exception(error);
  }
  m_finishedBytes += m_itemRestorer->getOverallRestoredBytes();
  const CFolderIndexMetaInfo& meta = m_controller->getCurrItemReader()->getCurrMetaInfo();
  if (meta.getType() == basq::IFileInfoBase::typeFile) ++m_finishedFiles;
  if (meta.getType() == basq::IFileInfoBase::typeFolder && m_itemRestorer->madeFolder())
    m_madeFolders.insert(m_itemRestorer->getItemDestURI().toNormalized().toString(false));
  if (meta.getType() == basq::IFileInfoBase::typeFolder && !m_itemRestorer->usesWindowsRestorer()) {
    const basq::CURI uri = m_itemRestorer->getItemDestURI().toNormalized();
    CBackupPath path = m_controller->getCurrFolderOrigPath();
    try {
      path = path.cloneAddOriginalPathComponent(m_controller->getCurrItemReader()->getCurrName());
    } catch (const basq::CError&) {
    }
    m_folderMetaInfos.push_back({uri, path, meta});
  }
  m_itemRestorer = nullptr;
  if (m_pendingNodeID != -1) m_firstCopies.set(m_pendingNodeID, m_pendingTarget);
  m_pendingNodeID = -1;
  m_state = GoToNextItem;
}

// Each folder the storage holds an index of stands in its parent's index
// as a folder, but for a root folder of the backup. One that a fully read
// parent does not name contradicts it:
// an entry's name was changed in the parent's index (to another name, which
// then has no index of its own), and the restore put the folder where no
// backed-up folder was.
void CRestorer::reportFoldersTheirParentsDoNotName() {
  for (const basq::String& folder : m_reachedFolders) {
    if (m_namedFolders.count(folder)) continue;
    const CBackupPath path(folder);
    if (m_controller->isRootFolder(path)) continue;
    const basq::String parent = path.getParent().getPath();
    if (parent.isEmpty() || parent == folder || !m_reachedFolders.count(parent) || m_partlyListedFolders.count(parent))
      continue;
    const basq::CError e("The storage is damaged: the folder index of '" + parent + "' does not name its folder '" +
                             path.getName() + "', of which the storage holds an index.",
                         basq::String(), -1);
    reportError(e, "Error restoring folder '" + folder + "'");
    if (m_handler) m_handler->onNextFolderError(path, e);
  }
}

void CRestorer::applyFolderMetaInfos() {
  // A folder's mode can close it to writes, and every entry written into it
  // changes its time: children go before their parents, all after the data.
  std::vector<PendingFolderMetaInfo> pending = std::move(m_folderMetaInfos);
  m_folderMetaInfos.clear();
  // A child's URI is longer than its parent's; each length is taken once.
  std::vector<std::pair<size_t, PendingFolderMetaInfo*>> byLength;
  byLength.reserve(pending.size());
  for (PendingFolderMetaInfo& folder : pending) byLength.emplace_back(folder.uri.toString(true).length(), &folder);
  std::stable_sort(byLength.begin(), byLength.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [length, it] : byLength) {
    if (!m_reachedFolders.count(it->path.getPath())) {
      if (storageHoldsAnIndexOf(it->path)) {
        // Listed by its parent, but the storage keeps none of its contents of then.
        basq::CError e("The folder '" + it->path.getPath() +
                           "' cannot be restored as of this time: the storage keeps no complete index of it from "
                           "then (older revisions are removed once they are past the plan's retention period).",
                       basq::String(), -1, basq::CProps{{kStateNotKeptProp, "1"}});
        reportError(e, "Error restoring folder '" + it->path.getPath() + "'");
        if (m_handler) m_handler->onNextFolderError(it->path, e);
      } else {
        // No run stored what it holds: the plan's rules leave its contents
        // out (a storage or control folder inside the source), or it could
        // not be listed, which that run reported.
        basq::logWarning("The folder '" + it->path.getPath() +
                         "' is restored empty: no backup run stored its contents (the plan leaves them out, or the "
                         "folder could not be read when it was backed up, which that run's report names).");
      }
    }
    try {
      restoreMetaInfo(m_fileSystem.get(), it->uri, it->meta);
    } catch (const basq::CError& e) {
      reportError(e, "Error preserving the modified time of dest folder '" + it->uri.toString(true) + "'. Ignoring.");
      if (m_handler) m_handler->onPreserveDestFolderModifiedTimeError(it->uri, e);
    }
  }
}

bool CRestorer::storageHoldsAnIndexOf(const CBackupPath& folder) {
  const basq::String encrypted = encryptPath(CBackupParams().getIDCipher().get(), m_keyCache.get(), folder);
  basq::P<IFolderBasedFileEnum> files = m_storage->createFolderBasedFileEnum(encrypted);
  while (files->next()) {
    const CFolderBasedFileID& id = files->getCurrFileID();
    if (id.getType() == CFolderBasedFileID::typeFolderIndexPart && id.getEncryptedFolderPath() == encrypted) return true;
  }
  return false;
}

void CRestorer::getStateInfo(StateInfo& info) {
  info = StateInfo();
  info.totalRestoredBytes = m_finishedBytes;
  info.restoredFiles = m_finishedFiles;
  if (m_writers) {
    // The writers' own counters move on other threads: only what is taken in counts.
    if (!m_lastHandedOutFolder) return;
    try {
      info.currItem = appendRestoreName(*m_lastHandedOutFolder, m_lastHandedOutName).toNormalized().toString(true);
    } catch (const basq::CError&) {
      info.currItem = m_lastHandedOutName;
    }
    return;
  }
  if (!m_itemRestorer) return;
  basq::CURI uri = m_itemRestorer->getItemDestURI();
  info.currItem = uri.isFileURI() ? uri.toFilePath().toString() : uri.toString(true);
  basq::String stream = m_itemRestorer->getCurrStreamName();
  if (!stream.isEmpty()) info.currItem += u":" + stream;
  info.currItemSize = m_itemRestorer->getCurrStreamSize();
  info.currItemRestoredBytes = m_itemRestorer->getCurrStreamRestoredBytes();
  info.totalRestoredBytes = m_finishedBytes + m_itemRestorer->getOverallRestoredBytes();
}

}  // namespace strx
