#include "strx/FileCopySeenFiles.h"

#include "basq/Log.h"
#include "tabula/SQLiteTransaction.h"

namespace strx {

namespace {

// Records wait in memory for at most this many files, and the records of
// at most this many folders are held as read (the run's file backupers work
// in a few folders at once).
constexpr size_t kMaxPending = 512;
constexpr size_t kMaxFoldersRead = 32;

// No block hashes are kept here; the cache size is the state database's
// own bound.
constexpr int64_t kNoBlockHashCache = 0;
constexpr int32_t kBusyTimeoutMillis = 10000;

constexpr char16_t kComplete[] = u"seenFilesComplete";

}  // namespace

CFileCopySeenFiles::CFileCopySeenFiles(const basq::String& dbPath)
    : m_db(new CBackupStateDB(dbPath, kNoBlockHashCache, kBusyTimeoutMillis)) {
  m_complete = m_db->blobExists(kComplete);
}

bool CFileCopySeenFiles::recordsComplete() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_complete;
}

void CFileCopySeenFiles::markComplete() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_complete) return;
  const unsigned char one = 1;
  const basq::TBuffer<unsigned char> mark(&one, 1);
  tbla::CSQLiteTransaction transaction(m_db.get());
  m_db->storeBlob(kComplete, &mark);
  transaction.commit();
  m_complete = true;
}

CFileCopySeenFiles::~CFileCopySeenFiles() {
  try {
    flush();
  } catch (const std::exception& e) {
    basq::logError(e, "Could not write what the file-copy run saw of its files. The next run compares them with "
                      "older records.");
  }
}

bool CFileCopySeenFiles::lookUp(const CBackupPath& path, CFolderItem& recorded) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto pending = m_pending.find(path.getPath());
  if (pending != m_pending.end()) {
    recorded = pending->second.second;
    return true;
  }
  // A folder's records are read at its first file, in one query.
  const CBackupPath parent = path.getParent();
  auto folder = m_folders.find(parent.getPath());
  if (folder == m_folders.end()) {
    if (m_folders.size() >= kMaxFoldersRead) m_folders.clear();
    CFolderContents contents;
    m_db->getFolderContents(m_db->getPathID(parent), contents);
    std::map<basq::String, CFolderItem> items;
    for (const CFolderItem& item : contents.getItems()) items.emplace(item.getName(), item);
    folder = m_folders.emplace(parent.getPath(), std::move(items)).first;
  }
  const auto item = folder->second.find(path.getName());
  if (item == folder->second.end()) return false;
  recorded = item->second;
  return true;
}

void CFileCopySeenFiles::record(const CBackupPath& path, const CFolderItem& item) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_pending[path.getPath()] = {path, item};
  if (m_pending.size() >= kMaxPending) flushLocked();
}

void CFileCopySeenFiles::flush() {
  std::lock_guard<std::mutex> lock(m_mutex);
  flushLocked();
}

void CFileCopySeenFiles::flushLocked() {
  if (m_pending.empty()) return;
  {
    tbla::CSQLiteTransaction transaction(m_db.get());
    for (const auto& [text, entry] : m_pending) {
      const CFolderItem& item = entry.second;
      CFolderIndexMetaInfo info;
      info.setType(item.getType());
      info.setSize(item.getSize());
      info.setDataModifiedTime(item.getDataModifiedTime());
      info.setCreatedTime(item.getCreatedTime_NonPersistent());
      info.setIDOnVolume(item.getIDOnVolume_NonPersistent());
      m_db->storeItemInfo(m_db->getPathID(entry.first), &info, item.getChangeTime_NonPersistent());
    }
    transaction.commit();
  }
  m_pending.clear();
  m_folders.clear();
}

}  // namespace strx
