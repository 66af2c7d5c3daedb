#pragma once
// CSerialStorageReads: the reads of a storage object that several threads
// share, one at a time. A storage object is no safe place for two threads
// at once (a local storage looks each file up in its index database), so
// the writer threads of a restore download through this view, and the
// driving thread takes getLock() while its controller reads the same
// storage. Only the downloads of stored data take the lock: the writers use
// nothing else.

#include <cstdint>

#include "basq/Mutex.h"
#include "strx/BackupStorageTraits.h"
#include "strx/ReadOnlyStorage.h"

namespace strx {

class CSerialStorageReads : public CReadOnlyBackupStorageWrapper {
 public:
  explicit CSerialStorageReads(IReadOnlyBackupStorage* inner /* kept */) : CReadOnlyBackupStorageWrapper(inner) {}

  basq::P<IOperation> downloadDataItemHead(const basq::String& id, int64_t start, int64_t length) override {
    basq::CMutexLock lock(m_lock);
    return CReadOnlyBackupStorageWrapper::downloadDataItemHead(id, start, length);
  }
  basq::P<IOperation> downloadDataItemPart(const basq::String& id, int64_t uploadSlotID, int partNumber,
                                           int64_t start, int64_t length) override {
    basq::CMutexLock lock(m_lock);
    return CReadOnlyBackupStorageWrapper::downloadDataItemPart(id, uploadSlotID, partNumber, start, length);
  }
  basq::P<IOperation> downloadDataBatch(const basq::String& batchID) override {
    basq::CMutexLock lock(m_lock);
    return CReadOnlyBackupStorageWrapper::downloadDataBatch(batchID);
  }

  basq::CMutex& getLock() { return m_lock; }

 private:
  basq::CMutex m_lock;
};

}  // namespace strx
