/*
 * Deletes data items that are no longer needed, in small steps whose progress can be saved.
 * CDataBasedGarbageCollector walks over all data-based files of a storage, lets
 * CDataBasedFileGrouper gather the files of one item at a time, and deletes items that have no
 * links and only old files. CDataItemGarbageCollector starts from one given item and, if asked to,
 * goes on to the items it was based on. Both leave the deletion to the storage's
 * deleteOrphanedDataItemSafely(). The caller repeats work() until the step is finished.
 */
#include "strx/DataBasedGarbageCollector.h"

#include "basq/Error.h"
#include "basq/Log.h"
#include "strx/DataItemHeader.h"
#include "strx/EngineErrors.h"
#include "strx/StreamCounts.h"

namespace strx {

using basq::P;
using basq::String;

namespace {

// An item's error does not stop a collection: it is logged, the item stays.
void logCollectionError(const basq::CError& e, uint8_t step) {
  basq::logError(e, String("Error during data based garbage collection (state=") + basq::toString(int(step)) + ").");
}

}  // namespace

CDataBasedFileGrouper::CDataBasedFileGrouper(IDataBasedFileEnum* fileEnum) : m_enum(fileEnum) {}

// The enumerator must already be restored to the position it had when this state was saved,
// because a pending file is looked up there again and not in this state.
CDataBasedFileGrouper::CDataBasedFileGrouper(IDataBasedFileEnum* fileEnum, basq::CDataInStream& in)
    : m_enum(fileEnum) {
  if (in.readUInt8() != 1)
    throw CStreamFormatError("Invalid state data version for CDataBasedFileGrouper",
                             CStreamFormatError::unsupportedVersion);
  m_hasPending = in.readBool();
  m_pendingStoreTime = in.readTime();
  m_currDataItemID = CDataItemID(in.readString());
  // A description takes at least 13 bytes.
  const int32_t n = readCheckedCount(in, 13, "data-based file grouper");
  for (int32_t i = 0; i < n; ++i) {
    CDataBasedFileDesc desc;
    desc.load(in);
    m_currDescs.add(desc);
  }
}

// Collects consecutive files with the same data item ID. The end of a group shows only when the
// next file belongs to another item, so that file stays pending. For files A1, A2, B1 the first
// call returns A1 and A2 with B1 pending, and the second starts from B1 without advancing. Files
// of one item must therefore be adjacent in the enumeration, or the item comes back in several
// incomplete groups.
bool CDataBasedFileGrouper::nextDataItem() {
  m_currDescs.clear();
  if (!m_hasPending) {
    if (!m_enum->next()) return false;
    m_pendingStoreTime = m_enum->getCurrFileStoreTime();
    m_hasPending = true;
  }
  m_currDataItemID = m_enum->getCurrFileID().getDataItemID();
  for (;;) {
    m_currDescs.add(CDataBasedFileDesc(m_enum->getCurrFileID(), m_pendingStoreTime));
    // The file is now in the group. If the enumeration ends here, no file is left over for the
    // next call.
    m_hasPending = false;
    if (!m_enum->next()) return true;
    m_pendingStoreTime = m_enum->getCurrFileStoreTime();
    m_hasPending = true;
    if (m_enum->getCurrFileID().getDataItemID().toString() != m_currDataItemID.toString()) return true;
  }
}

void CDataBasedFileGrouper::storeState(basq::CDataOutStream& out) const {
  out.writeUInt8(1);
  out.writeBool(m_hasPending);
  out.writeTime(m_pendingStoreTime);
  out.writeString(m_currDataItemID.toString());
  out.writeInt32(static_cast<int32_t>(m_currDescs.size()));
  for (const CDataBasedFileDesc& d : m_currDescs) d.store(out);
}

// The collector of abandoned uploads.

CDataBasedGarbageCollector::CDataBasedGarbageCollector(IBackupStorage* storage, const basq::CTime& cutOffTime)
    : m_storage(storage), m_cutOffTime(cutOffTime) {
  // The grouper reads from this same enumerator, so nothing else may advance it.
  m_enum = storage->createDataBasedFileEnum();
  m_grouper = new CDataBasedFileGrouper(m_enum.get());
}

CDataBasedGarbageCollector::CDataBasedGarbageCollector(IBackupStorage* storage, basq::CDataInStream& in)
    : m_storage(storage) {
  const uint8_t version = in.readUInt8();
  if (version != 1 && version != 2)
    throw CStreamFormatError("Invalid version for CDataBasedGarbageCollector state data",
                             CStreamFormatError::unsupportedVersion);
  m_cutOffTime = in.readTime();
  m_step = in.readUInt8();
  // Saved states may hold either of these step values. Both resume with the deletion, which needs
  // nothing but the current item of the grouper.
  if (m_step == 2 || m_step == 3) m_step = stepDeleteDataItem;
  // The enumerator's state precedes the grouper's, and the grouper depends on the enumerator's
  // position.
  m_enum = storage->createDataBasedFileEnum(in);
  m_grouper = new CDataBasedFileGrouper(m_enum.get(), in);
  // A version 1 state ends with one more string. It is read and dropped so that the stream stands
  // right behind this state.
  if (version == 1) in.readString();
}

// An item is deleted only if all its files are heads or parts stored before the cutoff. One link
// keeps it, and so does one recent file, since the upload may still be running.
bool CDataBasedGarbageCollector::shouldDeleteCurrDataItem() const {
  for (const CDataBasedFileDesc& desc : m_grouper->getCurrDescs()) {
    switch (desc.getID().getType()) {
      case CDataBasedFileID::typeHead:
      case CDataBasedFileID::typePart:
        // A file stored exactly at the cutoff time still counts as recent.
        if (!(desc.getStoreTime() < m_cutOffTime)) return false;
        break;
      case CDataBasedFileID::typeDataItemLink:
      case CDataBasedFileID::typeFolderRevisionLink:
        return false;
      default:
        throw basq::CError(String("Internal error: invalid data based file type found during garbage collection: ") +
                               basq::toString(static_cast<int>(desc.getID().getType())),
                           String(), -1);
    }
  }
  return true;
}

void CDataBasedGarbageCollector::workNextDataItem() {
  if (!m_grouper->nextDataItem()) {
    m_step = stepFinished;
    return;
  }
  // An item to be kept needs no further step, so the next call goes straight to the following
  // item.
  m_step = shouldDeleteCurrDataItem() ? stepDeleteDataItem : stepNextDataItem;
}

// The base ID the storage reports is not used, as this collector reaches every item through the
// enumeration.
void CDataBasedGarbageCollector::workDeleteDataItem() {
  String base;
  m_storage->deleteOrphanedDataItemSafely(m_grouper->getCurrDataItemID(), &base);
  m_step = stepNextDataItem;
}

void CDataBasedGarbageCollector::work() {
  if (m_step == stepFinished) return;
  // Outside the try block: an error while enumerating reaches the caller, whereas a failed
  // deletion is logged and skipped.
  if (m_step == stepNextDataItem) {
    workNextDataItem();
    return;
  }
  const uint8_t step = m_step;
  try {
    if (m_step == stepDeleteDataItem) {
      workDeleteDataItem();
      return;
    }
    // Reached with an unknown step value, for example from a restored state. The handler below
    // logs it and the collection goes on with the next item.
    throw basq::CError(String("Internal error: invalid CDataBasedGarbageCollector state: ") +
                           basq::toString(static_cast<int>(m_step)),
                       String(), -1);
  } catch (const basq::CError& e) {
    logCollectionError(e, step);
    m_step = stepNextDataItem;
  }
}

void CDataBasedGarbageCollector::storeState(basq::CDataOutStream& out) const {
  out.writeUInt8(2);
  out.writeTime(m_cutOffTime);
  out.writeUInt8(m_step);
  m_enum->storeState(out);
  m_grouper->storeState(out);
}

// The collector of given data items and their bases.

CDataItemGarbageCollector::CDataItemGarbageCollector(IBackupStorage* storage, const String& dataItemID,
                                                     bool followBases)
    : m_storage(storage), m_firstDataItemID(dataItemID), m_followBases(followBases) {
  m_queue.add(dataItemID);
}

// Neither a download in progress nor the base ID of the current item is part of the state, so a
// collector restored while reading a header requests it again.
CDataItemGarbageCollector::CDataItemGarbageCollector(IBackupStorage* storage, basq::CDataInStream& in)
    : m_storage(storage) {
  if (in.readUInt8() != 1)
    throw CStreamFormatError("Invalid version for CDataItemGarbageCollector state data",
                             CStreamFormatError::unsupportedVersion);
  m_firstDataItemID = in.readString();
  m_followBases = in.readBool();
  m_step = in.readUInt8();
  m_currDataItemID = in.readString();
  const int32_t n = readCheckedCount(in, 4, "data item garbage collector queue");
  for (int32_t i = 0; i < n; ++i) m_queue.add(in.readString());
}

// An empty ID means the item has no base. The search covers the waiting items, so a base named by
// both the header and the storage is queued once.
void CDataItemGarbageCollector::queueBase(const String& baseID) {
  if (baseID.isEmpty() || !m_followBases) return;
  for (const String& queued : m_queue)
    if (queued == baseID) return;
  m_queue.add(baseID);
}

void CDataItemGarbageCollector::workNextDataItem() {
  m_pendingDownload = nullptr;
  // Cleared so that the base of the previous item is never taken for that of the next one.
  m_currBaseID = String();
  if (m_queue.isEmpty()) {
    m_step = stepFinished;
    return;
  }
  // Items are taken from the front while bases are added at the end, so for a chain A, B, C each
  // base follows the item that was built on it.
  m_currDataItemID = m_queue[0];
  m_queue.removeAt(0);
  m_step = stepReadHeader;
}

void CDataItemGarbageCollector::workDownloadDataItemHeader() {
  // The header's first 1024 bytes hold the fields it needs; a wait of 100 ms a step keeps the loop moving.
  if (!m_pendingDownload) m_pendingDownload = m_storage->downloadDataItemHead(m_currDataItemID, 0, 1024);
  // Not ready yet: the step stays the same and the next call waits on the same download.
  if (!m_pendingDownload->waitFinished(100)) return;
  P<basq::IBase> result = m_pendingDownload->getResult();
  m_pendingDownload = nullptr;
  P<basq::TBuffer<unsigned char>> bytes = basq::dynamicCast<basq::TBuffer<unsigned char>>(result);
  // Without any head data there is nothing to delete, and the item is skipped.
  if (!bytes || bytes->isEmpty()) {
    m_step = stepNextDataItem;
    return;
  }
  // An unreadable header does not stop the deletion; the chain then continues only if the storage
  // itself reports a base.
  try {
    basq::CBufferStream stream(bytes.get());
    basq::CDataInStream in(stream);
    CDataItemHeader header;
    header.load(in, false);
    m_currBaseID = header.getBaseDataItemID();
  } catch (const basq::CError& e) {
    basq::logError(e, "Error parsing data item header in CDataItemGarbageCollector. Assuming no base item.");
    m_currBaseID = String();
  }
  m_step = stepDelete;
}

// The header is read before this step because it is gone once the item is deleted. Bases are
// queued only after a real deletion: an item that stays still needs its base.
void CDataItemGarbageCollector::workDeleteDataItem() {
  String reportedBase;
  const bool deleted = m_storage->deleteOrphanedDataItemSafely(CDataItemID(m_currDataItemID), &reportedBase);
  if (deleted) {
    queueBase(m_currBaseID);
    queueBase(reportedBase);
  }
  m_step = stepNextDataItem;
}

void CDataItemGarbageCollector::work() {
  if (m_step == stepFinished) return;
  if (m_step == stepNextDataItem) {
    workNextDataItem();
    return;
  }
  // Remembered for the log, so that it names the step that was begun.
  const uint8_t step = m_step;
  try {
    if (m_step == stepReadHeader) workDownloadDataItemHeader();
    else if (m_step == stepDelete) workDeleteDataItem();
    else
      throw basq::CError(String("Internal error: invalid CDataItemGarbageCollector state: ") +
                             basq::toString(static_cast<int>(m_step)),
                         String(), -1);
  } catch (const basq::CError& e) {
    logCollectionError(e, step);
    // A failed download must not be picked up again for the next item.
    m_pendingDownload = nullptr;
    m_step = stepNextDataItem;
  }
}

// The queue goes last with its count in front. The constructor reads the fields in this same
// order.
void CDataItemGarbageCollector::storeState(basq::CDataOutStream& out) const {
  out.writeUInt8(1);
  out.writeString(m_firstDataItemID);
  out.writeBool(m_followBases);
  out.writeUInt8(m_step);
  out.writeString(m_currDataItemID);
  out.writeInt32(static_cast<int32_t>(m_queue.size()));
  for (const String& id : m_queue) out.writeString(id);
}

}  // namespace strx
