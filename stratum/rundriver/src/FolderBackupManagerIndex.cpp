#include "strx/FolderBackupManager.h"

#include <algorithm>
#include <set>

#include "reliq/DigestManager.h"
#include "strx/EngineEnums.h"
#include "strx/FolderRevisionID.h"
#include "tabula/SQLiteTransaction.h"

// The folder's index: one entry per item, then, once every change is done,
// the links, the last index part, the index times, the deleted folders
// below it and the maintenance each revision asks for.

namespace strx {

using basq::P;
using basq::String;

// ---- index entries

void CFolderBackupManager::initIndexData(CFolderIndexData& data, const CBackupStateDB::StreamInfo& info) {
  data = CFolderIndexData();
  data.setID(info.name);
  data.setContainerType(DataContainerType(info.containerType));
  data.setContainerID(info.containerID);
  if (info.containerType == DataBatchContainer) {
    data.setSize_Batch(info.size);
    data.setBlockSize_Batch(info.blockSize);
    data.setBlockDigestID_Batch(DigestID(info.blockDigestID));
    data.setFullDigestID_Batch(DigestID(info.fullDigestID));
    data.getFullDigestData_Batch() = info.fullDigest;
    data.setBatchOffset(info.batchOffset);
  }
}

void CFolderBackupManager::initIndexDataFromDBInfo() {
  m_itemIndexDataCount = int32_t(m_streamInfos.size());
  if (m_itemIndexData.size() < m_streamInfos.size()) m_itemIndexData.resize(m_streamInfos.size());
  for (size_t i = 0; i < m_streamInfos.size(); ++i) initIndexData(m_itemIndexData[i], m_streamInfos[i]);
}

basq::TArray<CFolderIndexData> CFolderBackupManager::indexDataOf(
    const basq::TArray<CBackupStateDB::StreamInfo>& streams) {
  basq::TArray<CFolderIndexData> data;
  data.resize(streams.size());
  for (size_t i = 0; i < streams.size(); ++i) initIndexData(data[i], streams[i]);
  return data;
}

void CFolderBackupManager::addIndexEntry(bool changed, bool asHardLink) {
  addIndexEntry(currentItemName(), m_currItemPathID, m_nodeID, m_itemMetaInfo, m_itemIndexData, m_itemIndexDataCount,
                changed, asHardLink ? m_hardLinkTargetPath : CBackupPath());
}

void CFolderBackupManager::addIndexEntry(const String& name, int64_t pathID, int64_t nodeID,
                                         const CFolderIndexMetaInfo& meta, const basq::TArray<CFolderIndexData>& data,
                                         int32_t count, bool changed, const CBackupPath& hardLinkTarget) {
  // A batch of this revision's own: its ID, "-" and the rest.
  const size_t revision = m_folderRevisionID.length();
  const auto ownBatch = [&](const String& id) {
    return id.length() > revision && id[revision] == u'-' && id.startsWith(m_folderRevisionID);
  };
  std::set<String> keys;
  for (int32_t i = 0; i < count; ++i) {
    const CFolderIndexData& d = data[size_t(i)];
    if (d.getContainerType() == DataItemContainer)
      keys.insert(u"D" + d.getContainerID());
    else if (!ownBatch(d.getContainerID()))
      keys.insert(u"B" + d.getContainerID());
  }
  // Only an item that copies a target stored earlier in this run names it:
  // an item kept or stored on its own names nothing, so no two entries can
  // name each other.
  if (!hardLinkTarget.isEmpty())
    m_folderIndexCreator->addEntryWithKnownHardLink(name, changed, nodeID, meta, data.data(), count, hardLinkTarget);
  else
    m_folderIndexCreator->addEntry(name, changed, nodeID, meta, data.data(), count);
  m_referenceKeys.insert(keys.begin(), keys.end());
  IndexEntryInfo& entry = m_indexEntryInfos[pathID];
  entry.metaInfo = meta;
  entry.indexData.clear();
  for (int32_t i = 0; i < count; ++i) entry.indexData.add(data[size_t(i)]);
}

namespace {

// Streams of the same names, sizes and digests: records of the same bytes,
// wherever each was stored.
bool sameBytes(const basq::TArray<CBackupStateDB::StreamInfo>& a, const basq::TArray<CBackupStateDB::StreamInfo>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].name != b[i].name || a[i].size != b[i].size || a[i].fullDigestID != b[i].fullDigestID ||
        a[i].fullDigest.getUsed() == 0 || !(a[i].fullDigest == b[i].fullDigest))
      return false;
  return true;
}

}  // namespace

void CFolderBackupManager::addPreviousEntry(const CBackupPath& path, int64_t pathID, int64_t nodeID, bool hadError) {
  // An item whose entry went in before a later failure keeps that one
  // entry: an index names every item once.
  if (m_indexEntryInfos.count(pathID) || !m_fullIndex) return;
  CFolderIndexMetaInfo meta;
  if (!m_db->loadItemInfo(pathID, meta)) return;
  basq::TArray<CBackupStateDB::StreamInfo> streams;
  m_db->loadStreamInfos(pathID, streams);
  const basq::TArray<CFolderIndexData> data = indexDataOf(streams);
  meta.setHadError(hadError);
  // An item that could not be looked at keeps the node of the file its
  // records were made for: they may be another name's of it (a hard link).
  // Its own path's point says so, or another path's point whose item holds
  // the same bytes (a link between them restores these records' bytes);
  // any other point of that number may be of an item the file system gave
  // the number to since, which this entry must not be tied to.
  if (nodeID == -1 && meta.getPersistentVolumeID() != -1 && meta.getIDOnVolume() != -1) {
    basq::TArray<CBackupStateDB::NodePoint> points;
    m_db->findNodePoints(points, meta.getPersistentVolumeID(), meta.getIDOnVolume());
    for (const CBackupStateDB::NodePoint& point : points)
      if (point.pathID == pathID && point.nodeID != -1) nodeID = point.nodeID;
    for (const CBackupStateDB::NodePoint& point : points) {
      if (nodeID != -1) break;
      if (point.nodeID == -1 || streams.isEmpty()) continue;
      basq::TArray<CBackupStateDB::StreamInfo> theirs;
      m_db->loadStreamInfos(point.pathID, theirs);
      if (sameBytes(streams, theirs)) nodeID = point.nodeID;
    }
    // Its records may be those a run stored for another name of its file,
    // which a restore reads only for a name of a node: a node of its own
    // keeps them readable and ties it to nothing.
    if (nodeID == -1 && !streams.isEmpty()) nodeID = m_db->newNodeID();
  }
  addIndexEntry(path.getName(), pathID, nodeID, meta, data, int32_t(data.size()), false, CBackupPath());
}

void CFolderBackupManager::storeDiffedItem(ItemRecord& r) {
  const basq::TArray<CFolderIndexData> data = indexDataOf(r.streamInfos);
  // Item info, stream infos and block hashes together or not at all: an
  // item info without its stream infos would pair the new size with the
  // old data. The entry goes last, so a failure anywhere leaves no entry
  // for the unchanged handling to repeat.
  CBackupStateDB::CItemTransaction transaction(*m_db);
  m_db->storeItemInfo(r.pathID, &r.metaInfo, r.changeTime);
  m_db->storeStreamInfos(r.pathID, r.streamInfos);
  for (size_t i = 0; i < r.streamInfos.size() && i < r.blockHashInfos.size(); ++i)
    if (r.blockHashInfos[i].updateCache)
      m_db->storeStreamBlockHashCache(r.streamInfos[i].streamID, r.blockHashInfos[i].blockHashes.get());
  addIndexEntry(r.path.getName(), r.pathID, r.nodeID, r.metaInfo, data, int32_t(data.size()), true, CBackupPath());
  transaction.commit();
}

// ---- completing the folder

void CFolderBackupManager::workAllChangesDone() {
  m_handledSizeSum = m_folderFileSizeSum;
  if (m_dataBatchCreator) m_dataBatchCreator->finish();
  if (recordsInFlight() > 0) {
    // Waiting here for the records waited for every piece before them,
    // such as the batch of the folder before, sealed by one worker while
    // the others had nothing to do.
    // Whoever goes on keeps the manager until then (a piece holding it
    // would keep its workers, and they the piece).
    m_state = EndingInOrder;
    m_workers->submitRecord([this, alive = m_alive] {
      if (*alive) endInOrder();
    });
    return;
  }
  writeFolderEnd();
}

// Where one thread ends the folder: behind its records and its batch, before
// anything of the next folder. What fails here breaks the workers, as a
// write the run cannot do without does, so no later checkpoint records the
// folder as done.
void CFolderBackupManager::endInOrder() {
  try {
    writeFolderEnd();
    while (m_state != Done) work();
  } catch (const std::exception& e) {
    m_workers->breakWith(*basq::CStdExceptionError::exceptionToError(e));
    throw;
  }
}

void CFolderBackupManager::writeFolderEnd() {
  std::vector<String> dataItems, dataBatches;
  for (const String& key : m_referenceKeys) {
    if (m_writtenKeys.count(key)) continue;
    if (key.startsWith(u"D"))
      dataItems.push_back(key.substr(1));
    else if (key.startsWith(u"B"))
      dataBatches.push_back(key.substr(1));
    else
      throw basq::CError(u"Internal error: unknown entry prefix in reference map (CFolderBackupManager)");
  }
  // The links go before the last index part, so that a complete revision
  // never names data that no link of it keeps.
  std::sort(dataItems.begin(), dataItems.end());
  std::sort(dataBatches.begin(), dataBatches.end());
  for (const String& id : dataItems) m_storage->uploadFolderRevisionToDataItemLink(m_folderRevisionID, id);
  for (const String& id : dataBatches) m_storage->uploadFolderRevisionToDataBatchLink(m_folderRevisionID, id);
  if (!m_folderDiff->getChanges().isEmpty()) m_storage->setUploadSyncPoint(String());
  m_folderIndexCreator->finish();
  m_state = FinalizeFolder;
}

void CFolderBackupManager::workFinalizeFolder() {
  const int64_t pathID = m_db->getPathID(m_folderPath);
  const basq::CTime now = basq::CTime::now();
  if (m_fullIndex)
    m_db->setFolderIndexTimes(pathID, &now, nullptr);
  else
    m_db->setFolderIndexTimes(pathID, nullptr, &now);
  m_state = PrepareRecursiveDeletedFolderList;
}

void CFolderBackupManager::workPrepareRecursiveDeletedFolderList() {
  m_recursiveDeletedFolderIDs.clear();
  for (int64_t id : m_deletedFolderIDs) {
    CFolderIndexMetaInfo standing;
    if (m_db->loadItemInfo(id, standing)) {
      // A replaced folder whose replacement failed is kept, as the index
      // kept its entry.
      if (standing.getType() == basq::IFileInfoBase::typeFolder) continue;
      m_stats.getDeletedCountValues().add(basq::IFileInfoBase::typeFolder, 1);
    }
    addRecursiveDeletedFolder(id);
  }
  std::sort(m_recursiveDeletedFolderIDs.begin(), m_recursiveDeletedFolderIDs.end());
  m_recursiveDeletedIndex = 0;
  m_state = HandleNextRecursiveDeletedFolder;
}

void CFolderBackupManager::noteReplacedFolders(const CFolderContents& previous) {
  std::set<String> folders;
  for (const CFolderItem& item : previous.getItems())
    if (item.getType() == basq::IFileInfoBase::typeFolder) folders.insert(item.getName());
  if (folders.empty()) return;
  for (const CFolderDiff::Change& change : m_folderDiff->getChanges())
    if (change.changeType == CFolderDiff::changeChanged &&
        change.item.getType() != basq::IFileInfoBase::typeFolder && folders.count(change.item.getName()))
      m_deletedFolderIDs.add(m_db->getPathID(m_folderPath.cloneAddBackupPathComponent(change.item.getName())));
}

bool CFolderBackupManager::holdsNameOfLinkedFileStoredAnew(const CFolderContents& contents) {
  if (!m_runManager->anyLinkedFileStoredAnew()) return false;
  for (const CFolderItem& item : contents.getItems()) {
    if (item.getType() != basq::IFileInfoBase::typeFile || item.getHardLinkCount_NonPersistent() == 1) continue;
    const int64_t temporaryVolumeID = item.getTemporaryVolumeID_NonPersistent();
    const int64_t idOnVolume = item.getIDOnVolume_NonPersistent();
    // A listing that tells no link count or identity (one a killed session
    // kept) leaves the folder to be gone through.
    if (item.getHardLinkCount_NonPersistent() < 1 || temporaryVolumeID == -1 || idOnVolume == -1) return true;
    const CBackupPath path = m_folderPath.cloneAddBackupPathComponent(item.getName());
    if (m_runManager->wasLinkedFileStoredAnew(m_volumeIDManager->getPersistentVolumeID(temporaryVolumeID, path, false),
                                              idOnVolume))
      return true;
  }
  return false;
}

void CFolderBackupManager::addRecursiveDeletedFolder(int64_t pathID) {
  collectFolderTree(*m_db, pathID, m_recursiveDeletedFolderIDs);
}

void CFolderBackupManager::collectFolderTree(CBackupStateDB& db, int64_t pathID, basq::TArray<int64_t>& folders) {
  folders.add(pathID);
  basq::TArray<int64_t> children;
  db.getPathChildIDs(children, pathID);
  for (int64_t child : children) {
    CFolderIndexMetaInfo info;
    if (!db.loadItemInfo(child, info)) continue;
    if (info.getType() == basq::IFileInfoBase::typeFolder)
      collectFolderTree(db, child, folders);
    else
      db.storeItemInfo(child, nullptr);
  }
}

void CFolderBackupManager::workHandleNextRecursiveDeletedFolder() {
  if (m_recursiveDeletedIndex >= 0 && size_t(m_recursiveDeletedIndex) < m_recursiveDeletedFolderIDs.size()) {
    storeFolderGone(m_storage.get(), m_params, *m_db, m_recursiveDeletedFolderIDs[size_t(m_recursiveDeletedIndex)],
                    m_runID);
    ++m_recursiveDeletedIndex;
    return;
  }
  m_state = PrepareMaintenanceList;
}

void CFolderBackupManager::storeFolderGone(IBackupStorage* storage, const CBackupParams* params, CBackupStateDB& db,
                                           int64_t pathID, int64_t runID) {
  uploadEmptyFolderIndexFile(storage, params, CFolderRevisionID(params, db.getPathFromID(pathID), runID).toString(),
                             folderIndexFileTypeDeleted);
  // What took a folder's place keeps its own records.
  CFolderIndexMetaInfo standing;
  if (!db.loadItemInfo(pathID, standing) || standing.getType() == basq::IFileInfoBase::typeFolder)
    db.storeItemInfo(pathID, nullptr);
  // Its newest revision says "deleted": a folder that comes back gets a
  // full index, even when it comes back empty.
  const basq::CTime noFull, now = basq::CTime::now();
  db.setFolderIndexTimes(pathID, &noFull, &now);
}

void CFolderBackupManager::uploadEmptyFolderIndexFile(IBackupStorage* storage, const CBackupParams* params,
                                                      const String& folderRevisionID, FolderIndexFileType type) {
  CFolderIndexWriter writer(params);
  basq::TBuffer<unsigned char> bytes;
  {
    P<basq::CBufferStream> s(new basq::CBufferStream(&bytes));
    basq::CDataOutStream out(s.get());
    writer.store(out);
  }
  // One part, the last, of a folder that holds no data any more.
  constexpr int kFirstPart = 0;
  constexpr bool kLastPart = true;
  constexpr int64_t kNoFolderData = 0;
  storage->uploadFolderIndexPart(folderRevisionID, kFirstPart, bytes.getData(), int32_t(bytes.getUsed()), kLastPart,
                                 kNoFolderData, type);
}

void CFolderBackupManager::workPrepareMaintenanceList() {
  m_maintenanceRecords.clear();
  m_maintenanceRecords.add(
      MaintenanceRecord{m_db->getPathID(m_folderPath), m_fullIndex ? folderIndexFileTypeFull : folderIndexFileTypeDiff});
  for (int64_t id : m_recursiveDeletedFolderIDs) m_maintenanceRecords.add(MaintenanceRecord{id, folderIndexFileTypeDeleted});
  if (m_maintenanceRecords.isEmpty()) {
    m_state = FlushStorageCache;
    return;
  }
  m_maintenanceIndex = 0;
  m_state = NextMaintenance;
}

void CFolderBackupManager::workNextMaintenance() {
  if (m_maintenanceIndex < 0 || size_t(m_maintenanceIndex) >= m_maintenanceRecords.size()) {
    m_state = FlushStorageCache;
    return;
  }
  const MaintenanceRecord& record = m_maintenanceRecords[size_t(m_maintenanceIndex)];
  // The folder's own revision is known: its path rebuilt from its ID took a statement per level.
  const String revision = record.pathID == m_db->getPathID(m_folderPath)
                              ? m_folderRevisionID
                              : CFolderRevisionID(m_params, m_db->getPathFromID(record.pathID), m_runID).toString();
  P<reliq::CPasswordKeyCache> keyCache = m_params->getEncryptKeyCache();
  const basq::CTime now = basq::CTime::now();
  basq::CTime cutoff = now;
  if (now.isValid() && m_dataRetention.isValid()) cutoff = now - m_dataRetention;
  m_storage->schedulePostFolderRevisionMaintenance(cutoff, revision, FolderIndexFileType(record.folderIndexType),
                                                    keyCache.get());
  ++m_maintenanceIndex;
  if (size_t(m_maintenanceIndex) >= m_maintenanceRecords.size()) m_state = FlushStorageCache;
}

}  // namespace strx
