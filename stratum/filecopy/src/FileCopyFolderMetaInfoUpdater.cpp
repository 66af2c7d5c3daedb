/*
 * Collects the modified time and size of the current and the previous revision of a folder's
 * files, and writes them as the folder's meta file in two stages. The update methods only change
 * m_metaInfo in memory and set m_dirty. storeInProgressMetaInfo writes the whole record under the
 * in-progress name, and finalizeMetaInfo moves that file to the final name, storing first if
 * updates are still unsaved. The mutex is recursive because the update methods call each other
 * with it held.
 */
#include "strx/FileCopyFolderMetaInfoUpdater.h"

#include "basq/Stream.h"
#include "strx/FileCopyFileBackuper.h"

namespace strx {

namespace {
struct Values {
  basq::CTime modifiedTime;
  // Stays -1 where no size is known, which keeps an empty file (0) distinct from a missing one.
  int64_t sourceSize = -1;
};

// Index 0 is the newest revision, 1 the one before it. A null timeline, an index past the end and
// a deletion marker all yield the defaults.
Values valuesOf(const CFileTimeline* timeline, size_t index) {
  Values v;
  if (!timeline || timeline->getRevisions().size() <= index) return v;
  const basq::P<CFileRevision>& r = timeline->getRevisions()[index];
  if (r->isDeletionMarker()) return v;
  v.modifiedTime = r->getEffectiveModifiedTime();
  v.sourceSize = r->getSourceSize();
  return v;
}

void waitAndTake(IOperation* op) {
  op->waitFinished(-1);
  // The value is dropped, but the call matters: finalizeMetaInfo counts on a failed move arriving
  // as an exception.
  op->getResult();
}
}  // namespace

CFileCopyFolderMetaInfoUpdater::CFileCopyFolderMetaInfoUpdater(IFileCopyStorage* storage,
                                                               const CStoragePath& folderPath,
                                                               basq::P<IRunHooks> hooks)
    : m_storage(storage), m_folderPath(folderPath), m_nameManager(storage->getNameManager()), m_hooks(std::move(hooks)) {}

void CFileCopyFolderMetaInfoUpdater::updateFileInfo(CFileCopyFileBackuper* backuper) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  const basq::String key = backuper->getItemDestName();
  const CFileTimeline* timeline = backuper->getFileTimeline().get();
  const CFileCopyFileBackuper::ChangeType type = backuper->getChangeType();
  // A finished timeline already holds the new revision that an interrupted
  // run stored: it describes the state after this backup, and its first
  // revision is not the previous one.
  const bool finished = timeline && timeline->isFinished() && type == CFileCopyFileBackuper::Changed;
  // Example: the source file now has 12 bytes and the newest stored revision 10. An unfinished
  // timeline starts with the 10, so 12 comes from the source item and 10 from index 0. A finished
  // one starts 12, 10 and is read by updateFileInfoFromTimeline instead. For Deleted the current
  // values stay empty and -1.
  if (!finished && (type == CFileCopyFileBackuper::Changed || type == CFileCopyFileBackuper::Deleted)) {
    const Values prev = valuesOf(timeline, 0);
    basq::CTime modifiedTime;
    int64_t sourceSize = -1;
    if (type == CFileCopyFileBackuper::Changed) {
      const basq::P<CFolderItem>& item = backuper->getSourceItem();
      if (!item)
        throw basq::CError("Internal error: source item of file backuper with change type 'Changed' is NULL.",
                           basq::String(), -1);
      modifiedTime = item->getDataModifiedTime();
      sourceSize = item->getSize();
    }
    m_metaInfo.addItem(key, modifiedTime, sourceSize, prev.modifiedTime, prev.sourceSize);
    m_dirty = true;
    return;
  }
  updateFileInfoFromTimeline(key, timeline);
}

void CFileCopyFolderMetaInfoUpdater::updateFileInfoFromTimeline(const basq::String& key,
                                                                const CFileTimeline* timeline) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  const Values now = valuesOf(timeline, 0), prev = valuesOf(timeline, 1);
  m_metaInfo.addItem(key, now.modifiedTime, now.sourceSize,
                     timeline && timeline->getRevisions().size() >= 2 ? prev.modifiedTime : basq::CTime(),
                     timeline && timeline->getRevisions().size() >= 2 ? prev.sourceSize : -1);
  m_dirty = true;
}

void CFileCopyFolderMetaInfoUpdater::updateFileInfosFromList(
    const std::list<basq::P<CFileCopyFileBackuper>>& backupers) {
  // Held across the whole list, so a store on another thread cannot write half of it.
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  for (const basq::P<CFileCopyFileBackuper>& b : backupers) updateFileInfo(b.get());
}

void CFileCopyFolderMetaInfoUpdater::storeInProgressMetaInfo() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // Uploading under a temporary name first means an interrupted upload never leaves a partial file
  // under the in-progress name.
  const CStoragePath temp = m_folderPath << CFileCopyNameManager::makeTempFileName();
  basq::P<basq::CBufferStream> stream = basq::makeP<basq::CBufferStream>();
  m_metaInfo.store(stream.get());
  // Writing left the position at the end; the upload has to read from the start.
  stream->seek(0);
  waitAndTake(m_storage->beginUploadFile(temp, CFileCopyNameManager::getFolderMetaFileName(), stream.get(),
                                         stream->getLength())
                  .get());
  stepReached(m_hooks, "metaUploaded");
  waitAndTake(m_storage
                  ->beginMoveFile(temp, m_folderPath << CFileCopyNameManager::getInProgressFolderMetaFileName(),
                                  IFileCopyStorage::MoveFlagOverwrite)
                  .get());
  // Cleared only after upload and move succeeded, so after a failure finalizeMetaInfo stores
  // again.
  m_dirty = false;
}

void CFileCopyFolderMetaInfoUpdater::finalizeMetaInfo() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (m_dirty) storeInProgressMetaInfo();
  const CStoragePath inProgress = m_folderPath << CFileCopyNameManager::getInProgressFolderMetaFileName();
  try {
    stepReached(m_hooks, "metaFinalizing");
    waitAndTake(m_storage
                    ->beginMoveFile(inProgress, m_folderPath << CFileCopyNameManager::getFolderMetaFileName(),
                                    IFileCopyStorage::MoveFlagOverwrite)
                    .get());
  } catch (const std::exception&) {
    // With no in-progress file there is nothing left to move, so the error is dropped; otherwise
    // the record is still waiting and the caller must hear of it.
    if (m_storage->fileExists(inProgress)) throw;
  }
}

}  // namespace strx
