/*
 * Collects history updates in a staging file and applies them to the state database later in one
 * transaction. Each store call appends a tag byte and its arguments; commit() closes the file,
 * reads it from the start and repeats the calls in the order they were made. Streams have no
 * database ID while staged, so they go by a provisional ID that applyRecords() maps to the real
 * one. An existing file can be continued if its header matches the version and block digest type.
 */
#include "strx/LegacyBackupHistoryStager.h"

#include <unordered_map>

#include "basq/Error.h"
#include "basq/Files.h"
#include "strx/EngineEnums.h"
#include "strx/EngineErrors.h"
#include "strx/StreamCounts.h"

namespace strx {

namespace {

constexpr uint8_t kVersion = 1;

// The values are written to the file as tags, so changing one would make existing staging files
// read wrongly.
enum RecordType : uint8_t { itemInfoRecord = 0, streamInfosRecord = 1, blockHashesRecord = 2, copyAllInfoRecord = 3 };

// The smallest stored stream entry: two empty strings and the fixed fields.
constexpr int64_t kMinStreamEntryBytes = 8 + 4 + 8 + 4 + 1 + 1 + 4 + 1 + 4 + 4;

// Has to match readStreamEntry() field for field, because nothing in the entry marks where a field
// starts. A new field also changes kMinStreamEntryBytes.
void writeStreamEntry(basq::CDataOutStream& out, const CBackupStateDB::StreamInfo& info) {
  out.writeInt64(info.streamID);
  out.writeString(info.name);
  out.writeInt64(info.size);
  out.writeInt32(info.blockSize);
  out.writeUInt8(static_cast<uint8_t>(info.blockDigestID));
  out.writeUInt8(static_cast<uint8_t>(info.fullDigestID));
  out.writeInt32(static_cast<int32_t>(info.fullDigest.getUsed()));
  if (!info.fullDigest.isEmpty()) out.write(info.fullDigest.getData(), static_cast<int64_t>(info.fullDigest.getUsed()));
  out.writeUInt8(static_cast<uint8_t>(info.containerType));
  out.writeString(info.containerID);
  out.writeInt32(info.batchOffset);
}

void readStreamEntry(basq::CDataInStream& in, CBackupStateDB::StreamInfo& info) {
  info.streamID = in.readInt64();
  info.name = in.readString();
  info.size = in.readInt64();
  info.blockSize = in.readInt32();
  info.blockDigestID = in.readUInt8();
  info.fullDigestID = in.readUInt8();
  const int32_t digestLength = readCheckedCount(in, 1, "full digest length");
  info.fullDigest.setUsed(static_cast<size_t>(digestLength));
  // A digest of length 0 has no bytes after its length, just as the writer leaves them out.
  if (digestLength > 0) in.read(info.fullDigest.getData(), digestLength);
  info.containerType = in.readUInt8();
  info.containerID = in.readString();
  info.batchOffset = in.readInt32();
}

}  // namespace

CLegacyBackupHistoryStager::CLegacyBackupHistoryStager(const WindowsPath& stagingFilePath,
                                                       const reliq::IDigestType* blockDigestType, bool discard,
                                                       int64_t maxBlockHashesSize)
    : m_stagingFilePath(stagingFilePath), m_maxBlockHashesSize(maxBlockHashesSize), m_blockDigestType(blockDigestType) {
  if (!blockDigestType) throw basq::CInvalidArgError("CLegacyBackupHistoryStager", "no block digest type");
  if (!discard && basq::fileExists(stagingFilePath)) {
    basq::P<basq::CWindowsFileInStream> file(new basq::CWindowsFileInStream(stagingFilePath));
    basq::CDataInStream in(file.get());
    // An empty file has no header to check; it gets one below, like a new file.
    if (file->getLength() > 0) checkHeader(in);
  }
  m_file = new basq::CWindowsFileOutStream(stagingFilePath, discard);
  m_out = std::make_unique<basq::CDataOutStream>(m_file.get());
  const int64_t length = m_file->getLength();
  if (length == 0) {
    m_out->writeUInt8(kVersion);
    m_out->writeUInt8(static_cast<uint8_t>(digestIDToInt(blockDigestType->getID())));
  } else {
    // New records go behind the existing ones. This also keeps provisional IDs unique across
    // sessions, because they are file positions.
    m_file->seek(length);
  }
}

CLegacyBackupHistoryStager::~CLegacyBackupHistoryStager() = default;

// The record methods reach the stream through here, so using them once commit() has closed the
// file throws instead of writing.
basq::CDataOutStream& CLegacyBackupHistoryStager::out() {
  if (!m_out) throw basq::CBadStateError("CLegacyBackupHistoryStager: the staging file is committed");
  return *m_out;
}

void CLegacyBackupHistoryStager::storeItemInfo(int64_t pathID, const CFolderIndexMetaInfo* info) {
  basq::CDataOutStream& o = out();
  o.writeUInt8(itemInfoRecord);
  o.writeInt64(pathID);
  // The flag keeps a null info apart from a stored one, so that commit() can pass null on to the
  // database.
  o.writeBool(info != nullptr);
  if (info) info->store(o);
}

void CLegacyBackupHistoryStager::storeStreamInfos(int64_t pathID, basq::TArray<CBackupStateDB::StreamInfo>& infos) {
  basq::CDataOutStream& o = out();
  o.writeUInt8(streamInfosRecord);
  o.writeInt64(pathID);
  o.writeInt32(static_cast<int32_t>(infos.size()));
  for (CBackupStateDB::StreamInfo& info : infos) {
    // No database row exists yet; the entry's place in the file is unique,
    // so it stands for the stream until commit gives it its real ID.
    info.streamID = m_file->getPosition();
    writeStreamEntry(o, info);
  }
}

void CLegacyBackupHistoryStager::storeStreamBlockHashCache(int64_t streamID, const CDataItemBlockHashes* hashes) {
  if (hashes && hashes->getBlockDigestType()->getID() != m_blockDigestType->getID())
    throw basq::CInvalidArgError("CLegacyBackupHistoryStager::storeStreamBlockHashCache",
                                 "block hashes use wrong digest type");
  // The limit is tested before writing, so the last set may go over it: with a limit of 1000 and
  // 900 used, a set of 300 is still written and the total becomes 1200. Later sets are recorded as
  // absent, which commit() hands on as null.
  const bool write = hashes && m_totalBlockHashesSize < m_maxBlockHashesSize;
  basq::CDataOutStream& o = out();
  o.writeUInt8(blockHashesRecord);
  o.writeInt64(streamID);
  o.writeBool(write);
  if (write) {
    const int64_t before = m_file->getPosition();
    hashes->store(o);
    m_totalBlockHashesSize += m_file->getPosition() - before;
  }
}

void CLegacyBackupHistoryStager::copyAllInfo(int64_t targetPathID, int64_t sourcePathID,
                                             const basq::CTime& backupStartTime, const basq::CTime& backupEndTime,
                                             bool hadError) {
  basq::CDataOutStream& o = out();
  o.writeUInt8(copyAllInfoRecord);
  o.writeInt64(targetPathID);
  o.writeInt64(sourcePathID);
  o.writeInt64(backupStartTime.toMicros());
  o.writeInt64(backupEndTime.toMicros());
  o.writeBool(hadError);
}

// Reads exactly the two header bytes and leaves the stream at the first record, where
// applyRecords() starts.
void CLegacyBackupHistoryStager::checkHeader(basq::CDataInStream& in) const {
  if (in.readUInt8() != kVersion)
    throw CStreamFormatError("Unknown backup history stage file version.", CStreamFormatError::unsupportedVersion);
  if (in.readUInt8() != static_cast<uint8_t>(digestIDToInt(m_blockDigestType->getID())))
    throw CStreamFormatError(
        "CLegacyBackupHistoryStager cannot read backup history stage file. File uses different type of block digest.",
        CStreamFormatError::invalidContent);
}

void CLegacyBackupHistoryStager::commit(CBackupStateDB& db) {
  // The data stream writes through m_file, so it is released before the file is closed.
  m_out.reset();
  if (m_file) {
    m_file->close();
    m_file = nullptr;
  }
  basq::P<basq::CWindowsFileInStream> file(new basq::CWindowsFileInStream(m_stagingFilePath));
  basq::CDataInStream in(file.get());
  checkHeader(in);
  // All records are applied in one transaction, so a damaged record late in the file undoes the
  // earlier ones too.
  db.begin();
  try {
    applyRecords(in, db);
    db.commit();
  } catch (...) {
    // A failing rollback is swallowed so that the caller gets the error that caused it.
    try {
      db.rollback();
    } catch (...) {
    }
    throw;
  }
  // The file stays until the owner's checkpoint has committed these rows:
  // deleting it here, inside a transaction that a crash can still undo,
  // would lose them while the run that wrote them resumes.
}

void CLegacyBackupHistoryStager::applyRecords(basq::CDataInStream& in, CBackupStateDB& db) {
  std::unordered_map<int64_t, int64_t> streamIDs;  // provisional -> database
  CDataItemBlockHashes hashes(m_blockDigestType.get());
  basq::TArray<CBackupStateDB::StreamInfo> infos;
  CFolderIndexMetaInfo info;
  while (!in.isEndOfStream()) {
    switch (in.readUInt8()) {
      case itemInfoRecord: {
        const int64_t pathID = in.readInt64();
        const bool present = in.readBool();
        if (present) info.load(in);
        db.storeItemInfo(pathID, present ? &info : nullptr);
        break;
      }
      case streamInfosRecord: {
        const int64_t pathID = in.readInt64();
        const int32_t count = readCheckedCount(in, kMinStreamEntryBytes, "staged stream infos");
        infos.clear();
        basq::TArray<int64_t> provisional;
        for (int32_t i = 0; i < count; ++i) {
          CBackupStateDB::StreamInfo entry;
          readStreamEntry(in, entry);
          provisional.add(entry.streamID);
          infos.add(std::move(entry));
        }
        db.storeStreamInfos(pathID, infos);
        // Pairs old and new IDs by index, so storeStreamInfos() has to fill in the database IDs
        // without reordering the array.
        for (size_t i = 0; i < infos.size(); ++i) streamIDs[provisional[i]] = infos[i].streamID;
        break;
      }
      case blockHashesRecord: {
        const int64_t provisional = in.readInt64();
        const bool present = in.readBool();
        auto found = streamIDs.find(provisional);
        // Block hashes can be placed only if their stream's record came earlier in the file.
        if (found == streamIDs.end())
          throw CStreamFormatError(
              "Internal error: CLegacyBackupHistoryStager::commitStreamBlockHashes got block hashes with stream id "
              "that was not encountered before.",
              CStreamFormatError::invalidContent);
        if (present) hashes.load(in);
        db.storeStreamBlockHashCache(found->second, present ? &hashes : nullptr);
        break;
      }
      case copyAllInfoRecord: {
        const int64_t target = in.readInt64();
        const int64_t source = in.readInt64();
        // The values are read into locals one at a time because C++ does not fix the order in
        // which arguments are evaluated. Only one read may stay inside the call below.
        const basq::CTime start = basq::CTime::fromMicros(in.readInt64());
        const basq::CTime end = basq::CTime::fromMicros(in.readInt64());
        db.copyAllInfo(target, source, start, end, in.readBool());
        break;
      }
      // Records carry no length, so an unknown one can't be skipped; the exception makes commit()
      // roll back.
      default: throw basq::CError("Internal error: unknown history stager record type.", basq::String(), -1);
    }
  }
}

}  // namespace strx
