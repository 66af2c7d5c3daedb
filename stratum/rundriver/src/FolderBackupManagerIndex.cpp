#include "strx/FolderBackupManager.h"

#include <algorithm>

#include "reliq/DigestManager.h"
#include "strx/EngineEnums.h"
#include "strx/FolderRevisionID.h"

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

void CFolderBackupManager::addIndexEntry(bool changed, bool asHardLink) {
  const String ownBatchPrefix = m_folderRevisionID + u"-";
  std::set<String> keys;
  for (int32_t i = 0; i < m_itemIndexDataCount; ++i) {
    const CFolderIndexData& d = m_itemIndexData[size_t(i)];
    if (d.getContainerType() == DataItemContainer)
      keys.insert(u"D" + d.getContainerID());
    else if (!d.getContainerID().startsWith(ownBatchPrefix))
      keys.insert(u"B" + d.getContainerID());
  }
  const String name = currentItemName();
  // Only an item that copies a target stored earlier in this run names it:
  // an item kept or stored on its own names nothing, so no two entries can
  // name each other.
  if (asHardLink && !m_hardLinkTargetPath.isEmpty())
    m_folderIndexCreator->addEntryWithKnownHardLink(name, changed, m_nodeID, m_itemMetaInfo, m_itemIndexData.data(),
                                                    m_itemIndexDataCount, m_hardLinkTargetPath);
  else
    m_folderIndexCreator->addEntry(name, changed, m_nodeID, m_itemMetaInfo, m_itemIndexData.data(),
                                   m_itemIndexDataCount);
  m_referenceKeys.insert(keys.begin(), keys.end());
  IndexEntryInfo& entry = m_indexEntryInfos[m_currItemPathID];
  entry.metaInfo = m_itemMetaInfo;
  entry.indexData.clear();
  for (int32_t i = 0; i < m_itemIndexDataCount; ++i) entry.indexData.add(m_itemIndexData[size_t(i)]);
}

// ---- completing the folder

void CFolderBackupManager::workAllChangesDone() {
  m_handledSizeSum = m_folderFileSizeSum;
  if (m_dataBatchCreator) m_dataBatchCreator->finish();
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
  for (int64_t id : m_deletedFolderIDs) addRecursiveDeletedFolder(id);
  std::sort(m_recursiveDeletedFolderIDs.begin(), m_recursiveDeletedFolderIDs.end());
  m_recursiveDeletedIndex = 0;
  m_state = HandleNextRecursiveDeletedFolder;
}

void CFolderBackupManager::addRecursiveDeletedFolder(int64_t pathID) {
  m_recursiveDeletedFolderIDs.add(pathID);
  basq::TArray<int64_t> children;
  m_db->getPathChildIDs(children, pathID);
  for (int64_t child : children) {
    CFolderIndexMetaInfo info;
    if (!m_db->loadItemInfo(child, info)) continue;
    if (info.getType() == basq::IFileInfoBase::typeFolder)
      addRecursiveDeletedFolder(child);
    else
      m_db->storeItemInfo(child, nullptr);
  }
}

void CFolderBackupManager::workHandleNextRecursiveDeletedFolder() {
  if (m_recursiveDeletedIndex >= 0 && size_t(m_recursiveDeletedIndex) < m_recursiveDeletedFolderIDs.size()) {
    const int64_t id = m_recursiveDeletedFolderIDs[size_t(m_recursiveDeletedIndex)];
    const CBackupPath path = m_db->getPathFromID(id);
    uploadDeletedFolderIndexFile(CFolderRevisionID(m_params, path, m_runID).toString());
    m_db->storeItemInfo(id, nullptr);
    // Its newest revision says "deleted": a folder that comes back gets a
    // full index, even when it comes back empty.
    const basq::CTime noFull, now = basq::CTime::now();
    m_db->setFolderIndexTimes(id, &noFull, &now);
    ++m_recursiveDeletedIndex;
    return;
  }
  m_state = PrepareMaintenanceList;
}

void CFolderBackupManager::uploadDeletedFolderIndexFile(const String& folderRevisionID) {
  CFolderIndexWriter writer(m_params);
  basq::TBuffer<unsigned char> bytes;
  {
    P<basq::CBufferStream> s(new basq::CBufferStream(&bytes));
    basq::CDataOutStream out(s.get());
    writer.store(out);
  }
  m_storage->uploadFolderIndexPart(folderRevisionID, 0, bytes.getData(), int32_t(bytes.getUsed()), true, 0,
                                   folderIndexFileTypeDeleted);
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
  const CBackupPath path = m_db->getPathFromID(record.pathID);
  const String revision = CFolderRevisionID(m_params, path, m_runID).toString();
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
