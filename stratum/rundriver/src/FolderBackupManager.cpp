#include "strx/FolderBackupManager.h"

#include <algorithm>
#include <cerrno>

#include "basq/Log.h"
#include "reliq/DigestManager.h"
#include "strx/DataBatchID.h"
#include "strx/EngineEnums.h"
#include "strx/EngineErrors.h"
#include "strx/ErrorConversions.h"
#include "strx/ErrorInStream.h"
#include "strx/FolderRevisionID.h"
#include "strx/NameOrder.h"
#include "strx/RunDriverErrors.h"
#include "strx/StateDBStreamHistory.h"
#include "strx/StreamCounts.h"
#include "tabula/SQLiteTransaction.h"

namespace strx {

using basq::P;
using basq::String;

namespace {

const char* const kStreamNotRestored = "Stream access not possible because stream could not be restored";
const basq::String kWinMeta(u"winmeta");

// The stored state's version. Version 6 frames the stream manager's state
// (field 18) with its length, so that a state the file system cannot
// restore is skipped exactly.
constexpr uint8_t kStateVersion = 6;

bool isWriteProtectedMediaError(const basq::CError& e) {
  return e.getDomain() == basq::sysErrorDomain() && e.getCode() == EROFS;
}

void writeBuffer(basq::CDataOutStream& out, const basq::TBuffer<unsigned char>& b) {
  out.writeInt32(int32_t(b.getUsed()));
  if (!b.isEmpty()) out.write(b.getData(), int64_t(b.getUsed()));
}

void readBuffer(basq::CDataInStream& in, basq::TBuffer<unsigned char>& b, const char* what) {
  const int32_t n = readCheckedCount(in, 1, what);
  b.setUsed(size_t(n));
  if (n > 0) in.read(b.getData(), n);
}

// Digest IDs are stored as one byte; -1 (not set) is 255.
int32_t digestIDFromByte(uint8_t b) { return b == 0xff ? -1 : int32_t(b); }

void storeStreamInfo(basq::CDataOutStream& out, const CBackupStateDB::StreamInfo& s) {
  out.writeUInt8(1);
  out.writeInt64(s.streamID);
  out.writeString(s.name);
  out.writeInt64(s.size);
  out.writeInt32(s.blockSize);
  out.writeUInt8(uint8_t(s.blockDigestID));
  out.writeUInt8(uint8_t(s.fullDigestID));
  writeBuffer(out, s.fullDigest);
  out.writeUInt8(uint8_t(s.containerType));
  out.writeString(s.containerID);
  out.writeInt32(s.batchOffset);
}

void loadStreamInfo(basq::CDataInStream& in, CBackupStateDB::StreamInfo& s) {
  if (in.readUInt8() != 1)
    throw CStreamFormatError(u"Invalid backup history database stream info state data version.",
                             CStreamFormatError::unsupportedVersion);
  s.streamID = in.readInt64();
  s.name = in.readString();
  s.size = in.readInt64();
  s.blockSize = in.readInt32();
  s.blockDigestID = digestIDFromByte(in.readUInt8());
  s.fullDigestID = digestIDFromByte(in.readUInt8());
  readBuffer(in, s.fullDigest, "stream info full digest");
  s.containerType = in.readUInt8();
  if (s.containerType != DataItemContainer && s.containerType != DataBatchContainer)
    throw CStreamFormatError(u"Invalid container type in folder backup manager stream info.",
                             CStreamFormatError::invalidContent);
  s.containerID = in.readString();
  s.batchOffset = in.readInt32();
}

void storeIndexData(basq::CDataOutStream& out, const basq::TArray<CFolderIndexData>& data, int32_t count) {
  out.writeInt32(count);
  for (int32_t i = 0; i < count; ++i) data[size_t(i)].store(out);
}

int32_t loadIndexData(basq::CDataInStream& in, basq::TArray<CFolderIndexData>& data) {
  // A reference takes at least two counts and its type byte.
  const int32_t count = readCheckedCount(in, 9, "folder index data");
  data.clear();
  data.resize(size_t(count));
  for (CFolderIndexData& d : data) d.load(in);
  return count;
}

void storeIDs(basq::CDataOutStream& out, const basq::TArray<int64_t>& ids) {
  out.writeInt32(int32_t(ids.size()));
  for (int64_t id : ids) out.writeInt64(id);
}

void loadIDs(basq::CDataInStream& in, basq::TArray<int64_t>& ids, const char* what) {
  const int32_t count = readCheckedCount(in, 8, what);
  ids.clear();
  for (int32_t i = 0; i < count; ++i) ids.add(in.readInt64());
}

void storeKeys(basq::CDataOutStream& out, const std::set<String>& keys) {
  out.writeInt32(int32_t(keys.size()));
  for (const String& k : keys) out.writeString(k);
}

void loadKeys(basq::CDataInStream& in, std::set<String>& keys, const char* what) {
  const int32_t count = readCheckedCount(in, 4, what);
  keys.clear();
  for (int32_t i = 0; i < count; ++i) keys.insert(in.readString());
}

}  // namespace

// ---- construction

CFolderBackupManager::CFolderBackupManager(CBackupRunManager* runManager, IBackupStorage* storage,
                                           CBackupStateDB* stateDB, IBackupFileSystem* fileSystem,
                                           CVolumeIDManager* volumeIDManager, CNodeIDManager* nodeIDManager,
                                           const CBackupParams* params, CBackupReportWriter* reportWriter,
                                           const CBackupPath& folderPath, int64_t runID,
                                           const CFolderContents& contents, const basq::CTimeSpan& dataRetention,
                                           bool forceFullFolderIndex, bool skipUnchangedFolders)
    : m_runManager(runManager),
      m_storage(storage),
      m_db(stateDB),
      m_fileSystem(fileSystem),
      m_volumeIDManager(volumeIDManager),
      m_nodeIDManager(nodeIDManager),
      m_params(params),
      m_reportWriter(reportWriter),
      m_folderPath(folderPath),
      m_runID(runID),
      m_dataRetention(dataRetention) {
  m_blockDigestType = m_params->getBlockDigestType();
  m_fullDigestID = digestIDToInt(m_params->getFullDigestType()->getID());
  m_blockDigestID = digestIDToInt(m_blockDigestType->getID());
  m_folderRevisionID = CFolderRevisionID(m_params, m_folderPath, m_runID).toString();
  m_state = GoToNextChange;

  const int64_t folderPathID = m_db->getPathID(m_folderPath);
  basq::CTime lastFull, lastDiff;
  m_db->getFolderIndexTimes(folderPathID, lastFull, lastDiff);
  bool lastFullExists = lastFull.isValid();
  if (lastDiff.isValid() &&
      (!lastFull.isValid() ||
       (lastFull < lastDiff &&
        (basq::CTime::now() - lastFull).toMicros() / 1000 >= m_params->getMaxMillisBetweenFullFolderIndexes()))) {
    m_fullIndex = true;
    lastFullExists = false;
  }
  if (forceFullFolderIndex) m_fullIndex = true;

  m_folderFileSizeSum = contents.getFileSizeSum();
  for (const CFolderItem& item : contents.getItems()) {
    m_stats.getProcessedCountValues().add(item.getType(), 1);
    if (item.getType() == basq::IFileInfoBase::typeFile)
      m_stats.setProcessedFileMainDataSize(m_stats.getProcessedFileMainDataSize() + std::max<int64_t>(0, item.getSize()));
  }

  CFolderContents previous;
  m_db->getFolderContents(folderPathID, previous);
  m_folderDiff = new CFolderDiff(contents, previous.getItems().isEmpty() ? nullptr : &previous, m_fullIndex);
  // A diff index lists no unchanged item, so they are reported here.
  if (!m_fullIndex && m_reportWriter && m_folderDiff->getUnchangedCount() > 0) {
    std::set<String> changed;
    for (const CFolderDiff::Change& c : m_folderDiff->getChanges()) changed.insert(c.item.getName());
    for (const CFolderItem& item : contents.getItems())
      if (!changed.count(item.getName()))
        m_reportWriter->logFolderItem(CBackupReportFolderItemEntry::Unchanged, m_folderPath, item, nullptr);
  }
  m_folderDiff->sortChanges();

  const basq::TArray<CFolderDiff::Change>& changes = m_folderDiff->getChanges();
  if (m_folderDiff->getUnchangedCount() == 0 && !changes.isEmpty()) m_fullIndex = true;

  const bool nothingChanged = m_folderDiff->getIncludeUnchanged()
                                  ? size_t(m_folderDiff->getUnchangedCount()) == changes.size()
                                  : changes.isEmpty();
  if (nothingChanged && lastFullExists && skipUnchangedFolders) {
    m_handledSizeSum = m_folderFileSizeSum;
    if (m_reportWriter)
      for (const CFolderDiff::Change& c : changes)
        m_reportWriter->logFolderItem(CBackupReportFolderItemEntry::Unchanged, m_folderPath, c.item, nullptr);
    m_state = Done;
    return;
  }
  m_folderIndexCreator = new CFolderIndexCreator(m_storage, m_folderRevisionID, m_params,
                                                 m_fullIndex ? folderIndexFileTypeFull : folderIndexFileTypeDiff,
                                                 m_folderFileSizeSum);
}

CFolderBackupManager::CFolderBackupManager(CBackupRunManager* runManager, IBackupStorage* storage,
                                           CBackupStateDB* stateDB, IBackupFileSystem* fileSystem,
                                           CVolumeIDManager* volumeIDManager, CNodeIDManager* nodeIDManager,
                                           const CBackupParams* params, CBackupReportWriter* reportWriter,
                                           basq::CDataInStream& in)
    : m_runManager(runManager),
      m_storage(storage),
      m_db(stateDB),
      m_fileSystem(fileSystem),
      m_volumeIDManager(volumeIDManager),
      m_nodeIDManager(nodeIDManager),
      m_params(params),
      m_reportWriter(reportWriter) {
  const uint8_t version = in.readUInt8();
  if (version < 2 || version > kStateVersion)
    throw CStreamFormatError(u"Invalid folder backup manager state data version " + basq::toString(int(version)),
                             CStreamFormatError::unsupportedVersion);
  m_folderPath = CBackupPath::fromBackupPathString(in.readString());
  m_fullDigestID = in.readUInt8();
  m_blockDigestID = in.readUInt8();
  m_blockDigestType = reliq::CDigestManager::get().getType(digestIDToString(DigestID(m_blockDigestID)));
  m_fullIndex = in.readBool();
  m_currItemPath = CBackupPath::fromBackupPathString(in.readString());
  m_currItemPathID = in.readInt64();
  const uint8_t state = in.readUInt8();
  if (state < 1 || state > NextMaintenance)
    throw CStreamFormatError(u"Invalid folder backup manager state", CStreamFormatError::invalidContent);
  m_state = State(state);
  m_currChangeIndex = in.readInt32();
  m_currChangeType = in.readInt32();
  m_currStreamIndex = in.readInt32();
  m_runID = in.readInt64();
  m_currStreamName = in.readString();
  m_folderRevisionID = in.readString();
  readBuffer(in, m_batchReadBuffer, "batch read buffer");
  m_nodeID = in.readInt64();
  m_hardLinkTargetPath = CBackupPath::fromBackupPathString(in.readString());
  m_hardLinkTargetPathID = in.readInt64();
  m_folderFileSizeSum = in.readInt64();
  m_handledSizeSum = in.readInt64();
  m_preExistingDataItemCount = in.readInt32();
  m_itemHadError = in.readBool();
  m_folderDiff = new CFolderDiff(&in);
  m_itemMetaInfo.load(in);

  if (in.readBool()) {
    basq::TBuffer<unsigned char> framed;
    if (version >= 6) readBuffer(in, framed, "file stream manager state");
    try {
      if (version >= 6) {
        P<basq::CBufferStream> s(new basq::CBufferStream(&framed));
        basq::CDataInStream managerState(s.get());
        m_fileStreamManager = m_fileSystem->createStreamManagerWithState(managerState);
      } else {
        m_fileStreamManager = m_fileSystem->createStreamManagerWithState(in);
      }
    } catch (const std::exception& e) {
      basq::logError(e, u"Error restoring file stream manager stream when restoring folder backup manager state (path='" +
                            m_currItemPath.getPath() + u"').");
      m_fileStreamManager = nullptr;
    }
  }
  if (in.readBool()) {
    const int64_t position = in.readInt64();
    if (m_fileStreamManager) {
      m_reopenInputStream = true;
      m_savedStreamPosition = position;
    } else {
      basq::logError(basq::CError(u"file stream manager is NULL"),
                     u"Error restoring input stream when restoring folder backup manager state (path='" +
                         m_currItemPath.getPath() + u"', stream='" + m_currStreamName +
                         u"'). Using error stream instead.");
      m_currInputStream = new CErrorInStream(kStreamNotRestored);
      m_errorStreamPosition = position;
    }
  }
  if (in.readBool()) m_dataItemCreator = new CDataItemCreator(m_storage, m_params, in);
  if (in.readBool()) m_fileHasher = new CFileHasher(m_params, m_fileSystem, in);
  if (in.readBool()) {
    basq::IInStream* state = in.getStream();
    // The stream follows inside work's error handler, where its failure
    // is the item's error.
    m_differ = new CDiffer(m_dataItemCreator, nullptr, *state);
  }
  if (in.readBool())
    m_oldDataInfoBuilder = new CBackupDataInfoBuilder(new CStateDBStreamHistory(m_db), m_storage, &in);
  if (in.readBool()) m_dataBatchCreator = new CDataBatchCreator(m_storage, m_params, &in);

  const int32_t streamCount = readCheckedCount(in, 30, "folder backup manager stream infos");
  m_streamInfos.resize(size_t(streamCount));
  for (CBackupStateDB::StreamInfo& s : m_streamInfos) loadStreamInfo(in, s);
  const int32_t hashCount = readCheckedCount(in, 3, "folder backup manager block hash infos");
  m_blockHashInfos.resize(size_t(hashCount));
  for (BlockHashInfo& b : m_blockHashInfos) {
    if (in.readUInt8() != 1)
      throw CStreamFormatError(u"Invalid folder backup manager block hash info state data version.",
                               CStreamFormatError::unsupportedVersion);
    if (in.readBool()) {
      b.blockHashes = new CDataItemBlockHashes(m_blockDigestType);
      b.blockHashes->load(in);
    }
    b.updateCache = in.readBool();
  }
  loadKeys(in, m_referenceKeys, "folder backup manager reference keys");
  loadKeys(in, m_writtenKeys, "folder backup manager written keys");
  const int32_t entryCount = readCheckedCount(in, 13, "folder backup manager index entry infos");
  for (int32_t i = 0; i < entryCount; ++i) {
    const int64_t pathID = in.readInt64();
    if (in.readUInt8() != 1)
      throw CStreamFormatError(u"Invalid folder backup manager index entry info state data version",
                               CStreamFormatError::unsupportedVersion);
    IndexEntryInfo& entry = m_indexEntryInfos[pathID];
    entry.metaInfo.load(in);
    loadIndexData(in, entry.indexData);
  }
  if (in.readBool()) m_folderIndexCreator = new CFolderIndexCreator(m_storage, m_params, in);
  m_itemIndexDataCount = loadIndexData(in, m_itemIndexData);
  loadIDs(in, m_deletedFolderIDs, "deleted folder IDs");
  loadIDs(in, m_recursiveDeletedFolderIDs, "recursive deleted folder IDs");
  m_recursiveDeletedIndex = in.readInt32();
  if (version >= 4) {
    m_dataRetention = basq::CTimeSpan::fromMicros(in.readInt64());
    const int32_t recordCount = readCheckedCount(in, 12, "maintenance records");
    for (int32_t i = 0; i < recordCount; ++i) {
      MaintenanceRecord r;
      r.pathID = in.readInt64();
      r.folderIndexType = in.readInt32();
      m_maintenanceRecords.add(r);
    }
    m_maintenanceIndex = in.readInt32();
    if (in.readBool()) {
      basq::TBuffer<unsigned char> ignored;
      readBuffer(in, ignored, "folder backup manager legacy block");
    }
    m_stats.load(in);
  } else {
    m_dataRetention = basq::CTimeSpan::fromMicros(0);
    if (version == 3) m_stats.load(in);
  }
}

CFolderBackupManager::~CFolderBackupManager() {
  try {
    m_differ = nullptr;
    m_dataItemCreator = nullptr;
    m_currInputStream = nullptr;
    m_fileStreamManager = nullptr;
    m_fileHasher = nullptr;
    m_oldDataInfoBuilder = nullptr;
    m_dataBatchCreator = nullptr;
    m_folderIndexCreator = nullptr;
  } catch (const std::exception&) {
    basq::onExceptionInDestructorIgnored("strx::CFolderBackupManager");
  }
}

// ---- stored state

void CFolderBackupManager::storeState(basq::CDataOutStream& out) const {
  out.writeUInt8(kStateVersion);
  out.writeString(m_folderPath.getPath());
  out.writeUInt8(uint8_t(m_fullDigestID));
  out.writeUInt8(uint8_t(m_blockDigestID));
  out.writeBool(m_fullIndex);
  out.writeString(m_currItemPath.getPath());
  out.writeInt64(m_currItemPathID);
  out.writeUInt8(uint8_t(m_state));
  out.writeInt32(m_currChangeIndex);
  out.writeInt32(m_currChangeType);
  out.writeInt32(m_currStreamIndex);
  out.writeInt64(m_runID);
  out.writeString(m_currStreamName);
  out.writeString(m_folderRevisionID);
  writeBuffer(out, m_batchReadBuffer);
  out.writeInt64(m_nodeID);
  out.writeString(m_hardLinkTargetPath.getPath());
  out.writeInt64(m_hardLinkTargetPathID);
  out.writeInt64(m_folderFileSizeSum);
  out.writeInt64(m_handledSizeSum);
  out.writeInt32(m_preExistingDataItemCount);
  out.writeBool(m_itemHadError);
  m_folderDiff->store(out);
  m_itemMetaInfo.store(out);

  out.writeBool(bool(m_fileStreamManager));
  if (m_fileStreamManager) {
    basq::TBuffer<unsigned char> state;
    {
      P<basq::CBufferStream> s(new basq::CBufferStream(&state));
      basq::CDataOutStream stateOut(s.get());
      m_fileStreamManager->storeState(stateOut);
    }
    writeBuffer(out, state);
  }
  const bool haveStream = m_currInputStream || m_reopenInputStream;
  out.writeBool(haveStream);
  // An error stream keeps the position its stream had, for the next restore.
  if (haveStream)
    out.writeInt64(m_reopenInputStream        ? m_savedStreamPosition
                   : m_errorStreamPosition >= 0 ? m_errorStreamPosition
                                                : m_currInputStream->getPosition());
  out.writeBool(bool(m_dataItemCreator));
  if (m_dataItemCreator) m_dataItemCreator->storeState(out);
  out.writeBool(bool(m_fileHasher));
  if (m_fileHasher) m_fileHasher->storeState(out);
  out.writeBool(bool(m_differ));
  if (m_differ) m_differ->storeState(out.getStream());
  out.writeBool(bool(m_oldDataInfoBuilder));
  if (m_oldDataInfoBuilder) m_oldDataInfoBuilder->storeState(out);
  out.writeBool(bool(m_dataBatchCreator));
  if (m_dataBatchCreator) m_dataBatchCreator->storeState(out);

  out.writeInt32(int32_t(m_streamInfos.size()));
  for (const CBackupStateDB::StreamInfo& s : m_streamInfos) storeStreamInfo(out, s);
  out.writeInt32(int32_t(m_blockHashInfos.size()));
  for (const BlockHashInfo& b : m_blockHashInfos) {
    out.writeUInt8(1);
    out.writeBool(bool(b.blockHashes));
    if (b.blockHashes) b.blockHashes->store(out);
    out.writeBool(b.updateCache);
  }
  storeKeys(out, m_referenceKeys);
  storeKeys(out, m_writtenKeys);
  // In path ID order, so that equal managers store equal bytes.
  std::vector<int64_t> entryIDs;
  for (const auto& [pathID, entry] : m_indexEntryInfos) entryIDs.push_back(pathID);
  std::sort(entryIDs.begin(), entryIDs.end());
  out.writeInt32(int32_t(entryIDs.size()));
  for (int64_t pathID : entryIDs) {
    const IndexEntryInfo& entry = m_indexEntryInfos.at(pathID);
    out.writeInt64(pathID);
    out.writeUInt8(1);
    entry.metaInfo.store(out);
    storeIndexData(out, entry.indexData, int32_t(entry.indexData.size()));
  }
  out.writeBool(bool(m_folderIndexCreator));
  if (m_folderIndexCreator) m_folderIndexCreator->storeState(out);
  storeIndexData(out, m_itemIndexData, m_itemIndexDataCount);
  storeIDs(out, m_deletedFolderIDs);
  storeIDs(out, m_recursiveDeletedFolderIDs);
  out.writeInt32(m_recursiveDeletedIndex);
  out.writeInt64(m_dataRetention.toMicros());
  out.writeInt32(int32_t(m_maintenanceRecords.size()));
  for (const MaintenanceRecord& r : m_maintenanceRecords) {
    out.writeInt64(r.pathID);
    out.writeInt32(r.folderIndexType);
  }
  out.writeInt32(m_maintenanceIndex);
  out.writeBool(false);
  m_stats.store(out);
}

// ---- the step machine

void CFolderBackupManager::work() {
  if (m_state == Done) return;
  if (m_storage->needsToWork()) {
    m_storage->work();
    return;
  }
  switch (m_state) {
    case GoToNextChange: workGoToNextChange(); return;
    case AllChangesDone: workAllChangesDone(); return;
    case WaitForUploads_Obsolete: workWaitForUploads_Obsolete(); return;
    case FinalizeFolder: workFinalizeFolder(); return;
    case PrepareRecursiveDeletedFolderList: workPrepareRecursiveDeletedFolderList(); return;
    case HandleNextRecursiveDeletedFolder: workHandleNextRecursiveDeletedFolder(); return;
    case PreWaitForDeletedFolderUploads_Obsolete: workPreWaitForDeletedFolderUploads_Obsolete(); return;
    case WaitForDeletedFolderUploads_Obsolete: workWaitForDeletedFolderUploads_Obsolete(); return;
    case FlushStorageCache: workFlushStorageCache(); return;
    case PrepareMaintenanceList: workPrepareMaintenanceList(); return;
    case NextMaintenance: workNextMaintenance(); return;
    default: break;
  }
  try {
    if (m_reopenInputStream) {
      reopenInputStream();
    } else if (m_errorStreamPosition >= 0 && m_differ && !m_errorStreamHandedOver) {
      m_errorStreamHandedOver = true;
      m_differ->doPostponedNewDataStreamInit(m_currInputStream);
    }
    workItemState();
  } catch (std::exception& e) {
    if (shouldLetErrorThrough(e)) throw;
    handleItemBackupError(e);
  }
}

void CFolderBackupManager::reopenInputStream() {
  try {
    if (!m_fileStreamManager) throw basq::CError(u"file stream manager is NULL");
    m_currInputStream = m_fileStreamManager->openStream(m_currStreamName);
    const int64_t length = m_currInputStream->getLength();
    m_currInputStream->seek(length >= 0 && length < m_savedStreamPosition ? length : m_savedStreamPosition);
  } catch (const std::exception& e) {
    basq::logError(e, u"Error restoring input stream when restoring folder backup manager state (path='" +
                          m_currItemPath.getPath() + u"', stream='" + m_currStreamName + u"').");
    m_currInputStream = new CErrorInStream(kStreamNotRestored);
    m_errorStreamPosition = m_savedStreamPosition;
  }
  m_reopenInputStream = false;
  m_savedStreamPosition = -1;
  m_errorStreamHandedOver = true;
  if (m_differ) m_differ->doPostponedNewDataStreamInit(m_currInputStream);
}

void CFolderBackupManager::workItemState() {
  switch (m_state) {
    case HandlingChange: workHandlingChange(); return;
    case HashingFile: workHashingFile(); return;
    case GoToNextStream: workGoToNextStream(); return;
    case AddStreamToBatch: workAddStreamToBatch(); return;
    case BuildOldDataInfo: workBuildOldDataInfo(); return;
    case DiffStream: workDiffStream(); return;
    case FinishChange_CopyInfoFromHardLinkedObjectFromThisRun:
      workFinishChange_CopyInfoFromHardLinkedObjectFromThisRun();
      return;
    case FinishChange_Unchanged: workFinishChange_Unchanged(); return;
    case FinishChange_Diffed: workFinishChange_Diffed(); return;
    case DoneWithCurrChange: workDoneWithCurrChange(); return;
    default:
      throw basq::CError(u"Internal error: unknown folder backup manager state: " + basq::toString(int(m_state)));
  }
}

void CFolderBackupManager::setState(State state) {
  if (m_state == state) return;
  if (state == GoToNextChange && isCurrentlyWorkingOnNonDeletedFileChange())
    m_handledSizeSum += std::max<int64_t>(0, currentChange().item.getSize());
  m_state = state;
}

const CFolderDiff::Change& CFolderBackupManager::currentChange() const {
  return m_folderDiff->getChanges()[size_t(m_currChangeIndex)];
}

bool CFolderBackupManager::isCurrentlyWorkingOnNonDeletedFileChange() const {
  if (m_currChangeIndex < 0 || size_t(m_currChangeIndex) >= m_folderDiff->getChanges().size()) return false;
  const CFolderDiff::Change& c = currentChange();
  return c.item.getType() == basq::IFileInfoBase::typeFile && c.changeType != CFolderDiff::changeDeleted;
}

int64_t CFolderBackupManager::getCurrentFileHandledSize() const {
  if (!isCurrentlyWorkingOnNonDeletedFileChange()) return 0;
  const int64_t hashed = m_state >= HashingFile && m_fileHasher ? m_fileHasher->getHashedDataSize() : 0;
  int64_t stored = 0;
  if (m_state >= GoToNextStream && m_fileHasher) {
    const basq::TArray<CFileHasher::StreamInfo>& infos = m_fileHasher->getStreamInfos();
    for (int32_t i = 0; i < m_currStreamIndex && size_t(i) < infos.size(); ++i) stored += infos[size_t(i)].size;
    if (m_state == DiffStream && m_differ) {
      stored += m_differ->getCurrStreamPosition();
    } else if (m_state == GoToNextStream && m_currStreamIndex >= 0 && size_t(m_currStreamIndex) < infos.size()) {
      stored += infos[size_t(m_currStreamIndex)].size;
    }
  }
  return std::min(currentChange().item.getSize(), (hashed + stored) / 2);
}

int64_t CFolderBackupManager::getHandledFileMainDataSizeSum() const {
  return std::min(m_folderFileSizeSum, m_handledSizeSum + getCurrentFileHandledSize());
}

bool CFolderBackupManager::isBackupSourceFileOpen() const { return m_fileHasher && m_fileHasher->isAnyStreamOpen(); }

void CFolderBackupManager::setFakeErrorWhileHandlingChange(const basq::CError* error) {
  m_fakeError = error ? error->clone() : nullptr;
}

// ---- changes

void CFolderBackupManager::workGoToNextChange() {
  m_oldDataInfoBuilder = nullptr;
  m_fileHasher = nullptr;
  m_fileStreamManager = nullptr;
  m_currInputStream = nullptr;
  m_dataItemCreator = nullptr;
  m_differ = nullptr;
  m_reopenInputStream = false;
  m_savedStreamPosition = -1;
  m_errorStreamPosition = -1;
  m_errorStreamHandedOver = false;
  m_itemIndexDataCount = 0;
  m_nodeID = -1;
  m_hardLinkTargetPathID = -1;
  m_hardLinkTargetPath = CBackupPath();
  m_currItemPathID = -1;
  m_currStreamIndex = -1;
  m_itemHadError = false;
  m_streamInfos.clear();
  m_blockHashInfos.clear();
  ++m_currChangeIndex;
  m_state = size_t(m_currChangeIndex) < m_folderDiff->getChanges().size() ? HandlingChange : AllChangesDone;
}

void CFolderBackupManager::workHandlingChange() {
  const CFolderDiff::Change& change = currentChange();
  m_currChangeType = int32_t(change.changeType);
  m_currItemPath = m_folderPath.cloneAddBackupPathComponent(change.item.getName());
  m_currItemPathID = m_db->getPathID(m_currItemPath);
  // Once the item is known: its error names it, and a full index keeps its
  // previous entry.
  if (m_fakeError) m_fakeError->throwClone();
  m_itemMetaInfo.setBackupStartTime(basq::CTime::now());
  m_itemMetaInfo.setBackupEndTime(basq::CTime());

  if (m_currChangeType == CFolderDiff::changeDeleted) {
    CFolderIndexMetaInfo previous;
    const bool known = m_db->loadItemInfo(m_currItemPathID, previous);
    // The database forgets the item first, so that a failure leaves the
    // index without the item's deleted mark (the item is then kept as it
    // was) instead of with the mark and the old entry after it.
    {
      tbla::CSQLiteTransaction transaction(m_db.get());
      m_db->storeItemInfo(m_currItemPathID, nullptr);
      m_folderIndexCreator->markAsDeleted(currentItemName());
      transaction.commit();
    }
    if (known) {
      if (previous.getType() == basq::IFileInfoBase::typeFolder) m_deletedFolderIDs.add(m_currItemPathID);
      m_stats.getDeletedCountValues().add(previous.getType(), 1);
    }
    setState(GoToNextChange);
    return;
  }

  int64_t persistentVolumeID = -1, idOnVolume = -1;
  P<IBackupFileInfo> info;
  try {
    info = m_fileSystem->getFileInfo(m_currItemPath, false);
    const int64_t temporaryVolumeID = info->tryGetTemporaryVolumeID();
    if (temporaryVolumeID != -1)
      persistentVolumeID = m_volumeIDManager->getPersistentVolumeID(temporaryVolumeID, m_currItemPath, false);
    idOnVolume = info->tryGetID();
  } catch (const std::exception& e) {
    P<basq::CError> error = basq::CStdExceptionError::exceptionToError(e);
    if (isWriteProtectedMediaError(*error)) {
      basq::logWarning(e, u"write protected media '" + m_currItemPath.getPath() + u"'. Treating as non-existent.");
      setState(GoToNextChange);
      return;
    }
    basq::logError(e, u"error obtaining node ID '" + m_currItemPath.getPath() + u"'. Treating as unchanged.");
    m_stats.addErrorCount(1);
    if (m_reportWriter)
      m_reportWriter->logFolderItem(CBackupReportFolderItemEntry::Error, m_folderPath, change.item, error.get());
    m_itemHadError = true;
    CFolderIndexMetaInfo known;
    if (!m_db->loadItemInfo(m_currItemPathID, known)) {
      basq::logInfo(u"Unaccessible item was never backed up. Treating as non-existent.");
      setState(GoToNextChange);
      return;
    }
    persistentVolumeID = known.getPersistentVolumeID();
    idOnVolume = known.getIDOnVolume();
    m_currChangeType = CFolderDiff::changeUnchanged;
  }
  m_itemMetaInfo.setPersistentVolumeID(persistentVolumeID);
  m_itemMetaInfo.setIDOnVolume(idOnVolume);

  if (persistentVolumeID == -1 || idOnVolume == -1) {
    m_nodeID = -1;
    m_hardLinkTargetPathID = -1;
  } else {
    m_nodeID = m_nodeIDManager->assignBackupNodeID(persistentVolumeID, idOnVolume, m_currItemPath, m_currItemPathID,
                                                   m_hardLinkTargetPathID, m_itemHadError);
  }
  if (m_hardLinkTargetPathID == -1) {
    m_hardLinkTargetPath = CBackupPath();
  } else {
    m_stats.addHardLinkCount(1);
    m_hardLinkTargetPath = m_db->getPathFromID(m_hardLinkTargetPathID);
    int64_t storedPathID = -1;
    if (m_runManager->wasNodeSuccessfullyBackedUp(m_nodeID, &storedPathID)) {
      if (storedPathID != -1) {
        if (storedPathID != m_hardLinkTargetPathID) {
          m_hardLinkTargetPathID = storedPathID;
          m_hardLinkTargetPath = m_db->getPathFromID(storedPathID);
        }
        m_state = FinishChange_CopyInfoFromHardLinkedObjectFromThisRun;
        return;
      }
      basq::logWarning(
          u"Found hard link to node backed up in this run, but do not know path ID that was used (item path: '" +
          m_currItemPath.getPath() + u"', hard linked to: '" + m_hardLinkTargetPath.getPath() +
          u"'). Doing full diff of file.");
    }
  }
  switch (m_currChangeType) {
    case CFolderDiff::changeChanged: {
      m_itemMetaInfo.copyFromFileInfo(*info);
      m_fileHasher = new CFileHasher(m_params, m_fileSystem, m_currItemPath, nullptr);
      m_state = HashingFile;
      return;
    }
    case CFolderDiff::changeUnchanged: m_state = FinishChange_Unchanged; return;
    default: throw basq::CError(u"Internal error: invalid folder item change type.");
  }
}

void CFolderBackupManager::workHashingFile() {
  if (m_fileHasher->isFinished()) {
    m_state = GoToNextStream;
    m_currStreamIndex = -1;
  } else {
    m_fileHasher->work();
  }
}

void CFolderBackupManager::workFinishChange_Unchanged() {
  // An item whose entry went in before a later failure keeps that one
  // entry: an index names every item once.
  if (m_indexEntryInfos.count(m_currItemPathID)) {
    m_state = DoneWithCurrChange;
    return;
  }
  if (m_fullIndex && m_db->loadItemInfo(m_currItemPathID, m_itemMetaInfo)) {
    m_db->loadStreamInfos(m_currItemPathID, m_streamInfos);
    initIndexDataFromDBInfo();
    m_itemMetaInfo.setHadError(m_itemHadError);
    addIndexEntry(false, false);
  }
  m_state = DoneWithCurrChange;
}

void CFolderBackupManager::workFinishChange_CopyInfoFromHardLinkedObjectFromThisRun() {
  const basq::CTime startTime = m_itemMetaInfo.getBackupStartTime();
  if (!m_db->loadItemInfo(m_hardLinkTargetPathID, m_itemMetaInfo))
    throw basq::CError(
        u"Internal error in CFolderBackupManager: Found hard link to object backed up in this run, but the "
        u"information for that object is not in the history database.");
  m_db->loadStreamInfos(m_hardLinkTargetPathID, m_streamInfos);
  initIndexDataFromDBInfo();
  const basq::CTime endTime = basq::CTime::now();
  m_itemMetaInfo.setBackupStartTime(startTime);
  m_itemMetaInfo.setHadError(m_itemHadError);
  m_itemMetaInfo.setBackupEndTime(endTime);
  // The database first, in a transaction of the item's own, the entry last.
  tbla::CSQLiteTransaction transaction(m_db.get());
  m_db->copyAllInfo(m_currItemPathID, m_hardLinkTargetPathID, startTime, endTime, m_itemHadError);
  addIndexEntry(m_currChangeType != CFolderDiff::changeUnchanged, true);
  transaction.commit();
  m_state = DoneWithCurrChange;
}

void CFolderBackupManager::workFinishChange_Diffed() {
  initIndexDataFromDBInfo();
  m_itemMetaInfo.setBackupEndTime(basq::CTime::now());
  m_itemMetaInfo.setHadError(m_itemHadError);
  // Item info, stream infos and block hashes together or not at all: an
  // item info without its stream infos would pair the new size with the
  // old data. The entry goes last, so a failure anywhere leaves no entry
  // for the unchanged handling to repeat.
  tbla::CSQLiteTransaction transaction(m_db.get());
  m_db->storeItemInfo(m_currItemPathID, &m_itemMetaInfo);
  m_db->storeStreamInfos(m_currItemPathID, m_streamInfos);
  for (size_t i = 0; i < m_streamInfos.size() && i < m_blockHashInfos.size(); ++i)
    if (m_blockHashInfos[i].updateCache)
      m_db->storeStreamBlockHashCache(m_streamInfos[i].streamID, m_blockHashInfos[i].blockHashes.get());
  addIndexEntry(true, false);
  transaction.commit();
  m_state = DoneWithCurrChange;
}

void CFolderBackupManager::workDoneWithCurrChange() {
  if (!m_itemHadError && m_nodeID != -1) m_runManager->onNodeSuccessfullyBackedUp(m_nodeID, m_currItemPathID);
  const CFolderDiff::Change& change = currentChange();
  if (change.changeType == CFolderDiff::changeChanged) m_stats.getChangedCountValues().add(change.item.getType(), 1);
  if (m_reportWriter && !m_itemHadError) {
    CBackupReportFolderItemEntry::BackupItemStatus status = CBackupReportFolderItemEntry::Changed;
    if (m_currChangeType == CFolderDiff::changeUnchanged) {
      status = CBackupReportFolderItemEntry::Unchanged;
    } else if (m_currChangeType != CFolderDiff::changeChanged) {
      basq::logError(u"Internal error: CFolderBackupManager::workDoneWithCurrChange has unexpected change type " +
                     basq::toString(m_currChangeType) + u". Logging in report as 'changed'.");
    }
    m_reportWriter->logFolderItem(status, m_folderPath, change.item, nullptr);
  }
  setState(GoToNextChange);
}

// ---- streams

void CFolderBackupManager::workGoToNextStream() {
  m_dataItemCreator = nullptr;
  m_currInputStream = nullptr;
  m_differ = nullptr;
  ++m_currStreamIndex;
  m_reopenInputStream = false;
  m_savedStreamPosition = -1;
  m_errorStreamPosition = -1;
  m_errorStreamHandedOver = false;
  const basq::TArray<CFileHasher::StreamInfo>& infos = m_fileHasher->getStreamInfos();
  if (size_t(m_currStreamIndex) < infos.size()) {
    m_currStreamName = infos[size_t(m_currStreamIndex)].name;
    initiateHandleCurrStream();
  } else {
    m_state = FinishChange_Diffed;
  }
}

void CFolderBackupManager::initiateHandleCurrStream() {
  const CFileHasher::StreamInfo& h = m_fileHasher->getStreamInfos()[size_t(m_currStreamIndex)];
  CBackupStateDB::StreamInfo stored;
  if (m_db->loadStreamInfo(stored, m_currItemPathID, m_currStreamName) && stored.size == h.size &&
      stored.fullDigest == h.fullDigest && stored.fullDigestID == m_fullDigestID && stored.blockSize == h.blockSize &&
      stored.blockDigestID == m_blockDigestID) {
    m_streamInfos.add(stored);
    m_blockHashInfos.add(BlockHashInfo{nullptr, false});
    m_state = GoToNextStream;
    return;
  }
  m_state = h.size > int64_t(m_params->getMaxBatchStreamSize()) ? BuildOldDataInfo : AddStreamToBatch;
}

void CFolderBackupManager::workAddStreamToBatch() {
  ensureFileStreamManagerInitialized();
  P<basq::IInStream> stream = m_fileStreamManager->openStream(m_currStreamName);
  const int32_t limit = m_params->getMaxBatchStreamSize();
  m_batchReadBuffer.setUsed(size_t(limit));
  const int64_t n = stream->readLax(m_batchReadBuffer.getData(), limit);
  m_batchReadBuffer.setUsed(size_t(n));
  if (!stream->isEndOfStream()) {
    // Grown past the batch limit since it was hashed: a data item instead.
    m_batchReadBuffer.clear();
    m_state = BuildOldDataInfo;
    return;
  }
  stream = nullptr;
  ensureDataBatchCreatorInitialized();
  CDataBatchID batchID;
  int32_t offset = -1;
  m_dataBatchCreator->addData(currentItemName(), m_currStreamName, m_batchReadBuffer, &batchID, &offset);

  P<CDiffDataAnalyzer> analyzer(new CDiffDataAnalyzer(m_params->calcBlockSize(n), m_blockDigestType,
                                                      m_params->getFullDigestType(), nullptr));
  analyzer->blockDiffed(0, n, m_batchReadBuffer.getData(), int32_t(n), nullptr, 0, nullptr, nullptr);
  analyzer->finish();

  CBackupStateDB::StreamInfo info;
  info.name = m_currStreamName;
  info.size = n;
  info.blockSize = analyzer->getBlockSize();
  info.blockDigestID = m_blockDigestID;
  info.fullDigestID = m_fullDigestID;
  info.fullDigest = analyzer->getFullDigestData();
  info.containerType = DataBatchContainer;
  info.containerID = batchID.toString();
  info.batchOffset = offset;
  m_streamInfos.add(info);
  m_writtenKeys.insert(u"B" + batchID.toString());
  m_blockHashInfos.add(BlockHashInfo{nullptr, true});
  if (m_currStreamName != kWinMeta) {
    m_stats.getChangedFullSizeValues().add(currentChange().item.getType(), n);
    m_stats.getChangedDiffSizeValues().add(currentChange().item.getType(), n);
  }
  m_batchReadBuffer.clear();
  m_state = GoToNextStream;
}

void CFolderBackupManager::workBuildOldDataInfo() {
  ensureDataInfoBuilderInitialized();
  if (m_oldDataInfoBuilder->isFinished())
    m_state = DiffStream;
  else
    m_oldDataInfoBuilder->work();
}

void CFolderBackupManager::workDiffStream() {
  ensureDataItemCreatorInitialized();
  if (m_dataItemCreator->isInitDone()) {
    ensureFileStreamManagerInitialized();
    ensureCurrStreamInitialized();
    ensureStreamDifferInitialized();
    if (!m_differ->isFinished()) {
      m_differ->work();
      return;
    }
    finishCurrStream(m_dataItemCreator->getDataItemID(), m_dataItemCreator->getDiffDataAnalyzer());
    return;
  }
  switch (m_dataItemCreator->doInit()) {
    case CDataItemCreator::initPending: return;
    case CDataItemCreator::initReady: return;
    case CDataItemCreator::initItemExists:
      ++m_preExistingDataItemCount;
      finishCurrStream(m_dataItemCreator->getDataItemID(), nullptr);
      return;
  }
}

void CFolderBackupManager::finishCurrStream(const CDataItemID& dataItemID, CDiffDataAnalyzer* analyzer) {
  CBackupStateDB::StreamInfo info;
  info.name = m_currStreamName;
  info.blockDigestID = m_blockDigestID;
  info.fullDigestID = m_fullDigestID;
  info.containerType = DataItemContainer;
  info.containerID = dataItemID.toString();
  info.batchOffset = -1;
  const basq::IFileInfoBase::Type type = currentChange().item.getType();
  if (analyzer) {
    info.size = analyzer->getTotalDataSize();
    info.blockSize = analyzer->getBlockSize();
    info.fullDigest = analyzer->getFullDigestData();
    if (m_currStreamName != kWinMeta) {
      m_stats.getChangedFullSizeValues().add(type, analyzer->getTotalDataSize());
      m_stats.getChangedDiffSizeValues().add(type, analyzer->getChangedDataSize());
    }
  } else {
    P<reliq::IDigestType> blockType, fullType, nameType;
    basq::TBuffer<unsigned char> nameHash;
    dataItemID.extractFields(info.size, info.blockSize, blockType, fullType, info.fullDigest, nameType, nameHash);
    if (m_currStreamName != kWinMeta) m_stats.getChangedFullSizeValues().add(type, info.size);
  }
  m_streamInfos.add(info);
  m_writtenKeys.insert(u"D" + dataItemID.toString());
  m_blockHashInfos.add(BlockHashInfo{analyzer ? analyzer->getBlockHashes() : nullptr, true});
  m_state = GoToNextStream;
}

void CFolderBackupManager::ensureFileStreamManagerInitialized() {
  if (!m_fileStreamManager) m_fileStreamManager = m_fileSystem->createStreamManager(m_currItemPath, false);
}

void CFolderBackupManager::ensureCurrStreamInitialized() {
  if (!m_currInputStream) m_currInputStream = m_fileStreamManager->openStream(m_currStreamName);
}

void CFolderBackupManager::ensureDataInfoBuilderInitialized() {
  if (!m_oldDataInfoBuilder)
    m_oldDataInfoBuilder =
        new CBackupDataInfoBuilder(new CStateDBStreamHistory(m_db), m_storage, m_currItemPath, m_currStreamName);
}

void CFolderBackupManager::ensureDataItemCreatorInitialized() {
  if (m_dataItemCreator) return;
  ensureDataInfoBuilderInitialized();
  const CFileHasher::StreamInfo& h = m_fileHasher->getStreamInfos()[size_t(m_currStreamIndex)];
  m_dataItemCreator = new CDataItemCreator(m_storage, m_currItemPath, m_currStreamName, h.blockSize, h.fullDigest,
                                           h.size, m_folderRevisionID, m_oldDataInfoBuilder->getDataItemID(), m_params);
}

void CFolderBackupManager::ensureStreamDifferInitialized() {
  if (!m_differ) {
    P<CBackupDataInfo> old = m_oldDataInfoBuilder->getDataInfo();
    m_differ = new CDiffer(m_dataItemCreator, m_currInputStream, old.get());
  }
}

void CFolderBackupManager::ensureDataBatchCreatorInitialized() {
  if (!m_dataBatchCreator) m_dataBatchCreator = new CDataBatchCreator(m_storage, m_params, m_folderRevisionID);
}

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

// ---- item errors

bool CFolderBackupManager::shouldLetErrorThrough(basq::CError& error) {
  setSpecialBackupErrorProps(error, m_db->getDBPathOrURI());
  if (dynamic_cast<CInterruptingError*>(&error)) return true;
  return error.getProp(u"permanentState") == u"1";
}

bool CFolderBackupManager::shouldLetErrorThrough(const std::exception& e) {
  auto* error = dynamic_cast<basq::CError*>(const_cast<std::exception*>(&e));
  return error && shouldLetErrorThrough(*error);
}

void CFolderBackupManager::handleItemBackupError(const std::exception& e) {
  P<basq::CError> error = basq::CStdExceptionError::exceptionToError(e)->clone();
  if (basq::isAccessDeniedError(*error) && !m_currItemPath.isEmpty()) {
    bool encrypted = false;
    try {
      encrypted = m_fileSystem->getFileInfo(m_currItemPath, false)->isEncrypted();
    } catch (const basq::CError& queryError) {
      basq::logError(queryError, u"Unable to determine 'encrypted' property of file.");
    }
    if (encrypted) error = new CEncryptedFileUnsupportedError(m_currItemPath, error.get());
  }
  error->setProp(u"itempath", m_currItemPath.getPath());
  const bool haveChange = m_currChangeIndex >= 0 && size_t(m_currChangeIndex) < m_folderDiff->getChanges().size();
  if (m_reportWriter && haveChange)
    m_reportWriter->logFolderItem(CBackupReportFolderItemEntry::Error, m_folderPath, currentChange().item,
                                  error.get());
  m_stats.addErrorCount(1);
  if (m_state == FinishChange_Unchanged) {
    basq::logError(*error, u"Error during backup of unchanged folder item (" + m_currItemPath.getPath() +
                               u"); skipping item",
                   u"creating folder backup");
    setState(GoToNextChange);
    return;
  }
  basq::logError(*error, u"Error during backup of folder item (" + m_currItemPath.getPath() +
                             u"); treating as unchanged",
                 u"creating folder backup");
  m_itemHadError = true;
  m_state = FinishChange_Unchanged;
}

}  // namespace strx
