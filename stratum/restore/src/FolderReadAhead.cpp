/*
 * Fetches announced folder index parts on a worker thread, so that downloadFolderIndexPart can
 * hand out a download that has already begun. want() queues parts, work() starts them in queue
 * order while the kept count and bytes are under their bounds, and taking or dropping a part can
 * free room, so both wake the worker. A part that was not started yet, or whose start failed, is
 * asked of the storage directly. m_mutex guards the queue, the parts and the counters; where
 * work() needs the storage lock too, it takes that one first.
 */
#include "strx/FolderReadAhead.h"

#include <functional>

#include "basq/Buffer.h"
#include "strx/DummyOperation.h"

namespace strx {

namespace {

void forEachBatch(const basq::TArray<CFolderRevisionParts>& revisions,
                  const std::function<void(const basq::String&)>& f) {
  for (const CFolderRevisionParts& revision : revisions)
    for (const basq::String& batch : revision.batches) f(batch);
}

}  // namespace

CFolderReadAhead::CFolderReadAhead(IReadOnlyBackupStorage* storage, basq::IMutex* storageLock, CBatchReadAhead* batches,
                                   int64_t maxBytes, int32_t maxParts)
    : m_storage(storage), m_storageLock(storageLock), m_batches(batches), m_maxBytes(maxBytes), m_maxParts(maxParts) {
  // Started in the body, when the other members are already constructed, because the thread uses
  // them at once.
  m_thread = std::thread([this] { work(); });
}

CFolderReadAhead::~CFolderReadAhead() { stop(); }

void CFolderReadAhead::stop() {
  {
    std::lock_guard lock(m_mutex);
    // Set under the mutex: otherwise the worker could test the flag, miss the notify and then
    // sleep for good.
    m_stopping = true;
  }
  m_wake.notify_all();
  // The worker may be waiting for the storage lock, so a caller that holds it here would wait for
  // ever.
  if (m_thread.joinable()) m_thread.join();
}

void CFolderReadAhead::want(const basq::TArray<CFolderRevisionParts>& revisions) {
  {
    std::lock_guard lock(m_mutex);
    for (const CFolderRevisionParts& revision : revisions)
      for (const CFolderIndexFileID& id : revision.parts) {
        const Key key = keyOf(id);
        // Only a new key is queued; wanting a part again changes nothing.
        if (m_parts.emplace(key, Part{id, nullptr, 0}).second) m_queue.push_back(key);
      }
  }
  m_wake.notify_one();
  if (m_batches) forEachBatch(revisions, [&](const basq::String& batch) { m_batches->want(batch); });
}

void CFolderReadAhead::drop(const basq::TArray<CFolderRevisionParts>& revisions) {
  {
    std::lock_guard lock(m_mutex);
    for (const CFolderRevisionParts& revision : revisions)
      for (const CFolderIndexFileID& id : revision.parts) {
        auto it = m_parts.find(keyOf(id));
        // A queued key with no part is passed over when its turn comes.
        if (it != m_parts.end()) forget(it);
      }
  }
  m_wake.notify_one();
  if (m_batches) forEachBatch(revisions, [&](const basq::String& batch) { m_batches->drop(batch); });
}

basq::P<IOperation> CFolderReadAhead::downloadFolderIndexPart(const CFolderIndexFileID& id) {
  {
    std::lock_guard lock(m_mutex);
    auto it = m_parts.find(keyOf(id));
    // The key alone does not decide: the whole id must match, or the caller would get another
    // file's bytes.
    if (it != m_parts.end() && it->second.id == id) {
      const basq::P<IOperation> download = forget(it);
      if (download) {
        m_wake.notify_one();
        return download;
      }
    }
  }
  return m_storage->downloadFolderIndexPart(id);
}

basq::P<IOperation> CFolderReadAhead::forget(std::map<Key, Part>::iterator it) {
  basq::P<IOperation> download = std::move(it->second.download);
  if (download) {
    m_keptBytes -= it->second.bytes;
    --m_kept;
  }
  m_parts.erase(it);
  return download;
}

int64_t CFolderReadAhead::getStartedCount() const {
  std::lock_guard lock(m_mutex);
  return m_started;
}

int32_t CFolderReadAhead::getKeptCount() const {
  std::lock_guard lock(m_mutex);
  return m_kept;
}

void CFolderReadAhead::work() {
  // The byte bound is tested before a start, so the last part may pass it: with a bound of 100 and
  // 90 kept, a part of 50 still starts and brings it to 140, and then nothing starts until some
  // are taken.
  auto due = [&] { return !m_queue.empty() && m_keptBytes < m_maxBytes && m_kept < m_maxParts; };
  for (;;) {
    {
      std::unique_lock lock(m_mutex);
      m_wake.wait(lock, [&] { return m_stopping || due(); });
      if (m_stopping) return;
    }
    // The driving thread takes parts under this lock: while it is held
    // here, no part is taken or dropped half way.
    basq::CMutexLock storageLock(m_storageLock);
    std::unique_lock lock(m_mutex);
    if (m_stopping) return;
    // Tested again because m_mutex was free while the storage lock was awaited, and a drop may
    // have emptied the queue's use or a want added to it.
    if (!due()) continue;
    const Key key = m_queue.front();
    m_queue.pop_front();
    auto it = m_parts.find(key);
    // The part was taken or dropped since it was queued, or it was dropped and wanted again, which
    // leaves its key in the queue twice.
    if (it == m_parts.end() || it->second.download) continue;
    const CFolderIndexFileID id = it->second.id;
    lock.unlock();
    basq::P<IOperation> download;
    int64_t bytes = 0;
    try {
      download = m_storage->downloadFolderIndexPart(id);
      // A storage that reads at once has the bytes now: kept as they are,
      // and counted against the bound.
      if (download->waitFinished(0)) {
        basq::P<basq::IBase> result = download->getResult();
        if (auto* buffer = dynamic_cast<basq::TBuffer<unsigned char>*>(result.get()))
          bytes = static_cast<int64_t>(buffer->getUsed());
        download = new CDummyOperation(result.get());
      }
    } catch (...) {
      // The view downloads it itself and meets the error in its own words.
      download = nullptr;
    }
    lock.lock();
    ++m_started;
    // m_mutex was released during the start, so the old iterator may be dead; a part forgotten
    // meanwhile has its download thrown away uncounted.
    it = m_parts.find(key);
    if (it == m_parts.end()) continue;
    if (!download) {
      m_parts.erase(it);
      continue;
    }
    it->second.download = download;
    it->second.bytes = bytes;
    m_keptBytes += bytes;
    ++m_kept;
  }
}

}  // namespace strx
