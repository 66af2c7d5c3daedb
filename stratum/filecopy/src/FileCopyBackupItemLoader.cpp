#include "strx/FileCopyBackupItemLoader.h"

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "basq/Log.h"
#include "basq/SystemPaths.h"
#include "strx/BackupPathType.h"
#include "strx/FileCopyStorage.h"

namespace strx {

using basq::P;
using basq::String;

namespace {
const char* const kPosixRoot = "|:p|/";
}

CFileCopyBackupItemLoader::CJob::CJob(ILoadedSubItemHandler* handler, const CBackupPath& path, CBackupItem* item,
                                      const basq::CTime& time, DoneCallback onDone)
    : m_handler(handler),
      m_onDone(std::move(onDone)),
      m_path(path),
      m_item(item),
      m_time(time),
      m_subItems(basq::makeP<ItemArray>()) {}

void CFileCopyBackupItemLoader::CJob::prepare(IFileCopyStorage* storage, KeptFolders* kept) {
  m_storage = storage;
  m_kept = kept;
  if (m_path.getPathType().getTypeID() == IBackupPathType::emptyPath) {
    m_destPath = CStoragePath::fromNormalizedText(u"/");
    return;
  }
  if (!m_path.getPath().startsWith(String(kPosixRoot)))
    throw basq::CError(
        "Internal error: CFileCopyBackupItemLoader::CJob::prepare called with folder path that is not posix-style ('" +
            m_path.getPath() + "').",
        String(), -1);
  // The path leads from the storage's root: its first component is a stored
  // name (the root items' override component), the others are the names
  // shown, stored escaped. The name manager's mapping of backup paths would
  // give the POSIX root a folder of its own.
  const String rest = m_path.getPath().substr(String(kPosixRoot).size());
  P<CFileCopyNameManager> names = storage->getNameManager();
  std::vector<String> components;
  size_t start = 0;
  bool first = true;
  while (start <= rest.size()) {
    size_t end = rest.find(u'/', start);
    if (end == String::npos) end = rest.size();
    const String component = rest.substr(start, end - start);
    if (!component.isEmpty()) components.push_back(first ? component : names->getNewestRevisionDestName(component));
    first = false;
    start = end + 1;
  }
  String text;
  for (const String& component : components) text += u"/" + component;
  m_destPath = CStoragePath::fromNormalizedText(text.isEmpty() ? String(u"/") : text);
  if (!m_time.isValid() || components.size() < 2) return;
  // As of a time before a file took a folder's place, the folder shown
  // under its name is kept under an old-revision name. Browsing lists a
  // folder before what is in it, so each folder on the way is known.
  CStoragePath at = CStoragePath::fromNormalizedText(u"/" + components[0]);
  for (size_t i = 1; i < components.size(); ++i) {
    const std::pair<String, int64_t> key{at.toString(), m_time.toMicros()};
    auto known = kept->find(key);
    if (known == kept->end()) {
      P<IOperation> op = storage->beginGetFolderContentsAndTimeline(at, false, basq::TSet<String>());
      op->waitFinished(-1);
      P<basq::IBase> result = op->getResult();
      auto* listing = dynamic_cast<IFileCopyStorage::CFolderContentsAndTimeline*>(result.get());
      if (!listing) throw basq::CCastError("IBase", "IFileCopyStorage::CFolderContentsAndTimeline");
      known = kept->emplace(key, listing->timeline->keptFoldersAt(*listing->contents, *names, m_time)).first;
    }
    const auto it = known->second.find(components[i]);
    if (it != known->second.end()) components[i] = it->second;
    at = at << components[i];
  }
  m_destPath = at;
}

void CFileCopyBackupItemLoader::CJob::work() {
  try {
    switch (m_state) {
      case GetFolderContents: work_getFolderContents(); break;
      case ExtractItemInfo: work_extractItemInfo(); break;
      case Finalize: work_finalize(); break;
      case JobFinished: break;
      default:
        throw basq::CError("Internal error: invalid state for CFileCopyBackupItemLoader::CJob: " +
                               basq::toString(static_cast<int64_t>(m_state)),
                           String(), -1);
    }
  } catch (const std::exception& e) {
    basq::logError(e, "Exception in CFileCopyBackupItemLoader::CJob::work - aborting job");
    m_operation = nullptr;
    abort(e);
  }
}

void CFileCopyBackupItemLoader::CJob::abort(const std::exception& error) {
  if (m_state == JobFinished) return;
  m_state = JobFinished;
  if (m_onDone) m_onDone(&error);
}

void CFileCopyBackupItemLoader::CJob::work_getFolderContents() {
  if (!m_operation) m_operation = m_storage->beginGetFolderContentsAndTimeline(m_destPath, false, basq::TSet<String>());
  // 100 ms at a time, so a stop is seen within about 100 ms.
  if (!m_operation->waitFinished(100)) return;
  P<IOperation> op = m_operation;
  m_operation = nullptr;
  P<basq::IBase> result = op->getResult();
  auto* listing = dynamic_cast<IFileCopyStorage::CFolderContentsAndTimeline*>(result.get());
  if (!listing) throw basq::CCastError("IBase", "IFileCopyStorage::CFolderContentsAndTimeline");
  m_folderContents = listing->contents;
  m_folderTimeline = listing->timeline;
  m_state = ExtractItemInfo;
}

void CFileCopyBackupItemLoader::CJob::work_extractItemInfo() {
  // As the restore takes them: a folder that a file took the place of keeps
  // an old-revision name, and as of a time before it was superseded it
  // stands under its own name in place of the file; a folder kept beside
  // the file shown gives way to it.
  P<CFileCopyNameManager> names = m_storage->getNameManager();
  const std::map<String, String> displaced = m_folderTimeline->keptFoldersAt(*m_folderContents, *names, m_time);
  if (m_kept && m_time.isValid()) (*m_kept)[{m_destPath.toString(), m_time.toMicros()}] = displaced;
  std::vector<const CFolderItem*> folders;
  for (const CFolderItem& entry : m_folderContents->getItems()) {
    if (entry.getType() != basq::IFileInfoBase::typeFolder) continue;
    String title, extension;
    basq::CTime modified, superseded;
    if (!names->tryParseOldRevisionName(entry.getName(), title, extension, modified, superseded))
      folders.push_back(&entry);
  }
  std::set<String> files;
  for (const CFolderTimeline::TimelineMap* map :
       {&m_folderTimeline->getFileTimelineMap(), &m_folderTimeline->getDeletedFileTimelineMap()})
    for (const auto& [name, timeline] : *map)
      if (timeline && !displaced.count(timeline->getName()) && extractFileInfo(*timeline))
        files.insert(timeline->getName());
  for (const CFolderItem* entry : folders)
    if (!files.count(entry->getName()) && !displaced.count(entry->getName()))
      extractFolderInfo(*entry, entry->getName());
  for (const auto& [name, kept] : displaced)
    for (const CFolderItem& entry : m_folderContents->getItems())
      if (entry.getType() == basq::IFileInfoBase::typeFolder && entry.getName() == kept) extractFolderInfo(entry, name);
  m_state = Finalize;
}

void CFileCopyBackupItemLoader::CJob::work_finalize() {
  CBackupItem::sortItems(*m_subItems);
  m_handler->handleLoadedSubItems(m_item.get(), m_subItems.get());
  m_state = JobFinished;
  if (m_onDone) m_onDone(nullptr);
}

bool CFileCopyBackupItemLoader::CJob::extractFileInfo(const CFileTimeline& timeline) {
  P<CFileRevision> revision = timeline.findActiveRevisionAtTime(m_time);
  if (!revision || revision->getNameInStorageFolder().isEmpty()) return false;
  P<CBackupItem> item = basq::makeP<CBackupItem>();
  item->setName(m_storage->getNameManager()->unescapeNewestRevisionDestName(timeline.getName()));
  item->setInternalName(timeline.getName());
  item->setType(basq::IFileInfoBase::typeFile);
  item->setSize(revision->getSourceSize());
  item->setModifiedTime(revision->getEffectiveModifiedTime());
  if (m_destPath.toString() == u"/") item->setOverridePathComponent(String(kPosixRoot) + timeline.getName());
  m_subItems->add(item);
  return true;
}

// name: the stored name the folder stands for (its own, or the one a folder
// kept under an old-revision name had).
void CFileCopyBackupItemLoader::CJob::extractFolderInfo(const CFolderItem& entry, const String& name) {
  P<CBackupItem> item = basq::makeP<CBackupItem>();
  item->setName(m_storage->getNameManager()->unescapeNewestRevisionDestName(name));
  item->setInternalName(entry.getName());
  item->setType(basq::IFileInfoBase::typeFolder);
  item->setSize(entry.getSize());
  item->setModifiedTime(entry.getDataModifiedTime());
  if (m_destPath.toString() == u"/") item->setOverridePathComponent(String(kPosixRoot) + entry.getName());
  m_subItems->add(item);
}

CFileCopyBackupItemLoader::CFileCopyBackupItemLoader(ILoadedSubItemHandler* handler, IBackupChest* chest,
                                                     const String& encryptPassword)
    : basq::CThread(String(u"strx.fileCopyBackupItemLoader")),
      m_handler(handler),
      m_chest(chest),
      m_encryptPassword(encryptPassword),
      m_newJobSignal(basq::makeP<basq::CSignal>()) {
  start();
}

CFileCopyBackupItemLoader::~CFileCopyBackupItemLoader() {
  try {
    stop(true);
  } catch (...) {
    basq::onExceptionInDestructorIgnored("strx::CFileCopyBackupItemLoader");
  }
}

void CFileCopyBackupItemLoader::loadFolderContents(const CBackupPath& path, CBackupItem* item, const basq::CTime& time,
                                                   DoneCallback done) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_topLevelError) m_topLevelError->throwClone();
  m_jobs.push_back(basq::makeP<CJob>(m_handler.get(), path, item, time, std::move(done)));
  item->setRefreshingSubItems(true);
  m_newJobSignal->set();
}

void CFileCopyBackupItemLoader::failAll(const std::exception& error, P<CJob> current) {
  basq::logError(error, "Exception in CBackupItemLoader::runImpl - aborting all jobs");
  std::deque<P<CJob>> jobs;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_topLevelError = basq::makeP<basq::CError>(String::fromUTF8(error.what()));
    jobs.swap(m_jobs);
  }
  if (current) jobs.push_front(current);
  const basq::CError aborted("Aborted due to top level exception.");
  for (const P<CJob>& job : jobs) job->abort(aborted);
}

void CFileCopyBackupItemLoader::runImpl() {
  P<CJob> current;
  try {
    const basq::CURI temp(basq::CSystemPaths::getTempFolder(true), false);
    P<IFileCopyStorage> storage =
        m_chest->createFileCopyStorageObject(temp, m_chest->getBackupFormat(), false, m_encryptPassword);
    while (checkContinue()) {
      if (current) {
        current->work();
        if (current->isFinished()) current = nullptr;
        continue;
      }
      // 100 ms, as for the listing.
      if (!m_newJobSignal->wait(static_cast<int64_t>(100))) continue;
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_jobs.empty()) {
          m_newJobSignal->reset();
          continue;
        }
        current = m_jobs.front();
        m_jobs.pop_front();
      }
      // It may list the folders on its way: not while callers wait to add jobs.
      current->prepare(storage.get(), &m_keptFolders);
    }
  } catch (const std::exception& e) {
    failAll(e, current);
  }
}

}  // namespace strx
