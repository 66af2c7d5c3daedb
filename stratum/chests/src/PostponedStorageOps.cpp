#include "strx/PostponedStorageOps.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "basq/Error.h"
#include "basq/FileStream.h"
#include "basq/FileSystem.h"
#include "basq/Files.h"
#include "basq/Log.h"
#include "basq/StagedFileUpdate.h"
#include "strx/EngineErrors.h"
#include "strx/StreamCounts.h"

namespace strx {

using basq::P;
using basq::String;
using WPath = basq::TPathImpl<basq::CWindowsPathTraits>;

namespace {

const char16_t* const kFilePrefix = u"postponed_";

void readData(basq::CDataInStream& in, basq::TBuffer<unsigned char>& data) {
  int32_t length = readCheckedCount(in, 1, "postponed storage operation data");
  data.setUsed(static_cast<size_t>(length));
  in.read(data.getData(), length);
}

void requireVersion1(basq::CDataInStream& in, const char* message) {
  if (in.readUInt8() != 1) throw CStreamFormatError(message, CStreamFormatError::unsupportedVersion);
}

// The staged name CStagedFileUpdate gives a file beside its target.
bool isStagedOpFile(const String& name) {
  return name.startsWith(u"." + String(kFilePrefix)) && name.endsWith(u".tmp");
}

}  // namespace

void CPostponedStorageOp::store(basq::CDataOutStream& out) const {
  out.writeUInt8(static_cast<uint8_t>(m_type));
  storeData(out);
}

void CPostponedStorageOp::store(const WPath& file) const {
  basq::CStagedFileUpdate update(file, false);
  basq::CDataOutStream out(update.getOutStream());
  store(out);
  update.finish(true);
}

P<CPostponedStorageOp> CPostponedStorageOp::load(basq::CDataInStream& in) {
  uint8_t type = in.readUInt8();
  if (type == typeSimpleStore) return new CPostponedSimpleStore(&in);
  if (type == typeDataItemHeadUpload) return new CPostponedDataItemHeadUpload(&in);
  throw CStreamFormatError("Invalid postponed storage op type: " + basq::toString(int(type)),
                           CStreamFormatError::invalidContent);
}

P<CPostponedStorageOp> CPostponedStorageOp::load(const WPath& file) {
  P<basq::CWindowsFileInStream> stream(new basq::CWindowsFileInStream(file));
  basq::CDataInStream in(stream.get());
  return load(in);
}

CPostponedSimpleStore::CPostponedSimpleStore(const String& fileID, const void* data, int32_t size)
    : CPostponedStorageOp(typeSimpleStore),
      m_fileID(fileID),
      m_data(static_cast<const unsigned char*>(data), static_cast<size_t>(size)) {}

CPostponedSimpleStore::CPostponedSimpleStore(basq::CDataInStream* in) : CPostponedStorageOp(typeSimpleStore) {
  requireVersion1(*in, "Invalid version number for postponed simple store data");
  m_fileID = in->readString();
  readData(*in, m_data);
}

void CPostponedSimpleStore::execute(IPostponedStorageOpExecuter& executer) {
  executer.doPostponedSimpleStore(m_fileID, m_data.getData(), static_cast<int32_t>(m_data.getUsed()));
}

void CPostponedSimpleStore::storeData(basq::CDataOutStream& out) const {
  out.writeUInt8(1);
  out.writeString(m_fileID);
  out.writeInt32(static_cast<int32_t>(m_data.getUsed()));
  out.write(m_data.getData(), static_cast<int64_t>(m_data.getUsed()));
}

CPostponedDataItemHeadUpload::CPostponedDataItemHeadUpload(int64_t uploadSlotID, const String& expectedDataItemID,
                                                           const String& actualDataItemID,
                                                           const String& folderRevisionID,
                                                           const String& baseDataItemID, const void* data,
                                                           int32_t size)
    : CPostponedStorageOp(typeDataItemHeadUpload),
      m_uploadSlotID(uploadSlotID),
      m_expectedDataItemID(expectedDataItemID),
      m_actualDataItemID(actualDataItemID),
      m_folderRevisionID(folderRevisionID),
      m_baseDataItemID(baseDataItemID),
      m_data(static_cast<const unsigned char*>(data), static_cast<size_t>(size)) {}

CPostponedDataItemHeadUpload::CPostponedDataItemHeadUpload(basq::CDataInStream* in)
    : CPostponedStorageOp(typeDataItemHeadUpload) {
  requireVersion1(*in, "Invalid version number for postponed data item head upload data");
  m_uploadSlotID = in->readInt64();
  m_expectedDataItemID = in->readString();
  m_actualDataItemID = in->readString();
  m_folderRevisionID = in->readString();
  m_baseDataItemID = in->readString();
  readData(*in, m_data);
}

void CPostponedDataItemHeadUpload::execute(IPostponedStorageOpExecuter& executer) {
  executer.doPostponedDataItemHeadUpload(m_uploadSlotID, m_expectedDataItemID, m_actualDataItemID,
                                         m_folderRevisionID, m_baseDataItemID, m_data.getData(),
                                         static_cast<int32_t>(m_data.getUsed()));
}

void CPostponedDataItemHeadUpload::storeData(basq::CDataOutStream& out) const {
  out.writeUInt8(1);
  out.writeInt64(m_uploadSlotID);
  out.writeString(m_expectedDataItemID);
  out.writeString(m_actualDataItemID);
  out.writeString(m_folderRevisionID);
  out.writeString(m_baseDataItemID);
  out.writeInt32(static_cast<int32_t>(m_data.getUsed()));
  out.write(m_data.getData(), static_cast<int64_t>(m_data.getUsed()));
}

CPostponedStorageOpManager::CPostponedStorageOpManager(const WPath& folder) : m_folder(folder) {
  basq::ensureFolderExists(m_folder, 511);
  loadExistingOps();
}

void CPostponedStorageOpManager::loadExistingOps() {
  std::vector<std::pair<int64_t, String>> found;
  basq::CFileSystemIterator it(m_folder);
  while (it.next()) {
    String name = it.getName();
    if (isStagedOpFile(name)) {
      // Left by a write that a crash cut short; it never held an operation.
      basq::deleteFile(it.getPath(), basq::kIgnoreNotFound, basq::kStateFileRetries, basq::kClearReadOnly);
      continue;
    }
    if (!name.startsWith(kFilePrefix)) continue;
    int64_t number;
    try {
      number = basq::parseInt64(name.substr(String(kFilePrefix).size()), false);
    } catch (const basq::CError&) {
      continue;
    }
    if (number >= 1) found.emplace_back(number, name);
  }
  std::sort(found.begin(), found.end());
  for (const auto& [number, name] : found) {
    if (number >= m_nextOpID) m_nextOpID = number + 1;
    P<CPostponedStorageOp> op = CPostponedStorageOp::load(m_folder << name);
    op->setInternalFilename(name);
    m_ops.add(op);
  }
}

void CPostponedStorageOpManager::add(CPostponedStorageOp* op) {
  String name = kFilePrefix + basq::toString(m_nextOpID);
  ++m_nextOpID;
  op->setInternalFilename(name);
  op->store(m_folder << name);
  m_ops.add(P<CPostponedStorageOp>(op));
}

void CPostponedStorageOpManager::execute(IPostponedStorageOpExecuter& executer) {
  while (!m_ops.isEmpty()) {
    P<CPostponedStorageOp> op = m_ops[0];
    op->execute(executer);
    // 20 further tries: a scanner or indexer may hold the file for a moment.
    basq::deleteFile(m_folder << op->getInternalFilename(), basq::kIgnoreNotFound, basq::kStateFileRetries,
                     basq::kClearReadOnly);
    m_ops.removeAt(0);
  }
}

}  // namespace strx
