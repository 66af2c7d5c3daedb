#include "strx/AsyncLocalStorage.h"

#include <algorithm>
#include <functional>

#include "basq/FileStream.h"
#include "basq/Files.h"
#include "basq/Log.h"
#include "basq/SimpleType.h"
#include "basq/StagedFileUpdate.h"
#include "strx/DummyOperation.h"
#include "strx/IndexCopies.h"
#include "strx/StorageMessages.h"

namespace strx {

using basq::P;

namespace {

// Runs a maintenance of the local storage while no delivery reaches it.
class CLockedMaintenance : public basq::CBase, public virtual IBackupStorageMaintenance {
 public:
  CLockedMaintenance(IBackupStorageMaintenance* inner, CDirectZaravoZedxyClientChannel* channel)
      : m_inner(inner), m_channel(channel) {}
  void work() override {
    basq::CMutexLock lock(m_channel->getDeliveryLock());
    m_inner->work();
  }
  bool isFinished() override {
    basq::CMutexLock lock(m_channel->getDeliveryLock());
    return m_inner->isFinished();
  }
  void storeState(basq::CDataOutStream& out) override {
    basq::CMutexLock lock(m_channel->getDeliveryLock());
    m_inner->storeState(out);
  }

 private:
  const P<IBackupStorageMaintenance> m_inner;
  const P<CDirectZaravoZedxyClientChannel> m_channel;
};

}  // namespace

P<IBackupStorageProxyClientChannel> CAsyncLocalStorage::createChannel(
    basq::IFileSystem* fileSystem, const basq::CURI& chestFolder, const basq::CURI& tempFolder, bool withWriteCache,
    int32_t pendingLimit, const basq::TPathImpl<basq::CWindowsPathTraits>& postponedOpsFolder, basq::IBase* owner) {
  // A run on an older copy of the index would hand out the places of the
  // newer one's files.
  settleIndexCopies(fileSystem, chestFolder, tempFolder, IndexCopiesUse::writing);
  P<CLocalStorage> local(new CLocalStorage(fileSystem, chestFolder, tempFolder, withWriteCache, postponedOpsFolder, owner));
  // Behind the channel a failure must reach the run, not wait as a file.
  local->setAlwaysLetInterruptingErrorsThrough(true);
  // The item's links go through the queue (see beginDataItemUpload).
  local->setBeginLeavesLinksToCaller(true);
  // Listings go in pages of 500 descriptors, so one message of the channel stays small.
  P<CBackupStorageProxyServer> server(new CBackupStorageProxyServer(local, 500));
  return P<IBackupStorageProxyClientChannel>(new CDirectZaravoZedxyClientChannel(server, pendingLimit));
}

CAsyncLocalStorage::CAsyncLocalStorage(basq::IFileSystem* fileSystem, const basq::CURI& chestFolder,
                                       const basq::CURI& tempFolder, bool withWriteCache, int32_t pendingLimit,
                                       const basq::TPathImpl<basq::CWindowsPathTraits>& storageStateFile,
                                       const basq::TPathImpl<basq::CWindowsPathTraits>& postponedOpsFolder,
                                       basq::IBase* owner)
    : CBackupStorageProxyClient(
          createChannel(fileSystem, chestFolder, tempFolder, withWriteCache, pendingLimit, postponedOpsFolder, owner),
          chestFolder, CLocalStorage::getMaxStoreTimeDeviation(), false),
      m_owner(owner),
      m_storageStateFile(storageStateFile) {
  m_channel = basq::castTo<CDirectZaravoZedxyClientChannel>(getChannel());
  m_innerStorage = basq::castTo<CLocalStorage>(m_channel->getServer()->getStorage());
  traitsForSetUp().setNonEmptyFileOverhead(-1);
  traitsForSetUp().setListRunsReturnsOnlyRequestedRuns(true);
  try {
    loadChannelState();
  } catch (...) {
    m_channel->stop(true);
    throw;
  }
  // An earlier session's queue may hold items on their way.
  if (m_channel->holdsUndelivered([](const CBackupMessage&) { return true; })) askStorageFromNow();
}

CAsyncLocalStorage::~CAsyncLocalStorage() {
  try {
    m_channel->stop(true);
    const CDirectZaravoZedxyClientChannel::RoomWaits waits = m_channel->getRoomWaits();
    if (waits.atPendingLimit + waits.atDataBound > 0)
      basq::logInfo("The storage's queue was full " + basq::toString(waits.atPendingLimit) + " times at its limit of " +
                    "messages and " + basq::toString(waits.atDataBound) + " times at its bound of data; waited " +
                    basq::toString(waits.micros / 1000) + " ms for room.");
    // Not through the client's operation objects: they would hold a
    // reference to this object while it is being destroyed.
    m_channel->freeze();
    try {
      P<const CBackupMessage> request(new CBackupMessage_MakeChangesCrashSafe());
      m_channel->send(request)->waitFinished(-1);
      storeChannelStateAfterMakeCrashSafe();
    } catch (...) {
      m_channel->unfreeze();
      throw;
    }
    m_channel->unfreeze();
  } catch (...) {
    basq::onExceptionInDestructorIgnored("strx::CAsyncLocalStorage");
  }
}

void CAsyncLocalStorage::loadChannelState() {
  if (!basq::fileExists(m_storageStateFile)) return;
  P<basq::CWindowsFileInStream> file(new basq::CWindowsFileInStream(m_storageStateFile));
  basq::CDataInStream in(*file);
  m_channel->loadState(in);
}

void CAsyncLocalStorage::storeChannelStateAfterMakeCrashSafe() {
  P<basq::CStagedFileUpdate> update(new basq::CStagedFileUpdate(m_storageStateFile, false));
  basq::CDataOutStream out(update->getOutStream());
  m_channel->storeState(out);
  update->finish(true);
}

P<IOperation> CAsyncLocalStorage::makeChangesCrashSafe() {
  // What can be delivered is, so that the stored queue holds only what
  // could not be; a delivery that keeps failing leaves its entries queued.
  try {
    m_channel->waitDecoupledDone(-1);
  } catch (const basq::CError& e) {
    basq::logWarning(e, "Storing the queue of uploads that could not be delivered.");
  }
  m_channel->freeze();
  try {
    P<IOperation> op = CBackupStorageProxyClient::makeChangesCrashSafe();
    op->waitFinished(-1);
    storeChannelStateAfterMakeCrashSafe();
    m_channel->unfreeze();
    return op;
  } catch (...) {
    m_channel->unfreeze();
    throw;
  }
}

P<IOperation> CAsyncLocalStorage::flushStagingCaches() { return CBackupStorageProxyClient::flushStagingCaches(); }

P<IOperation> CAsyncLocalStorage::beginDataItemUpload(const basq::String& expectedID, const basq::String& baseID,
                                                      const basq::String& folderRevisionID) {
  // A queued head stores the item it names as actual, and only that one.
  auto queuedHead = [&](bool orExpected) {
    return m_channel->holdsUndelivered([&](const CBackupMessage& m) {
      const auto* part = dynamic_cast<const CBackupMessage_UploadDataItemPart*>(&m);
      return part && part->getPartNum() == 0 &&
             (part->getActualDataItemID() == expectedID || (orExpected && part->getExpectedDataItemID() == expectedID));
    });
  };
  // Never queued from here, as actual or as expected, in a storage of no
  // items but those: new, without a look at the queue.
  if (answersAnnouncements() && !m_queuedHeads.mayHold(expectedID) && !m_expectedHeads.mayHold(expectedID)) {
    const int64_t slot = nextUploadSlot();
    if (slot > 0) {
      if (!baseID.isEmpty()) uploadDataItemToDataItemLink(expectedID, baseID);
      uploadFolderRevisionToDataItemLink(folderRevisionID, expectedID);
      return new CDummyOperation(new basq::TSimpleType<int64_t>(slot));
    }
  }
  // It stores the item before anything queued after it (or the run fails),
  // so the storage's answer once it lands is known now: there. Common where
  // a tree holds the same file many times.
  if (queuedHead(false)) {
    uploadFolderRevisionToDataItemLink(folderRevisionID, expectedID);
    return new CDummyOperation(new basq::TSimpleType<int64_t>(-1));
  }
  // Rare (a head of other content that was expected to be this), so a short poll.
  while (queuedHead(true)) m_channel->waitDecoupledDone(5);
  P<IOperation> op = CBackupStorageProxyClient::beginDataItemUpload(expectedID, baseID, folderRevisionID);
  int64_t slot = -1;
  try {
    op->waitFinished(-1);
    slot = basq::castTo<basq::TSimpleType<int64_t>>(op->getResult())->get();
  } catch (const std::exception&) {
    // The caller meets the failure when it waits; no link goes out for it.
    return op;
  }
  // Queued, not written here: the links land before the item's parts, as
  // they did when the storage wrote them, and after the uploads queued
  // before them, so what a crash leaves follows the order of the calls.
  if (slot != -1 && !baseID.isEmpty()) uploadDataItemToDataItemLink(expectedID, baseID);
  uploadFolderRevisionToDataItemLink(folderRevisionID, expectedID);
  return op;
}

bool CAsyncLocalStorage::answersAnnouncements() {
  if (m_answers != Answers::unknown) return m_answers == Answers::here;
  m_answers = Answers::storage;
  try {
    basq::CMutexLock lock(m_channel->getDeliveryLock());
    if (m_innerStorage->holdsNoDataItemFiles()) m_answers = Answers::here;
  } catch (const std::exception& e) {
    basq::logWarning(e, "The storage could not tell whether it holds data items; each item is asked for.");
  }
  return m_answers == Answers::here;
}

int64_t CAsyncLocalStorage::nextUploadSlot() {
  if (m_nextSlot == m_slots.size()) {
    m_slots.clear();
    m_nextSlot = 0;
    try {
      basq::CMutexLock lock(m_channel->getDeliveryLock());
      m_slots = m_innerStorage->takeUploadSlotIDs(kSlotBlock);
    } catch (const std::exception&) {
      // Asked, the storage fails the announcement as it failed here.
      return -2;
    }
  }
  return m_nextSlot < m_slots.size() ? m_slots[m_nextSlot++] : -2;
}

void CAsyncLocalStorage::uploadDataItemHead(int64_t uploadSlotID, const basq::String& expectedID,
                                            const basq::String& actualID, const basq::String& folderRevisionID,
                                            const basq::String& baseID, const void* data, int size) {
  CBackupStorageProxyClient::uploadDataItemHead(uploadSlotID, expectedID, actualID, folderRevisionID, baseID, data,
                                                size);
  if (m_answers == Answers::storage) return;
  m_queuedHeads.add(actualID);
  if (expectedID != actualID) m_expectedHeads.add(expectedID);
}

bool CAsyncLocalStorage::deleteOrphanedDataItemSafely(const CDataItemID& id, basq::String* reason) {
  askStorageFromNow();
  return CBackupStorageProxyClient::deleteOrphanedDataItemSafely(id, reason);
}

P<IBackupStorageMaintenance> CAsyncLocalStorage::createRegularMaintenance(basq::CDataInStream* state,
                                                                          reliq::CPasswordKeyCache* keys) {
  askStorageFromNow();
  return CBackupStorageProxyClient::createRegularMaintenance(state, keys);
}

P<IBackupStorageMaintenance> CAsyncLocalStorage::createRegularMaintenance(const basq::CTime& time,
                                                                          reliq::CPasswordKeyCache* keys) {
  askStorageFromNow();
  return CBackupStorageProxyClient::createRegularMaintenance(time, keys);
}

uint64_t CAsyncLocalStorage::CHeadDigests::digest(const basq::String& id) {
  const uint64_t d = std::hash<basq::String>()(id);
  return d == 0 ? 1 : d;
}

void CAsyncLocalStorage::CHeadDigests::add(const basq::String& id) {
  // At most half full: a probe ends soon at a free slot.
  if ((m_count + 1) * 2 > m_slots.size()) {
    std::vector<uint64_t> old = std::move(m_slots);
    m_slots.assign(std::max<size_t>(64, old.size() * 2), 0);
    m_count = 0;
    for (uint64_t d : old)
      if (d != 0) insert(d);
  }
  insert(digest(id));
}

void CAsyncLocalStorage::CHeadDigests::insert(uint64_t d) {
  const size_t mask = m_slots.size() - 1;
  for (size_t i = d & mask;; i = (i + 1) & mask) {
    if (m_slots[i] == d) return;
    if (m_slots[i] == 0) {
      m_slots[i] = d;
      ++m_count;
      return;
    }
  }
}

bool CAsyncLocalStorage::CHeadDigests::mayHold(const basq::String& id) const {
  if (m_slots.empty()) return false;
  const uint64_t d = digest(id);
  const size_t mask = m_slots.size() - 1;
  for (size_t i = d & mask;; i = (i + 1) & mask) {
    if (m_slots[i] == d) return true;
    if (m_slots[i] == 0) return false;
  }
}

P<IBackupStorageMaintenance> CAsyncLocalStorage::createPostBackupMaintenance(basq::CDataInStream* state,
                                                                             reliq::CPasswordKeyCache* keys) {
  askStorageFromNow();
  waitAllUploadsDone(-1);
  basq::CMutexLock lock(m_channel->getDeliveryLock());
  return new CLockedMaintenance(m_innerStorage->createPostBackupMaintenance(state, keys), m_channel);
}

P<IBackupStorageMaintenance> CAsyncLocalStorage::createPostBackupMaintenance(const basq::CTime& time,
                                                                             reliq::CPasswordKeyCache* keys) {
  askStorageFromNow();
  waitAllUploadsDone(-1);
  basq::CMutexLock lock(m_channel->getDeliveryLock());
  return new CLockedMaintenance(m_innerStorage->createPostBackupMaintenance(time, keys), m_channel);
}

}  // namespace strx
