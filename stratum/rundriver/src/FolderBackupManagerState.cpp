#include "strx/FolderBackupManager.h"

#include <algorithm>
#include <vector>

#include "basq/Log.h"
#include "reliq/DigestManager.h"
#include "strx/EngineEnums.h"
#include "strx/EngineErrors.h"
#include "strx/ErrorInStream.h"
#include "strx/StateDBStreamHistory.h"
#include "strx/StreamCounts.h"

// The stored state, so that a killed run resumes in the step it stood in.
// Fields are written and read in one fixed order; changing it needs a new
// kStateVersion, and older versions stay readable.

namespace strx {

using basq::P;
using basq::String;

namespace {

const char* const kStreamNotRestored = "Stream access not possible because stream could not be restored";

// The stored state's version. Version 6 frames the stream manager's state
// (field 18) with its length, so that a state the file system cannot
// restore is skipped exactly; version 7 ends with the change time of the
// item at hand; version 8 then says whether that item's path shared
// another path's backup; version 9 then holds the batches whose items the
// revision stores again, and those items' changes.
constexpr uint8_t kStateVersion = 9;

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

// A worker's state after whether there is one.
template <class Worker>
void storeIfPresent(basq::CDataOutStream& out, const P<Worker>& worker) {
  out.writeBool(bool(worker));
  if (worker) worker->storeState(out);
}

template <class BlockHashInfos>
void storeBlockHashInfos(basq::CDataOutStream& out, const BlockHashInfos& infos) {
  out.writeInt32(int32_t(infos.size()));
  for (const auto& b : infos) {
    out.writeUInt8(1);
    out.writeBool(bool(b.blockHashes));
    if (b.blockHashes) b.blockHashes->store(out);
    out.writeBool(b.updateCache);
  }
}

// In path ID order, so that equal managers store equal bytes.
template <class IndexEntryInfos>
void storeIndexEntryInfos(basq::CDataOutStream& out, const IndexEntryInfos& infos) {
  std::vector<int64_t> entryIDs;
  for (const auto& [pathID, entry] : infos) entryIDs.push_back(pathID);
  std::sort(entryIDs.begin(), entryIDs.end());
  out.writeInt32(int32_t(entryIDs.size()));
  for (int64_t pathID : entryIDs) {
    const auto& entry = infos.at(pathID);
    out.writeInt64(pathID);
    out.writeUInt8(1);
    entry.metaInfo.store(out);
    storeIndexData(out, entry.indexData, int32_t(entry.indexData.size()));
  }
}

template <class MaintenanceRecords>
void storeMaintenanceRecords(basq::CDataOutStream& out, const MaintenanceRecords& records) {
  out.writeInt32(int32_t(records.size()));
  for (const auto& r : records) {
    out.writeInt64(r.pathID);
    out.writeInt32(r.folderIndexType);
  }
}

}  // namespace

// ---- restoring a stored state

CFolderBackupManager::CFolderBackupManager(CBackupRunManager* runManager, IBackupStorage* storage,
                                           CBackupStateDB* stateDB, IBackupFileSystem* fileSystem,
                                           CVolumeIDManager* volumeIDManager, CNodeIDManager* nodeIDManager,
                                           const CBackupParams* params, CBackupReportWriter* reportWriter,
                                           basq::CDataInStream& in, CPieceWorkers* workers)
    : m_runManager(runManager),
      m_storage(storage),
      m_db(stateDB),
      m_fileSystem(fileSystem),
      m_volumeIDManager(volumeIDManager),
      m_nodeIDManager(nodeIDManager),
      m_params(params),
      m_workers(workers),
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
  if (in.readBool()) {
    m_dataItemCreator = new CDataItemCreator(m_storage, m_params, in, m_workers.get());
    orderRecordsBehind(*m_dataItemCreator);
  }
  if (in.readBool()) m_fileHasher = new CFileHasher(m_params, m_fileSystem, in);
  if (in.readBool()) {
    basq::IInStream* state = in.getStream();
    // The stream follows inside work's error handler, where its failure
    // is the item's error.
    m_differ = new CDiffer(m_dataItemCreator, nullptr, *state);
    m_differ->setWorkers(m_workers.get());
  }
  if (in.readBool())
    m_oldDataInfoBuilder = new CBackupDataInfoBuilder(new CStateDBStreamHistory(m_db), m_storage, &in);
  if (in.readBool()) m_dataBatchCreator = new CDataBatchCreator(m_storage, m_params, &in, m_workers.get());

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
  if (in.readBool()) m_folderIndexCreator = new CFolderIndexCreator(m_storage, m_params, in, m_workers.get());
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
  if (version >= 7) m_itemChangeTime = basq::CTime::fromMicros(in.readInt64());
  // An item an earlier version had begun stores its data again rather than
  // keep data that may be another name's.
  m_itemSharedBackup = version >= 8 ? in.readBool() : m_state != HandlingChange && m_state != GoToNextChange;
  if (version >= 9) {
    loadKeys(in, m_emptiedBatches, "folder backup manager emptied batches");
    loadIDs(in, m_restoredChanges, "folder backup manager restored changes");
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

// ---- stored state

void CFolderBackupManager::closeOpenDataBatchPart() {
  if (m_dataBatchCreator) m_dataBatchCreator->closeOpenPart();
}

void CFolderBackupManager::storeState(basq::CDataOutStream& out) const {
  // A part failure lives in no state: the item it failed must not resume as
  // stored, so the checkpoint fails, as the part's own commit would.
  for (const std::shared_ptr<const CDataItemCreator::PartOutcome>& outcome : m_partOutcomes)
    if (outcome->failure) std::rethrow_exception(outcome->failure);
  if (m_state == EndingInOrder)
    throw basq::CError(u"Internal error: a folder's state was stored while its end waited behind its records.");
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
  storeIfPresent(out, m_dataItemCreator);
  storeIfPresent(out, m_fileHasher);
  out.writeBool(bool(m_differ));
  if (m_differ) m_differ->storeState(out.getStream());
  storeIfPresent(out, m_oldDataInfoBuilder);
  storeIfPresent(out, m_dataBatchCreator);

  out.writeInt32(int32_t(m_streamInfos.size()));
  for (const CBackupStateDB::StreamInfo& s : m_streamInfos) storeStreamInfo(out, s);
  storeBlockHashInfos(out, m_blockHashInfos);
  storeKeys(out, m_referenceKeys);
  storeKeys(out, m_writtenKeys);
  storeIndexEntryInfos(out, m_indexEntryInfos);
  storeIfPresent(out, m_folderIndexCreator);
  storeIndexData(out, m_itemIndexData, m_itemIndexDataCount);
  storeIDs(out, m_deletedFolderIDs);
  storeIDs(out, m_recursiveDeletedFolderIDs);
  out.writeInt32(m_recursiveDeletedIndex);
  out.writeInt64(m_dataRetention.toMicros());
  storeMaintenanceRecords(out, m_maintenanceRecords);
  out.writeInt32(m_maintenanceIndex);
  out.writeBool(false);
  m_stats.store(out);
  out.writeInt64(m_itemChangeTime.toMicros());
  out.writeBool(m_itemSharedBackup);
  storeKeys(out, m_emptiedBatches);
  storeIDs(out, m_restoredChanges);
}

}  // namespace strx
