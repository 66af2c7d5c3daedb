#include "strx/PieceOrderedStorage.h"

#include <utility>

#include "basq/SimpleType.h"
#include "reliq/PasswordKeyCache.h"
#include "strx/AsyncLocalStorage.h"
#include "strx/BackupStorageTraits.h"
#include "strx/LocalStorage.h"

namespace strx {

using basq::P;
using basq::String;

namespace {

std::vector<unsigned char> copyOf(const void* bytes, int length) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  return length > 0 && p ? std::vector<unsigned char>(p, p + length) : std::vector<unsigned char>();
}

// An announcement the storage answered with no upload slot: it held the
// item then, so no head of it is to come.
bool heldAlready(const P<IOperation>& announcement) {
  if (!announcement || !announcement->waitFinished(0)) return false;
  try {
    const auto slot = basq::dynamicCast<basq::TSimpleType<int64_t>>(announcement->getResult());
    return slot && slot->get() == -1;
  } catch (const basq::CError&) {
    return false;
  }
}

}  // namespace

CPieceOrderedStorage::CPieceOrderedStorage(IBackupStorage* inner, CPieceWorkers* workers)
    : m_inner(inner), m_workers(workers) {
  if (!inner || !workers) throw basq::CInvalidArgError("CPieceOrderedStorage", "no storage or no workers");
  // A piece committed into a server's write cache is held until its PUT ends:
  // counted with the pieces in flight, the run waits for the server rather
  // than holding a second bound's worth of parts.
  if (auto* local = dynamic_cast<CAsyncLocalStorage*>(inner)) {
    if (CLocalStorageWriteCache* cache = local->getInnerStorage() ? local->getInnerStorage()->getWriteCache() : nullptr)
      cache->shareBoundOf(workers);
    // So are the committed pieces queued for the storage's own thread: the
    // run's bound then holds its pieces and its queue together.
    local->shareBoundOf(workers);
  }
}

bool CPieceOrderedStorage::writesNow() const { return m_workers->isCommitting() || !m_workers->hasPending(); }

template <class F>
void CPieceOrderedStorage::inOrder(int64_t bytes, F&& write) {
  if (writesNow()) {
    write(m_inner.get());
    return;
  }
  m_workers->submit(bytes, nullptr,
                    [inner = m_inner, workers = m_workers.get(), write = std::forward<F>(write)](std::exception_ptr) {
                      try {
                        write(inner.get());
                      } catch (const basq::CError& e) {
                        workers->breakWith(e);
                        throw;
                      }
                    });
}

template <class F>
void CPieceOrderedStorage::inOrderWithBytes(const void* bytes, int length, F&& write) {
  if (writesNow()) {
    write(m_inner.get(), bytes, length);
    return;
  }
  inOrder(length, [b = copyOf(bytes, length), write = std::forward<F>(write)](IBackupStorage* s) {
    write(s, b.data(), static_cast<int>(b.size()));
  });
}

IBackupStorage* CPieceOrderedStorage::settled() {
  m_workers->commitAll();
  return m_inner.get();
}

P<IOperation> CPieceOrderedStorage::checkReasonableFreeSpace() { return settled()->checkReasonableFreeSpace(); }
P<IOperation> CPieceOrderedStorage::downloadBackupPlanFile() { return settled()->downloadBackupPlanFile(); }
P<IOperation> CPieceOrderedStorage::downloadDataItemHead(const String& name, int64_t offset, int64_t length) {
  return settled()->downloadDataItemHead(name, offset, length);
}
P<IOperation> CPieceOrderedStorage::downloadDataItemPart(const String& name, int64_t uploadSlotID, int partNumber,
                                                         int64_t offset, int64_t length) {
  return settled()->downloadDataItemPart(name, uploadSlotID, partNumber, offset, length);
}
P<IDataBasedFileEnum> CPieceOrderedStorage::createDataBasedFileEnum(basq::CDataInStream& state) {
  return settled()->createDataBasedFileEnum(state);
}
P<IDataBasedFileEnum> CPieceOrderedStorage::createDataBasedFileEnum() { return settled()->createDataBasedFileEnum(); }
P<IOperation> CPieceOrderedStorage::downloadDataBatch(const String& batchName) {
  return settled()->downloadDataBatch(batchName);
}
P<IFolderBasedFileEnum> CPieceOrderedStorage::createFolderBasedFileEnum(basq::CDataInStream& state) {
  return settled()->createFolderBasedFileEnum(state);
}
P<IFolderBasedFileEnum> CPieceOrderedStorage::createFolderBasedFileEnum(const String& text) {
  return settled()->createFolderBasedFileEnum(text);
}
P<IOperation> CPieceOrderedStorage::downloadFolderIndexPart(const CFolderIndexFileID& id) {
  return settled()->downloadFolderIndexPart(id);
}
P<IOperation> CPieceOrderedStorage::loadLatestRunID() { return settled()->loadLatestRunID(); }
P<IOperation> CPieceOrderedStorage::listLastRuns(int64_t count, bool flag, const basq::CTime& time) {
  return settled()->listLastRuns(count, flag, time);
}
P<IOperation> CPieceOrderedStorage::listRuns(int64_t first, int64_t last) { return settled()->listRuns(first, last); }
P<IOperation> CPieceOrderedStorage::downloadLegacyRunFile(int64_t runID) {
  return settled()->downloadLegacyRunFile(runID);
}
P<IOperation> CPieceOrderedStorage::downloadBeginRunFile(int64_t runID, RunType type) {
  return settled()->downloadBeginRunFile(runID, type);
}
P<IOperation> CPieceOrderedStorage::downloadEndRunFile(int64_t runID) { return settled()->downloadEndRunFile(runID); }

// Asked before every step of a folder: answered without waiting for pieces.
bool CPieceOrderedStorage::needsToWork() { return m_inner->needsToWork(); }
bool CPieceOrderedStorage::hasNonResumableOperationsInProgress() {
  return m_workers->hasPending() || m_inner->hasNonResumableOperationsInProgress();
}
// Waits for room in the storage's own queue, which its thread empties
// whatever is in flight here: settling first would drain the pieces every
// time that queue is full.
void CPieceOrderedStorage::work() { m_inner->work(); }
bool CPieceOrderedStorage::waitAllUploadsDone(int timeoutMillis) {
  return settled()->waitAllUploadsDone(timeoutMillis);
}
void CPieceOrderedStorage::setUploadSyncPoint(const String& name) {
  inOrder(0, [name](IBackupStorage* s) { s->setUploadSyncPoint(name); });
}
bool CPieceOrderedStorage::isUploadSyncPointScheduled(const String& name) {
  return settled()->isUploadSyncPointScheduled(name);
}
void CPieceOrderedStorage::uploadBackupPlanFile(const void* bytes, int length) {
  inOrderWithBytes(bytes, length, [](IBackupStorage* s, const void* b, int n) { s->uploadBackupPlanFile(b, n); });
}
// An announcement may overtake the pieces in flight, as it overtakes the
// uploads queued in the storage's own channel: what it answers depends only
// on the items it holds. An item it could find and does not hold yet is one
// announced before whose pieces are still in flight; those are settled
// first, up to the commit that writes its head. The slot ID comes from a
// block that only an explicit flush (a read or a checkpoint, both of which
// settle first) gives back. So the driving thread need not wait here for the
// compression before it.
P<IOperation> CPieceOrderedStorage::beginDataItemUpload(const String& a, const String& b, const String& c) {
  if (!m_workers->hasPending()) m_announced->clear();
  const auto landed = [&] {
    const auto item = m_announced->find(a);
    return item == m_announced->end() || item->second.landed || heldAlready(item->second.op);
  };
  // Only the earlier item's own pieces need to land, not all that came after.
  if (!m_workers->isCommitting())
    while (!landed() && m_workers->commitOldest()) {
    }
  P<IOperation> op = m_inner->beginDataItemUpload(a, b, c);
  (*m_announced)[a] = Announcement{false, op};
  return op;
}
void CPieceOrderedStorage::uploadDataItemPart(int64_t uploadSlotID, const String& name, int partNumber,
                                              int64_t offset, const void* bytes, int length) {
  inOrderWithBytes(bytes, length, [=](IBackupStorage* s, const void* b, int n) {
    s->uploadDataItemPart(uploadSlotID, name, partNumber, offset, b, n);
  });
}
void CPieceOrderedStorage::uploadDataItemHead(int64_t uploadSlotID, const String& a, const String& b,
                                              const String& c, const String& d, const void* bytes, int length) {
  inOrderWithBytes(bytes, length, [=, announced = m_announced](IBackupStorage* s, const void* h, int n) {
    s->uploadDataItemHead(uploadSlotID, a, b, c, d, h, n);
    const auto item = announced->find(a);
    if (item != announced->end()) item->second.landed = true;
  });
}
void CPieceOrderedStorage::uploadDataBatch(const String& name, int number, const void* bytes, int length) {
  inOrderWithBytes(bytes, length,
                   [=](IBackupStorage* s, const void* b, int n) { s->uploadDataBatch(name, number, b, n); });
}
void CPieceOrderedStorage::uploadFolderIndexPart(const String& name, int number, const void* bytes, int length,
                                                 bool last, int64_t size, FolderIndexFileType type) {
  inOrderWithBytes(bytes, length, [=](IBackupStorage* s, const void* b, int n) {
    s->uploadFolderIndexPart(name, number, b, n, last, size, type);
  });
}
void CPieceOrderedStorage::uploadDataItemToDataItemLink(const String& from, const String& to) {
  inOrder(0, [=](IBackupStorage* s) { s->uploadDataItemToDataItemLink(from, to); });
}
void CPieceOrderedStorage::uploadFolderRevisionToDataItemLink(const String& from, const String& to) {
  inOrder(0, [=](IBackupStorage* s) { s->uploadFolderRevisionToDataItemLink(from, to); });
}
void CPieceOrderedStorage::uploadFolderRevisionToDataBatchLink(const String& from, const String& to) {
  inOrder(0, [=](IBackupStorage* s) { s->uploadFolderRevisionToDataBatchLink(from, to); });
}
P<IOperation> CPieceOrderedStorage::deleteFolderIndexToDataItemLink(const String& from, const String& to) {
  return settled()->deleteFolderIndexToDataItemLink(from, to);
}
P<IOperation> CPieceOrderedStorage::deleteFolderIndexToDataBatchLink(const String& from, const String& to) {
  return settled()->deleteFolderIndexToDataBatchLink(from, to);
}
P<IOperation> CPieceOrderedStorage::deleteDataItemToDataItemLink(const String& from, const String& to) {
  return settled()->deleteDataItemToDataItemLink(from, to);
}
P<IOperation> CPieceOrderedStorage::deleteFolderIndexPart(const String& name) {
  return settled()->deleteFolderIndexPart(name);
}
P<IOperation> CPieceOrderedStorage::deleteDataBatch(const String& name) { return settled()->deleteDataBatch(name); }
bool CPieceOrderedStorage::deleteOrphanedDataItemSafely(const CDataItemID& id, String* reason) {
  return settled()->deleteOrphanedDataItemSafely(id, reason);
}
P<IOperation> CPieceOrderedStorage::beginRun(RunType type, const void* a, int aLength, const void* b, int bLength) {
  return settled()->beginRun(type, a, aLength, b, bLength);
}
P<IOperation> CPieceOrderedStorage::endRun(int64_t runID, const void* a, int aLength, const void* b, int bLength) {
  return settled()->endRun(runID, a, aLength, b, bLength);
}
P<IBackupStorageMaintenance> CPieceOrderedStorage::createPostBackupMaintenance(basq::CDataInStream* state,
                                                                               reliq::CPasswordKeyCache* keys) {
  return settled()->createPostBackupMaintenance(state, keys);
}
P<IBackupStorageMaintenance> CPieceOrderedStorage::createPostBackupMaintenance(const basq::CTime& time,
                                                                               reliq::CPasswordKeyCache* keys) {
  return settled()->createPostBackupMaintenance(time, keys);
}
void CPieceOrderedStorage::schedulePostFolderRevisionMaintenance(const basq::CTime& time, const String& name,
                                                                 FolderIndexFileType type,
                                                                 reliq::CPasswordKeyCache* keys) {
  inOrder(0, [=, k = P<reliq::CPasswordKeyCache>(keys)](IBackupStorage* s) {
    s->schedulePostFolderRevisionMaintenance(time, name, type, k.get());
  });
}
P<IBackupStorageMaintenance> CPieceOrderedStorage::createRegularMaintenance(basq::CDataInStream* state,
                                                                            reliq::CPasswordKeyCache* keys) {
  return settled()->createRegularMaintenance(state, keys);
}
P<IBackupStorageMaintenance> CPieceOrderedStorage::createRegularMaintenance(const basq::CTime& time,
                                                                            reliq::CPasswordKeyCache* keys) {
  return settled()->createRegularMaintenance(time, keys);
}
P<IOperation> CPieceOrderedStorage::flushStagingCaches() { return settled()->flushStagingCaches(); }
P<IOperation> CPieceOrderedStorage::makeChangesCrashSafe() { return settled()->makeChangesCrashSafe(); }

}  // namespace strx
