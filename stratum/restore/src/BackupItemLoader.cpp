#include "strx/BackupItemLoader.h"

#include <stdexcept>

#include "basq/Log.h"
#include "strx/BackupParams.h"
#include "strx/CompressEncrypt.h"

namespace strx {

namespace {
// A folder listing is awaited at most 100 ms per step, as every restore step is bounded.
constexpr int32_t kWaitMillis = 100;

basq::P<CBackupItem> newItem(const basq::String& name, basq::IFileInfoBase::Type type, int64_t size,
                             const basq::CTime& modified) {
  basq::P<CBackupItem> item = new CBackupItem();
  item->setName(name);
  item->setType(type);
  item->setSize(size);
  item->setModifiedTime(modified);
  return item;
}
}  // namespace

void IBackupItemLoader::CUpdateBackupItemAction::performAction() {
  m_item->removeAllSubItems();
  for (const basq::P<CBackupItem>& sub : *m_subItems) m_item->addSubItem(sub.get());
  m_item->setRefreshingSubItems(false);
  m_item->setSubItemsInitialized(true);
}

void IBackupItemLoader::CEventLoadedSubItemHandler::handleLoadedSubItems(CBackupItem* item, ItemArray* subItems) {
  basq::P<paneli::CAction> action = new CUpdateBackupItemAction(item, subItems);
  action->post();
}

// ---- jobs

CBackupItemLoader::CJobBase::CJobBase(ILoadedSubItemHandler* handler, const CBackupPath& path, CBackupItem* item,
                                      reliq::CPasswordKeyCache* keyCache, const basq::CTime& time, DoneCallback done)
    : m_handler(handler), m_path(path), m_item(item), m_keyCache(keyCache), m_time(time), m_done(std::move(done)) {}

void CBackupItemLoader::CJobBase::onDone(const std::exception* e) {
  if (m_done) m_done(e);
}

void CBackupItemLoader::CRootJob::work() {
  try {
    switch (m_state) {
      case 0: work_loadRootFolders(); break;
      case 1: work_finalize(); break;
      case 2: break;
      default:
        throw basq::CError("Internal error: invalid state for CBackupItemLoader::CRootJob: " +
                               basq::toString(static_cast<int64_t>(m_state)),
                           basq::String(), -1);
    }
  } catch (const basq::CError& e) {
    basq::logError(e, "Exception in CBackupItemLoader::CRootJob::work. Aborting this job.", basq::String());
    abort(e);
  }
}

void CBackupItemLoader::CRootJob::work_loadRootFolders() {
  if (!m_rootFolderLoader) m_rootFolderLoader = new CRootFolderLoader(m_storage.get(), m_keyCache.get(), m_time);
  m_rootFolderLoader->work();
  if (!m_rootFolderLoader->isFinished()) return;
  for (const CBackupPath& root : m_rootFolderLoader->getRootFolders())
    m_loadedSubItems->add(newItem(root.getPath(), basq::IFileInfoBase::typeFolder, 0, basq::CTime()));
  m_state = 1;
}

void CBackupItemLoader::CRootJob::work_finalize() {
  if (m_handler) m_handler->handleLoadedSubItems(m_item.get(), m_loadedSubItems.get());
  if (m_state == 2) return;
  m_state = 2;
  onDone(nullptr);
}

void CBackupItemLoader::CRootJob::abort(const std::exception& e) {
  if (m_state == 2) return;
  m_state = 2;
  onDone(&e);
}

CBackupItemLoader::CChildJob::CChildJob(ILoadedSubItemHandler* handler, const CBackupPath& path, CBackupItem* item,
                                        reliq::CPasswordKeyCache* keyCache, const basq::CTime& time, DoneCallback done)
    : CJobBase(handler, path, item, keyCache, time, std::move(done)) {
  m_encryptedPath = encryptPath(CBackupParams().getIDCipher().get(), keyCache, path);
}

void CBackupItemLoader::CChildJob::work() {
  try {
    switch (m_state) {
      case 0: work_enumIndexFiles(); break;
      case 1: work_prepareIndexFilesToDownload(); break;
      case 2:
      case 3:
      case 4: work_loadEntries(); break;
      case 5: work_finalize(); break;
      case 6: break;
      default:
        throw basq::CError("Internal error: invalid state for CBackupItemLoader::CChildJob: " +
                               basq::toString(static_cast<int64_t>(m_state)),
                           basq::String(), -1);
    }
  } catch (const basq::CError& e) {
    basq::logError(e, "Exception in CBackupItemLoader::CChildJob::work. Aborting this job.", basq::String());
    abort(e);
  }
}

void CBackupItemLoader::CChildJob::work_enumIndexFiles() {
  // The folder is listed as a restore at the time writes it: with every
  // part of the runs that had ended by then.
  if (!m_endedRuns.load(m_storage.get(), kWaitMillis)) return;
  if (!m_enum) m_enum = m_storage->createFolderBasedFileEnum(m_encryptedPath);
  if (!m_enum->next()) {
    m_enum = nullptr;
    m_state = 1;
    return;
  }
  const CFolderBasedFileID& id = m_enum->getCurrFileID();
  // The enumeration is by prefix: other folders may share it.
  if (id.getType() != CFolderBasedFileID::typeFolderIndexPart || id.getEncryptedFolderPath() != m_encryptedPath) return;
  m_files.add(CFolderBasedFileDesc(id, m_enum->getCurrFileStoreTime()));
}

void CBackupItemLoader::CChildJob::work_prepareIndexFilesToDownload() {
  std::vector<basq::String> problems;
  basq::TArray<CFolderRevisionParts> revisions =
      selectFolderRevisions(m_files, m_time, m_endedRuns.getRunIDs(), &problems);
  for (const basq::String& problem : problems)
    basq::logWarning("CBackupItemLoader: the storage is damaged: the folder '" + m_path.getPath() + "': " + problem +
                     ".");
  m_view = new CFolderIndexView(m_storage.get(), m_keyCache.get(), revisions, kWaitMillis,
                                CFolderIndexView::itemLoaderUse);
  m_state = 2;
}

void CBackupItemLoader::CChildJob::work_loadEntries() {
  bool has = false;
  if (!m_view->advance(has)) {
    m_state = 3;
    return;
  }
  if (!has) {
    m_view = nullptr;
    m_state = 5;
    return;
  }
  basq::P<CFolderIndexReader> reader = m_view->getCurrReader();
  const CFolderIndexMetaInfo& meta = reader->getCurrMetaInfo();
  m_loadedSubItems->add(newItem(reader->getCurrName(), meta.getType(), meta.getSize(), meta.getDataModifiedTime()));
  m_state = 4;
}

void CBackupItemLoader::CChildJob::work_finalize() {
  if (m_handler) m_handler->handleLoadedSubItems(m_item.get(), m_loadedSubItems.get());
  if (m_state == 6) return;
  m_state = 6;
  onDone(nullptr);
}

void CBackupItemLoader::CChildJob::abort(const std::exception& e) {
  if (m_state == 6) return;
  m_state = 6;
  onDone(&e);
}

// ---- loader

CBackupItemLoader::CBackupItemLoader(ILoadedSubItemHandler* handler, IBackupChest* chest,
                                     reliq::CPasswordKeyCache* keyCache)
    : basq::CThread(), m_handler(handler), m_chest(chest), m_keyCache(keyCache) {
  setThreadName(u"strx.backupItemLoader");
  start();
}

CBackupItemLoader::~CBackupItemLoader() {
  try {
    stop(true);
  } catch (...) {
    basq::onExceptionInDestructorIgnored("strx::CBackupItemLoader");
  }
}

void CBackupItemLoader::loadFolderContents(const CBackupPath& path, CBackupItem* item, const basq::CTime& time,
                                           DoneCallback done) {
  basq::CMutexLock lock(m_mutex);
  if (m_error) m_error->throwClone();
  basq::P<CJobBase> job;
  if (path.getPathType().getTypeID() == IBackupPathType::emptyPath)
    job = new CRootJob(m_handler.get(), path, item, m_keyCache.get(), time, std::move(done));
  else
    job = new CChildJob(m_handler.get(), path, item, m_keyCache.get(), time, std::move(done));
  m_jobs.add(job);
  item->setRefreshingSubItems(true);
  m_signal->set();
}

void CBackupItemLoader::runImpl() {
  basq::P<CJobBase> current;
  try {
    basq::P<IReadOnlyBackupStorage> storage = m_chest->createReadOnlyStorageObject();
    while (checkContinue()) {
      if (current) {
        current->work();
        if (!current->isFinished()) continue;
        current = nullptr;
      }
      // Wakes every 100 ms to see a stop even when no job comes.
      if (!m_signal->wait(100)) continue;
      basq::CMutexLock lock(m_mutex);
      if (m_jobs.isEmpty()) {
        m_signal->reset();
        continue;
      }
      current = m_jobs.removeHead();
      current->prepare(storage.get());
    }
  } catch (const std::exception& e) {
    basq::logError(e, "Exception in CBackupItemLoader::runImpl - aborting all jobs", basq::String());
    basq::TList<basq::P<CJobBase>> taken;
    {
      basq::CMutexLock lock(m_mutex);
      const auto* error = dynamic_cast<const basq::CError*>(&e);
      m_error = new basq::CError(error ? error->getMessage() : basq::String::fromUTF8(e.what()), basq::String(), -1);
      std::swap(taken, m_jobs);
    }
    const std::runtime_error aborted("Aborted due to top level exception.");
    while (!taken.isEmpty()) taken.removeHead()->abort(aborted);
    if (current) current->abort(aborted);
  }
}

}  // namespace strx
