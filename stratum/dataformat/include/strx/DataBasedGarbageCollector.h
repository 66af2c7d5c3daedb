#pragma once
// Removing data items that nothing refers to: a data item stays while a
// folder revision ("-LF-") or another data item built on it ("-LD-") has a
// link file to it.
//
// CDataBasedGarbageCollector walks every data-based file, one data item at
// a time, and deletes an item without any link file whose head and parts
// were all stored before the cut-off time (what broken uploads leave).
// CDataItemGarbageCollector deletes one given item if it is orphaned and,
// when told to, then tries its base, the base's base and so on.
//
// Grouper state (version 1): uint8 1, bool pending, int64 pending store
// time, string data item ID, int32 n, n file descriptions; the enumeration's
// own state comes first.
// Data-based collector state (version 2): uint8 2, int64 cut-off, uint8
// step, the enumeration's state, the grouper's state.
// Data item collector state (version 1): uint8 1, string first ID, bool
// follow bases, uint8 step, string current ID, int32 n, n queued IDs.

#include <cstdint>

#include "basq/Array.h"
#include "basq/Base.h"
#include "basq/Stream.h"
#include "basq/String.h"
#include "basq/Time.h"
#include "strx/DataBasedFileID.h"
#include "strx/DataItemID.h"
#include "strx/IOperation.h"
#include "strx/StorageInterfaces.h"

namespace strx {

class CDataBasedFileGrouper : public basq::CBase {
 public:
  explicit CDataBasedFileGrouper(IDataBasedFileEnum* fileEnum);
  // The enumeration has been rebuilt from the same stream before.
  CDataBasedFileGrouper(IDataBasedFileEnum* fileEnum, basq::CDataInStream& state);

  // The files of the next data item; false at the end. Needs an enumeration
  // that gives one item's files one after another (sorted by file ID).
  bool nextDataItem();
  const CDataItemID& getCurrDataItemID() const { return m_currDataItemID; }
  const basq::TArray<CDataBasedFileDesc>& getCurrDescs() const { return m_currDescs; }
  basq::P<IDataBasedFileEnum> getEnum() const { return m_enum; }
  void storeState(basq::CDataOutStream& out) const;

 private:
  basq::P<IDataBasedFileEnum> m_enum;
  bool m_hasPending = false;
  basq::CTime m_pendingStoreTime;
  CDataItemID m_currDataItemID;
  basq::TArray<CDataBasedFileDesc> m_currDescs;
};

class CDataBasedGarbageCollector : public basq::CBase {
 public:
  enum Step : uint8_t { stepNextDataItem = 1, stepDeleteDataItem = 4, stepFinished = 5 };

  CDataBasedGarbageCollector(IBackupStorage* storage, const basq::CTime& cutOffTime);
  CDataBasedGarbageCollector(IBackupStorage* storage, basq::CDataInStream& state);

  void work();
  bool isFinished() const { return m_step == stepFinished; }
  void storeState(basq::CDataOutStream& out) const;
  basq::P<IBackupStorage> getStorage() const { return m_storage; }

 protected:
  bool shouldDeleteCurrDataItem() const;
  void workNextDataItem();
  void workDeleteDataItem();

 private:
  basq::P<IBackupStorage> m_storage;
  basq::CTime m_cutOffTime;
  uint8_t m_step = stepNextDataItem;
  basq::P<IDataBasedFileEnum> m_enum;
  basq::P<CDataBasedFileGrouper> m_grouper;
};

class CDataItemGarbageCollector : public basq::CBase {
 public:
  enum Step : uint8_t { stepNextDataItem = 0, stepReadHeader = 1, stepDelete = 2, stepFinished = 3 };

  CDataItemGarbageCollector(IBackupStorage* storage, const basq::String& dataItemID, bool followBases);
  CDataItemGarbageCollector(IBackupStorage* storage, basq::CDataInStream& state);

  void work();
  bool isFinished() const { return m_step == stepFinished; }
  void storeState(basq::CDataOutStream& out) const;
  basq::P<IBackupStorage> getStorage() const { return m_storage; }

 protected:
  void workNextDataItem();
  void workDownloadDataItemHeader();
  void workDeleteDataItem();

 private:
  void queueBase(const basq::String& baseID);

  basq::P<IBackupStorage> m_storage;
  basq::String m_firstDataItemID;
  bool m_followBases = false;
  uint8_t m_step = stepNextDataItem;
  basq::String m_currDataItemID;
  basq::TArray<basq::String> m_queue;
  basq::P<IOperation> m_pendingDownload;
  // The base the current item's header names; queued only once the item
  // itself was deleted, so that a damaged storage whose items name each
  // other as bases cannot keep the collector busy for ever.
  basq::String m_currBaseID;
};

}  // namespace strx
