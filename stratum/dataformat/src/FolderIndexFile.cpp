/*
 * Defines the binary form of a folder index part: a header with two entry counts, and a content
 * stream of entries one after another. The writer appends entries and keeps the counts in step
 * with them; the reader loads the header and then steps through the entries with next(), holding
 * one at a time. Entries have no length field, so writer and reader must agree on the field order
 * for each entry type.
 */
#include "strx/FolderIndexFile.h"

#include "basq/Error.h"
#include "strx/EngineErrors.h"
#include "strx/RecordStreams.h"
#include "strx/StreamCounts.h"

namespace strx {

namespace {

// The least a stored data reference takes: two empty strings and a byte.
constexpr int64_t kMinDataReferenceSize = 4 + 1 + 4;

}  // namespace

// Takes 9 bytes: the version byte and two 32-bit counts. load() has to read them in the same
// order.
void CFolderIndexHeader::store(basq::CDataOutStream& out) const {
  out.writeUInt8(1);
  out.writeInt32(m_changedEntryCount);
  out.writeInt32(m_unchangedEntryCount);
}

void CFolderIndexHeader::load(basq::CDataInStream& in) {
  records::requireVersion(in, 1, "Internal error: unknown folder index header version.");
  m_changedEntryCount = in.readInt32();
  m_unchangedEntryCount = in.readInt32();
}

// The base class takes its state from the stream first and the header follows, matching
// storeState().
CFolderIndexWriter::CFolderIndexWriter(const CBackupParams* params, basq::CDataInStream& state)
    : CWriterBase(params, state) {
  m_header.load(state);
}

// Shared by both kinds of entry that carry data. The path is written without a flag of its own:
// the type byte tells the reader whether it is there, so a path must be passed with
// folderIndexEntryWithKnownHardLink and with no other type.
void CFolderIndexWriter::writeEntry(FolderIndexEntryType type, const basq::String& name, bool changed, int64_t nodeID,
                                    const CFolderIndexMetaInfo& metaInfo, const CFolderIndexData* data,
                                    int32_t dataCount, const CBackupPath* hardLinkedObjectPath) {
  // A null data pointer is fine as long as the count is 0.
  if (dataCount < 0 || (dataCount > 0 && !data))
    throw basq::CInvalidArgError("CFolderIndexWriter::addEntry", "invalid data reference count");
  // Checked before anything of the entry is written, so a refused entry
  // leaves the part as it was.
  for (int32_t i = 0; i < dataCount; ++i)
    if (data[i].getContainerType() == DataBatchContainer &&
        (data[i].getBlockDigestID_Batch() == -1 || data[i].getFullDigestID_Batch() == -1))
      throw basq::CError("Internal error: at least one of the folder index data digest IDs is not set.");
  basq::CDataOutStream& out = getContentStream();
  out.writeUInt8(static_cast<uint8_t>(type));
  out.writeString(name);
  out.writeBool(changed);
  out.writeInt64(nodeID);
  if (hardLinkedObjectPath) out.writeString(hardLinkedObjectPath->getPath());
  metaInfo.store(out);
  out.writeInt32(dataCount);
  for (int32_t i = 0; i < dataCount; ++i) data[i].store(out);
  // Counted after the whole entry is written, so an exception on the way does not raise a count.
  if (changed)
    m_header.setChangedEntryCount(m_header.getChangedEntryCount() + 1);
  else
    m_header.setUnchangedEntryCount(m_header.getUnchangedEntryCount() + 1);
}

void CFolderIndexWriter::addEntry(const basq::String& name, bool changed, int64_t nodeID,
                                  const CFolderIndexMetaInfo& metaInfo, const CFolderIndexData* data,
                                  int32_t dataCount) {
  writeEntry(folderIndexEntry, name, changed, nodeID, metaInfo, data, dataCount, nullptr);
}

void CFolderIndexWriter::addEntryWithKnownHardLink(const basq::String& name, bool changed, int64_t nodeID,
                                                   const CFolderIndexMetaInfo& metaInfo, const CFolderIndexData* data,
                                                   int32_t dataCount, const CBackupPath& hardLinkedObjectPath) {
  if (nodeID == -1)
    throw basq::CError("INTERNAL ERROR: CFolderIndexWriter::addEntryWithKnownHardLink called with nodeID==-1",
                       basq::String(), -1, basq::CProps{{"entryName", name}});
  writeEntry(folderIndexEntryWithKnownHardLink, name, changed, nodeID, metaInfo, data, dataCount,
             &hardLinkedObjectPath);
}

// A deleted entry is just a type byte and a name, and it counts as changed. After one changed, one
// unchanged and one deleted entry the header holds 2 and 1.
void CFolderIndexWriter::markAsDeleted(const basq::String& name) {
  basq::CDataOutStream& out = getContentStream();
  out.writeUInt8(static_cast<uint8_t>(folderIndexEntryDeleted));
  out.writeString(name);
  m_header.setChangedEntryCount(m_header.getChangedEntryCount() + 1);
}

// The counts belong to one part, so they are reset together with the content.
void CFolderIndexWriter::clear() {
  clearContent();
  m_header = CFolderIndexHeader();
}

void CFolderIndexWriter::storeHead(basq::CDataOutStream& out) const { m_header.store(out); }

void CFolderIndexWriter::storeState(basq::CDataOutStream& out) const {
  CWriterBase::storeState(out);
  m_header.store(out);
}

// The header precedes what the base class reads. Afterwards the reader stands before the first
// entry, with type -1, and next() must be called to reach it.
void CFolderIndexReader::load(basq::CDataInStream& in, reliq::CPasswordKeyCache* keyCache) {
  m_header.load(in);
  CReaderBase::load(in, keyCache);
  m_currType = -1;
  m_currNodeID = -1;
  m_currChanged = true;
  m_currData.clear();
}

// Returns false at the end of the content and leaves the fields of the last entry in place. A type
// byte outside the known range throws, as the layout of what follows would be unknown.
bool CFolderIndexReader::next() {
  basq::CDataInStream& in = getContentStream();
  if (in.isEndOfStream()) return false;
  uint8_t type = in.readUInt8();
  if (type < folderIndexEntry || type > folderIndexEntryDeleted)
    throw basq::CError("Invalid folder index entry type.");
  m_currType = type;
  m_currName = in.readString();
  // The record ends after the name; reading on would consume bytes of the next entry.
  if (type == folderIndexEntryDeleted) {
    m_currChanged = true;
    return true;
  }
  m_currChanged = in.readBool();
  m_currNodeID = in.readInt64();
  // An entry without a path gets an empty one, so the path of an earlier entry does not linger.
  if (type == folderIndexEntryWithKnownHardLink)
    m_currHardLinkedObjectPath = CBackupPath::fromBackupPathString(in.readString());
  else
    m_currHardLinkedObjectPath = CBackupPath();
  m_currMetaInfo.load(in);
  // The minimum size of a reference goes into the checked read, ahead of the resize that allocates
  // for the count.
  int32_t n = readCheckedCount(in, kMinDataReferenceSize, "folder index entry");
  m_currData.clear();
  m_currData.resize(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) m_currData[static_cast<size_t>(i)].load(in);
  return true;
}

// The reference points into m_currData, so it must not be kept across next() or load(), which
// clear that vector.
const CFolderIndexData& CFolderIndexReader::getCurrData(int32_t index) const {
  if (index < 0 || index >= getCurrDataCount()) throw basq::CInvalidArgError("TDirtyArray::operator[]", "invalid index");
  return m_currData[static_cast<size_t>(index)];
}

// Copies the header and the current entry but not the content stream. The copy keeps the entry's
// values while this reader moves on; it is not meant for stepping with next().
basq::P<CFolderIndexReader> CFolderIndexReader::cloneCurrEntry() const {
  basq::P<CFolderIndexReader> copy(new CFolderIndexReader());
  copy->m_header = m_header;
  copy->m_currType = m_currType;
  copy->m_currName = m_currName;
  copy->m_currChanged = m_currChanged;
  copy->m_currNodeID = m_currNodeID;
  copy->m_currHardLinkedObjectPath = m_currHardLinkedObjectPath;
  copy->m_currMetaInfo = m_currMetaInfo;
  copy->m_currData = m_currData;
  return copy;
}

}  // namespace strx
