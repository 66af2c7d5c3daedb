/*
 * Reads and appends journals made of a version byte followed by chunks, where a chunk is a 32-bit
 * byte count, that many payload bytes and the payload's CRC-32. Two managers share the format, one
 * with 8-byte records of a node ID, the other with 40-byte records of five IDs. Their constructors
 * replay an existing journal into a map. Later changes go into the map at once and into a pending
 * buffer, which reaches the file only through commitUnsavedData(), so records not committed are
 * lost with the object.
 */
#include "strx/LegacyStateFiles.h"

#include <zlib.h>

#include <functional>
#include <limits>

#include "basq/Error.h"
#include "basq/FileStream.h"
#include "basq/Files.h"
#include "basq/Log.h"
#include "strx/EngineErrors.h"

namespace strx {

using basq::String;
using basq::TBuffer;

namespace {

constexpr uint8_t kJournalVersion = 1;

[[noreturn]] void throwDamaged(const CWindowsFilePath& journal, const char* what) {
  throw basq::CFileCorruptedError(String("The legacy state file is damaged: ") + what,
                                  basq::CProps{{"path", journal.toString()}});
}

uint32_t crcOf(const unsigned char* data, size_t n) {
  return static_cast<uint32_t>(crc32(0L, data, static_cast<uInt>(n)));
}

// Reads every chunk of a journal and hands each payload's records, of
// recordSize bytes each, to onRecords.
void readJournal(const CWindowsFilePath& journal, const char* versionMessage, int32_t recordSize,
                 const std::function<void(basq::CDataInStream&)>& onRecord) {
  basq::P<basq::CWindowsFileInStream> file(new basq::CWindowsFileInStream(journal));
  basq::CDataInStream in(file.get());
  if (in.readUInt8() != kJournalVersion) throw CStreamFormatError(versionMessage, CStreamFormatError::unsupportedVersion);
  TBuffer<unsigned char> payload;
  while (!in.isEndOfStream()) {
    const int32_t n = in.readInt32();
    // Checked before anything is sized: the payload and its checksum must
    // lie inside the file.
    const int64_t remaining = in.getRemaining();
    // A negative remaining count switches the length check off, while a negative n is refused
    // either way. Widening n before adding the 4 checksum bytes keeps a huge n from overflowing.
    // With 10 bytes left, n = 8 needs 12 and is refused.
    if (n < 0 || (remaining >= 0 && static_cast<int64_t>(n) + 4 > remaining))
      throwDamaged(journal, "a chunk reaches past the end of the file");
    // The callbacks read whole records until the chunk ends, so 60 bytes of 40-byte records would
    // run dry in the middle of the second one.
    if (n % recordSize != 0) throwDamaged(journal, "a chunk holds a partial record");
    payload.setUsed(static_cast<size_t>(n));
    if (n > 0) in.read(payload.getData(), n);
    const uint32_t checksum = in.readUInt32();
    // The whole chunk is verified before its first record is handed out. Records of earlier chunks
    // have been delivered by then; a throw here leaves the manager's constructor, so no
    // half-filled manager results. An empty chunk is valid and has checksum 0.
    if (checksum != crcOf(payload.getData(), payload.getUsed())) throwDamaged(journal, "a chunk's checksum differs");
    basq::CBufferStream chunk(&payload);
    basq::CDataInStream records(chunk);
    while (!records.isEndOfStream()) onRecord(records);
  }
}

// Appends the pending bytes as one chunk and empties them.
void appendChunk(const CWindowsFilePath& journal, basq::CBufferStream& pending) {
  basq::P<basq::CWindowsFileOutStream> file(new basq::CWindowsFileOutStream(journal, false));
  basq::CDataOutStream out(file.get());
  if (file->getLength() == 0) out.writeUInt8(kJournalVersion);
  // The length is asked for again because a new file has just grown by its version byte. Existing
  // chunks stay in place and the new one goes behind them.
  file->seek(file->getLength());
  TBuffer<unsigned char>& bytes = pending.getBuffer();
  out.writeInt32(static_cast<int32_t>(bytes.getUsed()));
  if (!bytes.isEmpty()) out.write(bytes.getData(), static_cast<int64_t>(bytes.getUsed()));
  out.writeUInt32(crcOf(bytes.getData(), bytes.getUsed()));
  file->flush();
  file->close();
  // The buffer is emptied only after the file is flushed and closed, so a throw before this leaves
  // the records pending. The position goes back to 0 as well, so that the next record is written
  // at the start of the emptied buffer.
  pending.seek(0);
  bytes.setUsed(0);
}

}  // namespace

// CLegacyBackupRunManager

CLegacyBackupRunManager::CLegacyBackupRunManager(const CWindowsFilePath& journal, bool deleteFirst)
    : m_journal(journal), m_pending(new basq::CBufferStream()), m_pendingOut(m_pending.get()) {
  // Deleting comes before the existence check, so the manager then starts with an empty map. A
  // journal that is not there is no error.
  if (deleteFirst) basq::deleteFile(journal, basq::kIgnoreNotFound, basq::kStateFileRetries, basq::kClearReadOnly);
  if (basq::fileExists(journal))
    readJournal(journal, "Unsupported backup run manager state file version", 8,
                [&](basq::CDataInStream& in) { m_backedUp[in.readInt64()] = true; });
}

// The older state has neither chunks nor checksums: a version byte, a 64-bit count and that many
// 64-bit node IDs. They are added to the map but not to the pending buffer, so a later commit does
// not write them to the journal.
void CLegacyBackupRunManager::loadOldState(basq::CDataInStream* in) {
  if (in->readUInt8() != 1)
    throw CStreamFormatError("Invalid run manager state version.", CStreamFormatError::unsupportedVersion);
  const uint64_t count = in->readUInt64();
  const int64_t remaining = in->getRemaining();
  // Dividing the bytes left avoids the overflow that count * 8 could have. With 20 bytes left, at
  // most 2 IDs are accepted.
  if (remaining >= 0 && count > static_cast<uint64_t>(remaining) / 8)
    throw CStreamFormatError("Count in run manager state data exceeds the data left",
                             CStreamFormatError::invalidContent);
  for (uint64_t i = 0; i < count; ++i) m_backedUp[in->readInt64()] = true;
}

void CLegacyBackupRunManager::onNodeSuccessfullyBackedUp(int64_t nodeID) {
  m_backedUp[nodeID] = true;
  m_pendingOut.writeInt64(nodeID);
}

void CLegacyBackupRunManager::commitUnsavedData() {
  // Without this return, a commit with nothing to save would create a journal or add an empty
  // chunk.
  if (m_pending->getBuffer().isEmpty()) return;
  appendChunk(m_journal, *m_pending);
}

// CLegacyNodeIDManager

CLegacyNodeIDManager::CLegacyNodeIDManager(CBackupStateDB* db, IBackupFileSystem* fileSystem,
                                           CVolumeIDManager* volumeIDManager, const CWindowsFilePath& journal)
    : m_journal(journal),
      m_db(db),
      m_fileSystem(fileSystem),
      m_volumeIDManager(volumeIDManager),
      m_pending(new basq::CBufferStream()),
      m_pendingOut(m_pending.get()) {
  if (!basq::fileExists(journal)) return;
  // The five fields must be read in the order in which assignBackupNodeID() writes them.
  readJournal(journal, "Unsupported node id manager state file version", 5 * 8, [&](basq::CDataInStream& in) {
    CMapKey key;
    CMapValue value;
    value.pathID = in.readInt64();
    key.persVolumeID = in.readInt64();
    key.idOnVolume = in.readInt64();
    value.nodeID = in.readInt64();
    value.hardLinkedPathID = in.readInt64();
    // Paths that are hard links of one file share a key, so an entry is added beside the others
    // and replaces none.
    m_nodes.emplace(key, value);
    // No node follows the largest ID: a journal that holds it was not written by a run.
    if (value.nodeID >= m_nextNodeID && value.nodeID != std::numeric_limits<int64_t>::max())
      m_nextNodeID = value.nodeID + 1;
  });
  // Set even when the journal holds only its version byte: what counts is that the file existed
  // and could be read.
  m_hasLoadedOldState = true;
}

// Reduces the entries to one point per path, since a path can occur under several keys. The entry
// with the greatest node ID wins, and of equal ones the first met stays.
void CLegacyNodeIDManager::exportDataToNewStyleDB() {
  std::map<int64_t, std::pair<CMapKey, CMapValue>> kept;
  for (const auto& [key, value] : m_nodes) {
    // Runs for entries that lose their path to a greater node too, so their nodes still get a
    // record.
    if (value.nodeID >= 0) m_db->ensureNodeRecordExists(value.nodeID);
    auto it = kept.find(value.pathID);
    if (it == kept.end())
      kept.emplace(value.pathID, std::make_pair(key, value));
    else if (value.nodeID > it->second.second.nodeID)
      it->second = std::make_pair(key, value);
  }
  for (const auto& [pathID, entry] : kept) {
    CBackupStateDB::NodePoint p;
    p.pathID = pathID;
    p.persVolumeID = entry.first.persVolumeID;
    p.idOnVolume = entry.first.idOnVolume;
    p.nodeID = entry.second.nodeID;
    p.hardLinkedPathID = entry.second.hardLinkedPathID;
    m_db->storeNodePoint(p);
  }
}

// Finds the node number of a file by its volume and file ID. Other paths recorded under the same
// key are looked up on disk, and one that still leads to this file makes the path its hard link
// and passes on its node. Otherwise the path keeps its own node or gets the next free one.
int64_t CLegacyNodeIDManager::assignBackupNodeID(int64_t persVolumeID, int64_t fileID, const CBackupPath& path,
                                                 int64_t pathID, int64_t& hardLinkedPathID, bool itemHadError) {
  (void)path;
  hardLinkedPathID = -1;
  const CMapKey key{persVolumeID, fileID};
  auto range = m_nodes.equal_range(key);
  CMapValue* own = nullptr;
  for (auto it = range.first; it != range.second; ++it)
    if (it->second.pathID == pathID) {
      own = &it->second;
      break;
    }
  // A path recorded as a link has no node of its own. If its target no longer matches, it
  // therefore gets a new number below.
  const int64_t ownNode = own && own->hardLinkedPathID == -1 ? own->nodeID : -1;
  int64_t nodeID = ownNode;
  bool sharesOwnNode = false;
  for (auto it = range.first; it != range.second; ++it) {
    const CMapValue& other = it->second;
    if (other.pathID == pathID) continue;
    if (other.nodeID == ownNode) sharesOwnNode = true;
    // Stands in the warning when the path of that ID cannot be loaded. An error skips just this
    // candidate and the search goes on.
    String otherText = String("#") + basq::toString(other.pathID);
    try {
      CBackupPath otherPath = m_db->getPathFromID(other.pathID);
      otherText = otherPath.getPath();
      int64_t volumeID = -1, otherFileID = -1;
      m_fileSystem->tryGetFileIDs(otherPath, false, volumeID, otherFileID);
      const int64_t persVolume =
          volumeID == -1 ? -1 : m_volumeIDManager->getPersistentVolumeID(volumeID, otherPath, false);
      if (otherFileID == fileID && persVolume == persVolumeID) {
        // The loop does not stop here, so the last matching entry decides.
        hardLinkedPathID = other.pathID;
        nodeID = other.nodeID;
      }
    } catch (const basq::CError& e) {
      basq::logWarning(e, "accessing previously backed up file '" + otherText + "' to check for hard link");
    }
  }
  // An item with an error must not share a node with another path. If path 11 failed while linked
  // to path 10 on node 9, and 10 is the next free ID, it gets node 10 and no link.
  if (itemHadError && (hardLinkedPathID != -1 || sharesOwnNode)) {
    hardLinkedPathID = -1;
    nodeID = m_nextNodeID++;
  } else if (nodeID == -1) {
    nodeID = m_nextNodeID++;
  }
  if (own) {
    own->nodeID = nodeID;
    own->hardLinkedPathID = hardLinkedPathID;
  } else {
    // The value is filled by position: node, path, linked path. The journal record starts with the
    // path instead.
    m_nodes.emplace(key, CMapValue{nodeID, pathID, hardLinkedPathID});
  }
  m_pendingOut.writeInt64(pathID).writeInt64(persVolumeID).writeInt64(fileID).writeInt64(nodeID).writeInt64(
      hardLinkedPathID);
  return nodeID;
}

// Appends even when nothing is pending, which leaves an empty chunk that readJournal() accepts.
void CLegacyNodeIDManager::commitUnsavedData() { appendChunk(m_journal, *m_pending); }

}  // namespace strx
