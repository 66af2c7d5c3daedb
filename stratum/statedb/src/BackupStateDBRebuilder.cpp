/*
 * Rebuilds a state database from the folder index parts held in a backup storage, as a state
 * machine that a caller drives through work(). For each folder the grouper yields, the index parts
 * are sorted by run, a base run is chosen, and the parts after the run before it are downloaded
 * and read one by one. Entries of the base run become item, stream and node rows; entries of other
 * runs only add node records and raise the highest persistent volume ID. Between steps the
 * position lives in m_state, m_indexFiles and m_currIndex, which storeState() writes and the
 * second constructor reads back, so a rebuild can stop and go on later.
 */
#include "strx/BackupStateDBRebuilder.h"

#include <algorithm>

#include "basq/Error.h"
#include "basq/Log.h"
#include "strx/CompressEncrypt.h"
#include "strx/DataBatchID.h"
#include "strx/DataItemID.h"
#include "strx/EngineEnums.h"
#include "strx/EngineErrors.h"
#include "strx/FolderBasedFileID.h"
#include "strx/FolderIndexFile.h"
#include "strx/FolderIndexFileID.h"
#include "strx/StreamCounts.h"

namespace strx {

namespace {

constexpr uint8_t kStateVersion = 1;
constexpr uint8_t kDescVersion = 1;
// A step waits at most 100 ms for a download, as every resumable worker's step is bounded.
constexpr int kWaitMillis = 100;

[[noreturn]] void throwInternal(const basq::String& message) { throw basq::CError(message, basq::String(), -1); }

// Paths read from the storage become rows of the path database, one per
// component and resolved recursively: only a path its own type takes as
// valid, and no deeper than any real path, is written.
bool isStorablePath(const CBackupPath& path) {
  // The empty check comes first, so a path type is asked only about a path with text.
  if (path.isEmpty() || !path.getPathType().isValidPath(path.getPath())) return false;
  const basq::String& text = path.getPath();
  const char16_t sep = path.getSepChar();
  // Counting starts at 1 because n separators split a path into n + 1 components: a path with two
  // separators counts as 3. The loop stops at the first separator that goes over the limit, so a
  // huge path is not scanned to its end.
  int64_t components = 1;
  for (char16_t c : text)
    if (c == sep && ++components > CBackupPathDatabase::kMaxPathDepth) return false;
  return true;
}

// -1 stands for no persistent volume.
void raiseHighest(int64_t& highest, int64_t persVolumeID) {
  if (persVolumeID != -1 && persVolumeID > highest) highest = persVolumeID;
}

// Entry types outside these two carry no item data for the rebuild: in the base run they clear the
// item's rows, in other runs they are passed over.
bool isItemEntry(int32_t type) { return type == folderIndexEntry || type == folderIndexEntryWithKnownHardLink; }

// The number comes straight from an index part, so it is checked against the enumerator range,
// both ends included, before it can be stored as a digest type.
bool isDigestID(int32_t id) { return id >= digestMD4 && id <= digestMD4SHA1Adler32; }

// A stream row sends later backups to its container: only a reference a
// backup writes is taken, a data item ID that reads back as written (the
// name of its files) or a batch of the format's IDs with sizes, offset and
// digests a batch can have.
bool isStorableStream(const CFolderIndexData& data) {
  const basq::String& id = data.getContainerID();
  if (data.getContainerType() == DataItemContainer) return CDataItemID::isAsWritten(id);
  if (data.getContainerType() != DataBatchContainer) return false;
  return CDataBatchID::isValid(id) && data.getSize_Batch() >= 0 && data.getBlockSize_Batch() >= 1 &&
         data.getBatchOffset() >= 0 && isDigestID(data.getBlockDigestID_Batch()) &&
         isDigestID(data.getFullDigestID_Batch());
}

}  // namespace

CBackupStateDBRebuilder::CBackupStateDBRebuilder(IReadOnlyBackupStorage* storage, reliq::CPasswordKeyCache* keyCache,
                                                 CBackupStateDB* stateDB)
    : m_storage(storage), m_stateDB(stateDB), m_keyCache(keyCache),
      m_runStatusProvider(new CBackupStorageRunStatusProvider(storage)) {
  // Only a new rebuild clears the cache. The constructor that resumes from stored state leaves it
  // as it is.
  m_stateDB->clearBlockHashCache();
}

// Reads the fields in exactly the order storeState() writes them, so a change to one needs the
// same change in the other and a new kStateVersion. The checks that follow reject combinations in
// which a later step would find no enumeration, grouper, index part or data to work on.
CBackupStateDBRebuilder::CBackupStateDBRebuilder(IReadOnlyBackupStorage* storage, reliq::CPasswordKeyCache* keyCache,
                                                 CBackupStateDB* stateDB, basq::CDataInStream& in)
    : m_storage(storage), m_stateDB(stateDB), m_keyCache(keyCache),
      m_runStatusProvider(new CBackupStorageRunStatusProvider(storage)) {
  const uint8_t version = in.readUInt8();
  if (version != kStateVersion)
    throw CStreamFormatError(basq::String("Invalid state DB rebuilder data version ") +
                                 basq::toString(unsigned(version)),
                             CStreamFormatError::unsupportedVersion);
  m_state = in.readInt32();
  if (m_state < stateNextFolder || m_state > stateFinished)
    throw CStreamFormatError(basq::String("Invalid state DB rebuilder state ") + basq::toString(m_state),
                             CStreamFormatError::invalidContent);
  m_highestPersVolumeID = in.readInt64();
  m_baseRunID = in.readInt64();
  // The enumeration restores itself from the same stream and must exist before the grouper, which
  // is built on top of it.
  if (in.readBool()) m_enum = m_storage->createFolderBasedFileEnum(in);
  if (in.readBool()) {
    if (!m_enum)
      throw CStreamFormatError("State DB rebuilder data has a grouper without an enumeration",
                               CStreamFormatError::invalidContent);
    m_grouper = new CFolderBasedFileGrouper(m_enum, &in);
  }
  // A record is at least its version, a string's length and the time.
  const int32_t n = readCheckedCount(in, 13, "state DB rebuilder index files");
  for (int32_t i = 0; i < n; ++i) {
    if (in.readUInt8() != kDescVersion)
      throw CStreamFormatError("Invalid version number for CFolderBasedFileDesc data.",
                               CStreamFormatError::unsupportedVersion);
    // The text is tested with isValid() before an ID is built from it. Other file types are
    // refused because the later steps read each listed file as a folder index part.
    const basq::String text = in.readString();
    if (!CFolderBasedFileID::isValid(text) || CFolderBasedFileID(text).getType() != CFolderBasedFileID::typeFolderIndexPart)
      throw CStreamFormatError(basq::String("Invalid folder index part in state DB rebuilder data: '") + text + "'",
                               CStreamFormatError::invalidContent);
    const basq::CTime storeTime = basq::CTime::fromMicros(in.readInt64());
    m_indexFiles.add(new CFolderBasedFileDesc(CFolderBasedFileID(text), storeTime));
  }
  m_currIndex = in.readInt32();
  // Both ends are legal positions: -1 means no part has been taken yet, and n means the list is
  // used up. With three parts the range is -1 to 3, but only 0 to 2 name a part.
  if (m_currIndex < -1 || m_currIndex > n)
    throw CStreamFormatError("Invalid index position in state DB rebuilder data", CStreamFormatError::invalidContent);
  if (in.readBool()) {
    const int32_t length = readCheckedCount(in, 1, "state DB rebuilder downloaded data");
    m_downloaded = new basq::TBuffer<unsigned char>(static_cast<size_t>(length));
    in.read(m_downloaded->getData(), length);
    m_downloaded->setUsed(static_cast<size_t>(length));
  }
  // The steps that act on the current part need one.
  if ((m_state == stateDownloadIndexFile || m_state == stateProcessIndexFile) &&
      (m_currIndex < 0 || m_currIndex >= n))
    throw CStreamFormatError("State DB rebuilder data has no current index part", CStreamFormatError::invalidContent);
  // Processing reads m_downloaded and does not fetch it again, so this state can't be resumed
  // without the bytes.
  if (m_state == stateProcessIndexFile && !m_downloaded)
    throw CStreamFormatError("State DB rebuilder data lacks the downloaded index part",
                             CStreamFormatError::invalidContent);
  // stateNextFolder is left out because workNextFolder() creates a missing grouper itself, and
  // stateFinished because it uses none.
  if ((m_state == stateBeginProcessFolder || m_state == stateNextIndexFile || m_state == stateDownloadIndexFile ||
       m_state == stateProcessIndexFile) &&
      !m_grouper)
    throw CStreamFormatError("State DB rebuilder data lacks its folder grouping", CStreamFormatError::invalidContent);
}

// A running download is not part of the stored state. A rebuild resumed in stateDownloadIndexFile
// has a null m_download and starts that part's download again.
void CBackupStateDBRebuilder::storeState(basq::CDataOutStream& out) const {
  out.writeUInt8(kStateVersion);
  out.writeInt32(m_state);
  out.writeInt64(m_highestPersVolumeID);
  out.writeInt64(m_baseRunID);
  out.writeBool(m_enum != nullptr);
  if (m_enum) m_enum->storeState(out);
  out.writeBool(m_grouper != nullptr);
  if (m_grouper) m_grouper->storeState(out);
  out.writeInt32(static_cast<int32_t>(m_indexFiles.size()));
  for (const basq::P<CFolderBasedFileDesc>& d : m_indexFiles) {
    out.writeUInt8(kDescVersion);
    out.writeString(d->getID().toString());
    out.writeInt64(d->getStoreTime().toMicros());
  }
  out.writeInt32(m_currIndex);
  out.writeBool(m_downloaded != nullptr);
  if (m_downloaded) {
    out.writeInt32(static_cast<int32_t>(m_downloaded->getUsed()));
    out.write(m_downloaded->getData(), m_downloaded->getUsed());
  }
}

// Does one step per call and returns, so the caller has to keep calling until stateFinished is
// reached. A step that throws before it sets m_state is tried again by the next call.
void CBackupStateDBRebuilder::work() {
  switch (m_state) {
    case stateNextFolder: workNextFolder(); break;
    case stateBeginProcessFolder: workBeginProcessFolder(); break;
    case stateNextIndexFile: workNextIndexFile(); break;
    case stateDownloadIndexFile: workDownloadIndexFile(); break;
    case stateProcessIndexFile: workProcessIndexFile(); break;
    case stateFinished: break;
    default: throwInternal(basq::String("Bad state value for CBackupStateDBRebuilder: ") + basq::toString(m_state));
  }
}

// Orders by run first and by part within a run. Parts are compared as numbers, so part 2 comes
// before part 10, which a comparison of names would get wrong.
bool CBackupStateDBRebuilder::shouldProcessIndexFileBefore(const CFolderBasedFileDesc& a,
                                                           const CFolderBasedFileDesc& b) {
  const int64_t runA = a.getID().getRunID(), runB = b.getID().getRunID();
  if (runA != runB) return runA < runB;
  return static_cast<int64_t>(a.getID().getPartNum()) < static_cast<int64_t>(b.getID().getPartNum());
}

const CFolderBasedFileDesc& CBackupStateDBRebuilder::currentIndexFile() const {
  if (m_currIndex < 0 || m_currIndex >= static_cast<int32_t>(m_indexFiles.size()))
    throwInternal("Internal error: no current index part in the state DB rebuilder.");
  return *m_indexFiles[static_cast<size_t>(m_currIndex)];
}

void CBackupStateDBRebuilder::workNextFolder() {
  // On a new rebuild both objects are made on the first call; on a resumed one they may already be
  // there and keep their position.
  if (!m_enum) m_enum = m_storage->createFolderBasedFileEnum(basq::String());
  if (!m_grouper) m_grouper = new CFolderBasedFileGrouper(m_enum);
  if (m_grouper->nextFolder()) {
    m_state = stateBeginProcessFolder;
    return;
  }
  // The flag is cleared only here, after the last folder, so a rebuild that stops halfway does not
  // pass for a complete one.
  m_stateDB->setNeedRebuild(false);
  basq::logInfo("Finished rebuilding the state database from the storage.");
  m_state = stateFinished;
}

void CBackupStateDBRebuilder::workBeginProcessFolder() {
  basq::TArray<basq::P<CFolderBasedFileDesc>> files;
  // The descriptors are copied, so m_indexFiles can be stored and walked without relying on the
  // grouper's list for the current folder.
  for (const CFolderBasedFileDesc& d : m_grouper->getCurrDescs())
    if (d.getID().getType() == CFolderBasedFileID::typeFolderIndexPart) files.add(new CFolderBasedFileDesc(d));
  // The search below tells the last part of a run by looking at its right-hand neighbour. That
  // works only when the parts of a run lie together in ascending order.
  std::stable_sort(files.begin(), files.end(),
                   [](const basq::P<CFolderBasedFileDesc>& a, const basq::P<CFolderBasedFileDesc>& b) {
                     return shouldProcessIndexFileBefore(*a, *b);
                   });

  // The base run is the newest run whose last part closes a full index or
  // marks the folder deleted, and that has ended; processing starts after
  // the last part of the run before it.
  int64_t baseRunID = -1;
  int32_t currIndex = -1;
  // Example: the sorted parts are run 2 part 1, run 4 part 1, run 4 part 2 (last, full, ended) and
  // run 6 part 1 (not full). Index 3 does not qualify, index 2 makes run 4 the base, index 1 is
  // not the last of its run, and index 0 ends run 2, so currIndex becomes 0. Processing then
  // starts at index 1, the first part of run 4.
  for (int32_t i = static_cast<int32_t>(files.size()) - 1; i >= 0; --i) {
    const CFolderBasedFileID& id = files[static_cast<size_t>(i)]->getID();
    const bool highestOfRun =
        i == static_cast<int32_t>(files.size()) - 1 || files[static_cast<size_t>(i) + 1]->getID().getRunID() != id.getRunID();
    if (!highestOfRun) continue;
    // With the base known, the next last-of-run part going down belongs to the run before it. If
    // there is none, currIndex stays -1 and processing starts at the first part.
    if (baseRunID != -1) {
      currIndex = i;
      break;
    }
    // The status is asked for only at the last part of a run and only until a base is found.
    // Legacy runs count as ended.
    const RunStatus status = m_runStatusProvider->getRunStatus(id.getRunID());
    if ((status == runStatusEnded || status == runStatusLegacy) && id.isLastFolderIndexPart() &&
        (id.getFolderIndexType() == folderIndexFileTypeFull || id.getFolderIndexType() == folderIndexFileTypeDeleted))
      baseRunID = id.getRunID();
  }
  m_indexFiles = files;
  // If no run qualifies this is -1: the whole list is still processed, but no run is treated as
  // the base and no item rows are written for the folder.
  m_baseRunID = baseRunID;
  m_currIndex = currIndex;
  m_state = stateNextIndexFile;
}

// Moves to the next part. workBeginProcessFolder() leaves m_currIndex one before the first part to
// process, so the same increment serves the start of the list and each later step.
void CBackupStateDBRebuilder::workNextIndexFile() {
  const int32_t next = m_currIndex + 1;
  m_download = nullptr;
  m_currIndex = next;
  // An empty list ends here at once, since next is 0 and the size is 0.
  if (next >= static_cast<int32_t>(m_indexFiles.size())) {
    m_state = stateNextFolder;
    return;
  }
  // A deletion marker holds no entries worth downloading.
  m_state = currentIndexFile().getID().getFolderIndexType() == folderIndexFileTypeDeleted ? stateNextIndexFile
                                                                                           : stateDownloadIndexFile;
}

// The download is started by the first call and kept in m_download. While it is unfinished the
// state does not change, so the next work() call comes back here and waits on the same operation.
void CBackupStateDBRebuilder::workDownloadIndexFile() {
  const CFolderBasedFileDesc& desc = currentIndexFile();
  if (!m_download)
    m_download = m_storage->downloadFolderIndexPart(CFolderIndexFileID(desc.getID().toString_NoMasterPrefix()));
  if (!m_download->waitFinished(kWaitMillis)) return;
  basq::P<IOperation> download = m_download;
  // Cleared before the result is fetched: if that throws, m_state still names this step and the
  // next call starts a fresh download instead of asking the failed one again.
  m_download = nullptr;
  basq::P<basq::IBase> result = download->getResult();
  if (!result) throw basq::CCastError("null", "basq::TBuffer<unsigned char>");
  m_downloaded = basq::castTo<basq::TBuffer<unsigned char>>(result);
  m_state = stateProcessIndexFile;
}

// Decodes the downloaded part and feeds its entries to processEntry(). The run ID and folder path
// come from the file's ID, not from its content.
void CBackupStateDBRebuilder::workProcessIndexFile() {
  const CFolderBasedFileDesc& desc = currentIndexFile();
  if (!m_downloaded) throwInternal("Internal error: no downloaded index part in the state DB rebuilder.");
  basq::CBufferStream stream(m_downloaded.get());
  basq::CDataInStream in(stream);
  CFolderIndexReader reader;
  reader.load(in, m_keyCache);

  const int64_t runID = desc.getID().getRunID();
  const CBackupPath folderPath = decryptPath(desc.getID().getEncryptedFolderPath(), *m_keyCache);
  if (!isStorablePath(folderPath)) {
    basq::logWarning(basq::String("Warning: skipping folder index part '") + desc.getID().toString() +
                     "' while rebuilding the state database: its folder path is not a valid path.");
    // The whole part is given up, since each entry's path is built on the folder path. The rebuild
    // goes on with the next part.
    m_state = stateNextIndexFile;
    return;
  }
  // getPathID() is called only after the path has passed isStorablePath(), so a rejected path gets
  // no row.
  const int64_t folderPathID = m_stateDB->getPathID(folderPath);
  // Taken over only when the whole part went through.
  int64_t highest = m_highestPersVolumeID;
  while (reader.next()) processEntry(reader, folderPath, folderPathID, runID, runID == m_baseRunID, highest);
  m_highestPersVolumeID = highest;
  m_state = stateNextIndexFile;
}

// Checks the name, the hard link path and the streams before the first database call, so a
// rejected entry leaves no partial rows behind. One bad entry costs a warning, not the rebuild.
void CBackupStateDBRebuilder::processEntry(const CFolderIndexReader& reader, const CBackupPath& folderPath,
                                           int64_t folderPathID, int64_t runID, bool inBaseRun,
                                           int64_t& highest) {
  const basq::String& name = reader.getCurrName();
  CBackupPath itemPath;
  bool nameOK = !name.isEmpty();
  if (nameOK) {
    // A name that is not a valid single component is reported by an exception, which is turned
    // into a skipped entry here.
    try {
      itemPath = folderPath.cloneAddBackupPathComponent(name);
    } catch (const basq::CError&) {
      nameOK = false;
    }
  }
  if (!nameOK) {
    basq::logWarning(basq::String("Warning: skipping entry '") + name + "' of folder '" + folderPath.getPath() +
                     "' while rebuilding the state database: the name is not a valid path component.");
    return;
  }
  const CBackupPath& hardLinked = reader.getCurrHardLinkedObjectPath();
  // An empty hard link path means the entry has none and is accepted; only a path that is present
  // must be storable.
  if (isItemEntry(reader.getCurrType()) && !hardLinked.getPath().isEmpty() && !isStorablePath(hardLinked)) {
    basq::logWarning(basq::String("Warning: skipping entry '") + itemPath.getPath() +
                     "' while rebuilding the state database: its hard link path '" + hardLinked.getPath() +
                     "' is not a valid path.");
    return;
  }
  if (isItemEntry(reader.getCurrType()))
    for (int32_t i = 0; i < reader.getCurrDataCount(); ++i)
      if (!isStorableStream(reader.getCurrData(i))) {
        basq::logWarning(basq::String("Warning: skipping entry '") + itemPath.getPath() +
                         "' while rebuilding the state database: its stream '" + reader.getCurrData(i).getID() +
                         "' names container '" + reader.getCurrData(i).getContainerID() + "', which no backup writes.");
        return;
      }

  const int64_t itemPathID = m_stateDB->getPathID(folderPathID, name);
  if (inBaseRun) {
    if (isItemEntry(reader.getCurrType())) {
      storeItem(reader, itemPath, itemPathID, runID, highest);
    } else {
      // In the base run an entry that is not an item clears what the database holds for that path:
      // its info is stored as null and its node point is removed.
      m_stateDB->storeItemInfo(itemPathID, nullptr);
      m_stateDB->removeNodePoint(itemPathID);
    }
    return;
  }
  if (!isItemEntry(reader.getCurrType())) return;
  // Runs other than the base only make node IDs known and raise the volume ID. Their metadata and
  // streams are not stored.
  if (reader.getCurrNodeID() != -1) m_stateDB->ensureNodeRecordExists(reader.getCurrNodeID());
  raiseHighest(highest, reader.getCurrMetaInfo().getPersistentVolumeID());
}

// Collects all stream infos first and writes afterwards, so a stream that can't be converted
// throws before any row of the item is changed.
void CBackupStateDBRebuilder::storeItem(const CFolderIndexReader& reader, const CBackupPath& itemPath,
                                        int64_t itemPathID, int64_t runID, int64_t& highest) {
  const CFolderIndexMetaInfo& meta = reader.getCurrMetaInfo();
  basq::TArray<CBackupStateDB::StreamInfo> streams;
  for (int32_t i = 0; i < reader.getCurrDataCount(); ++i) {
    const CFolderIndexData& data = reader.getCurrData(i);
    CBackupStateDB::StreamInfo info;
    info.name = data.getID();
    info.containerType = data.getContainerType();
    info.containerID = data.getContainerID();
    // A data item carries size, block size and digests inside its container ID, so they are parsed
    // from there. For a batch the same values come from the index entry.
    if (data.getContainerType() == DataItemContainer) {
      basq::P<reliq::IDigestType> blockType, fullType, nameType;
      basq::TBuffer<unsigned char> nameHash;
      CDataItemID(data.getContainerID())
          .extractFields(info.size, info.blockSize, blockType, fullType, info.fullDigest, nameType, nameHash);
      info.blockDigestID = digestIDToInt(blockType->getID());
      info.fullDigestID = digestIDToInt(fullType->getID());
      // A data item has no position within a batch; -1 can't be mistaken for a batch offset,
      // because isStorableStream() accepts only offsets of 0 or more.
      info.batchOffset = -1;
    } else if (data.getContainerType() == DataBatchContainer) {
      info.size = data.getSize_Batch();
      info.blockSize = data.getBlockSize_Batch();
      info.blockDigestID = data.getBlockDigestID_Batch();
      info.fullDigestID = data.getFullDigestID_Batch();
      info.fullDigest = data.getFullDigestData_Batch();
      info.batchOffset = data.getBatchOffset();
    } else {
      // processEntry() has already turned away other container types, so reaching this means the
      // two checks no longer agree.
      throwInternal(basq::String("Unknown data container type enocountered during state DB rebuilding (type: '") +
                    basq::toString(static_cast<int32_t>(data.getContainerType())) + "', streamID: '" + data.getID() +
                    "', itemPath: " + itemPath.getPath() + ")");
    }
    streams.add(info);
  }

  m_stateDB->storeItemInfo(itemPathID, &meta);
  raiseHighest(highest, meta.getPersistentVolumeID());
  m_stateDB->storeStreamInfos(itemPathID, streams);

  const int64_t nodeID = reader.getCurrNodeID();
  if (nodeID == -1) return;
  // After a backup error the node is only made known. It gets no last backup run and no node
  // point, so this failed copy is not recorded as the node's latest backup.
  if (meta.getHadError()) {
    m_stateDB->ensureNodeRecordExists(nodeID);
    return;
  }
  m_stateDB->setNodeLastBackupRunID(nodeID, runID, itemPathID);
  const CBackupPath& hardLinked = reader.getCurrHardLinkedObjectPath();
  CBackupStateDB::NodePoint point;
  point.pathID = itemPathID;
  point.persVolumeID = meta.getPersistentVolumeID();
  point.idOnVolume = meta.getIDOnVolume();
  point.nodeID = nodeID;
  // -1 marks a node without a hard link target. A real target was checked by processEntry() before
  // its path gets a row here.
  point.hardLinkedPathID = hardLinked.getPath().isEmpty() ? -1 : m_stateDB->getPathID(hardLinked);
  m_stateDB->storeNodePoint(point);
}


}  // namespace strx
