/*
 * Builds the request and answer messages of the storage exchange and gives the less regular ones
 * their byte form. A reader gets an empty object by type number from createEmptyStorageMessage and
 * lets loadBody fill it; a sender uses the constructors, which copy the caller's bytes so that the
 * message does not depend on that memory. A storeBody and its loadBody must handle the same fields
 * in the same order, since the order alone tells a reader which field comes next. Loaded lists and
 * errors replace the held ones only after they have been read whole.
 */
#include "strx/StorageMessages.h"

#include <cstring>
#include <functional>
#include <vector>

#include "strx/EngineErrors.h"
#include "strx/StreamCounts.h"

namespace strx {

using basq::CDataInStream;
using basq::CDataOutStream;
using basq::P;
using basq::String;

namespace {

// A null pointer or a length of zero or less gives an empty buffer. Without the length check, -1
// would become the largest size_t in the cast.
CByteBuffer copyBytes(const void* data, int64_t length) {
  if (!data || length <= 0) return CByteBuffer();
  return CByteBuffer(static_cast<const unsigned char*>(data), static_cast<size_t>(length));
}

// Keeps absent and empty apart: a null pointer gives null, while a non-null pointer with length 0
// gives a buffer of 0 bytes.
basq::PC<CByteBuffer> copyOptionalBytes(const void* data, int length) {
  if (!data) return nullptr;
  return new CByteBuffer(copyBytes(data, length));
}

// Causes deeper than this are cut when an error is written; no real chain
// is that long, and a stored one must not recurse without bound.
constexpr int kMaxCauseDepth = 16;

}  // namespace

// An unlisted number gives null rather than an exception, so the caller has to test the result
// before loading. A new message type needs its case here, or this function cannot make an object
// for it.
P<CBackupMessage> createEmptyStorageMessage(int type) {
  switch (type) {
    case msgErrorResponse: return new CBackupMessage_ErrorResponse();
    case msgOKResponse: return new CBackupMessage_OKResponse();
    case msgDownloadResponse: return new CBackupMessage_DownloadResponse();
    case msgBeginDataItemUpload: return new CBackupMessage_BeginDataItemUpload();
    case msgBeginDataItemUploadResponse: return new CBackupMessage_BeginDataItemUploadResponse();
    case msgUploadDataItemPart: return new CBackupMessage_UploadDataItemPart();
    case msgDownloadDataItemPart: return new CBackupMessage_DownloadDataItemPart();
    case msgUploadDataBatch: return new CBackupMessage_UploadDataBatch();
    case msgDownloadDataBatch: return new CBackupMessage_DownloadDataBatch();
    case msgUploadFolderIndexPart: return new CBackupMessage_UploadFolderIndexPart();
    case msgDownloadFolderIndexPart: return new CBackupMessage_DownloadFolderIndexPart();
    case msgUploadLink: return new CBackupMessage_UploadLink();
    case msgListFolderBasedFiles: return new CBackupMessage_ListFolderBasedFiles();
    case msgListFolderBasedFilesResponse: return new CBackupMessage_ListFolderBasedFilesResponse();
    case msgGetChestEncryptPassword: return new CBackupMessage_GetChestEncryptPassword();
    case msgGetChestEncryptPasswordResponse: return new CBackupMessage_GetChestEncryptPasswordResponse();
    case msgHasReasonableFreeSpace: return new CBackupMessage_HasReasonableFreeSpace();
    case msgHasReasonableFreeSpaceResponse: return new CBackupMessage_HasReasonableFreeSpaceResponse();
    case msgBeginRun: return new CBackupMessage_BeginRun();
    case msgBeginRunResponse: return new CBackupMessage_BeginRunResponse();
    case msgDownloadLegacyRunFile: return new CBackupMessage_DownloadLegacyRunFile();
    case msgUploadBackupPlanFile: return new CBackupMessage_UploadBackupPlanFile();
    case msgDownloadBackupPlanFile: return new CBackupMessage_DownloadBackupPlanFile();
    case msgLoadLatestRunID: return new CBackupMessage_LoadLatestRunID();
    case msgLoadLatestRunIDResponse: return new CBackupMessage_LoadLatestRunIDResponse();
    case msgFlushStagingCaches: return new CBackupMessage_FlushStagingCaches();
    case msgEndRun: return new CBackupMessage_EndRun();
    case msgPostFolderRevisionMaintenance: return new CBackupMessage_PostFolderRevisionMaintenance();
    case msgDownloadBeginRunFile: return new CBackupMessage_DownloadBeginRunFile();
    case msgDownloadEndRunFile: return new CBackupMessage_DownloadEndRunFile();
    case msgListLastRuns: return new CBackupMessage_ListLastRuns();
    case msgListRunsResponse: return new CBackupMessage_ListRunsResponse();
    case msgListRuns: return new CBackupMessage_ListRuns();
    case msgMakeChangesCrashSafe: return new CBackupMessage_MakeChangesCrashSafe();
    default: return nullptr;
  }
}

// The clone keeps the concrete class of an engine error, so throwError can still raise, say, a
// CStorageLostError in the same process. Another exception has just its what() text to give, which
// is read as UTF-8 and wrapped in a plain CError.
CBackupMessage_ErrorResponse::CBackupMessage_ErrorResponse(const std::exception& e) {
  if (auto* error = dynamic_cast<const basq::CError*>(&e))
    m_error = error->clone();
  else
    m_error = new basq::CError(String::fromUTF8(e.what()));
}

void CBackupMessage_ErrorResponse::throwError() const {
  m_error->throwClone();
  throw basq::CError(*m_error);  // not reached: every error class throws itself
}

// Raises the held error as a CServerError whatever class it had, so a handler can tell it from a
// local error by class and still read message, domain, code, properties and cause.
void CBackupMessage_ErrorResponse::throwErrorAsServerError() const {
  const basq::CError& e = *m_error;
  throw CServerError(e.getMessage(), e.getDomain(), e.getCode(), e.getProps(), e.getCause().get());
}

// Levels go out outermost first. They are gathered beforehand because the count precedes them; the
// pointers are borrowed from m_error, which holds the chain throughout.
void CBackupMessage_ErrorResponse::storeBody(CDataOutStream& out) const {
  std::vector<const basq::CError*> chain;
  // For a chain of 20 errors the loop stops at 16 entries: the 4 innermost causes are dropped, and
  // the count written is 16.
  for (const basq::CError* e = m_error.get(); e && static_cast<int>(chain.size()) < kMaxCauseDepth;
       e = e->getCause().get())
    chain.push_back(e);
  out.writeInt32(static_cast<int32_t>(chain.size()));
  for (const basq::CError* e : chain) writeErrorLevel(out, *e);
}

void CBackupMessage_ErrorResponse::loadBody(CDataInStream& in) {
  // A level takes at least 20 bytes: a 4-byte length each for message and domain, an 8-byte code
  // and a 4-byte property count. With that minimum, a count the body has no bytes for can be
  // refused before the loop.
  const int32_t count = readCheckedCount(in, 4 + 4 + 8 + 4, "error chain");
  // The throwing methods rely on m_error being set, so a chain needs at least one level. The upper
  // limit is the one storeBody keeps to: 16 loads, 17 is refused.
  if (count < 1 || count > kMaxCauseDepth)
    throw CStreamFormatError("Invalid message data: error chain of " + basq::toString(count) + ".",
                             CStreamFormatError::invalidContent);
  std::vector<CErrorLevel> levels;
  for (int32_t i = 0; i < count; ++i) levels.push_back(readErrorLevel(in));
  m_error = rebuildErrorChain(levels);
}

CBackupMessage_UploadDataItemPart::CBackupMessage_UploadDataItemPart(
    int64_t uploadSlotID, const String& expectedID, const String& actualID, const String& folderRevisionID,
    const String& baseID, int partNum, int64_t startOffset, const void* data, int64_t length)
    : m_uploadSlotID(uploadSlotID), m_expectedID(expectedID), m_actualID(actualID),
      m_folderRevisionID(folderRevisionID), m_baseID(baseID), m_partNum(partNum), m_startOffset(startOffset),
      m_data(copyBytes(data, length)) {}

CBackupMessage_UploadDataBatch::CBackupMessage_UploadDataBatch(const String& folderRevisionID, int num,
                                                               const void* data, int length)
    : m_folderRevisionID(folderRevisionID), m_num(num), m_data(copyBytes(data, length)) {}

CBackupMessage_UploadFolderIndexPart::CBackupMessage_UploadFolderIndexPart(const String& folderRevisionID, int num,
                                                                           const void* data, int length, bool last,
                                                                           int64_t lastPartTotalFolderDataSize,
                                                                           FolderIndexFileType type)
    : m_folderRevisionID(folderRevisionID),
      m_num(num),
      m_data(copyBytes(data, length)),
      m_last(last),
      m_lastPartTotalFolderDataSize(lastPartTotalFolderDataSize),
      m_type(type) {}

CBackupMessage_ListFolderBasedFiles::CBackupMessage_ListFolderBasedFiles(const String& encryptedFolderPath,
                                                                         const CByteBuffer* resumeData)
    : m_encryptedFolderPath(encryptedFolderPath) {
  if (resumeData) m_resumeData = *resumeData;
}

void CBackupMessage_ListFolderBasedFilesResponse::storeBody(CDataOutStream& out) const {
  out.writeInt32(static_cast<int32_t>(m_descs->size()));
  for (const auto& desc : *m_descs) desc->store(out);
  out.writeBool(m_hasMoreData);
  writeBytes(out, m_resumeData);
}
void CBackupMessage_ListFolderBasedFilesResponse::loadBody(CDataInStream& in) {
  // A stored descriptor holds at least its version, an ID count and a time.
  const int32_t count = readCheckedCount(in, 1 + 4 + 8, "folder-based file descriptors");
  // Copies of a message share their descriptor array, so filling the present one would change
  // those copies too, and a failed read would leave it half filled.
  P<DescArray> descs(new DescArray());
  for (int32_t i = 0; i < count; ++i) {
    P<CFolderBasedFileDesc> desc(new CFolderBasedFileDesc());
    desc->load(in);
    descs->add(desc);
  }
  m_descs = descs;
  m_hasMoreData = in.readBool();
  readBytes(in, m_resumeData);
}

// The password can be handed over as an object within the process, but an attempt to write it as
// bytes fails here before the stream is touched.
void CBackupMessage_GetChestEncryptPasswordResponse::storeBody(CDataOutStream&) const {
  throw basq::CError("The chest password is never written out.");
}
void CBackupMessage_GetChestEncryptPasswordResponse::loadBody(CDataInStream&) {
  throw CStreamFormatError("Invalid message data: a chest password never travels as bytes.",
                           CStreamFormatError::invalidContent);
}

// A null beginRunFileData stays null, so a reader can see that no file was given. A null
// legacyRunFileData becomes an empty buffer and cannot be told from one of length 0. EndRun treats
// its two files the same way.
CBackupMessage_BeginRun::CBackupMessage_BeginRun(RunType type, const void* beginRunFileData, int beginRunFileLength,
                                                 const void* legacyRunFileData, int legacyRunFileLength)
    : m_runType(type),
      m_beginRunFileData(copyOptionalBytes(beginRunFileData, beginRunFileLength)),
      m_legacyRunFileData(copyBytes(legacyRunFileData, legacyRunFileLength)) {}

CBackupMessage_EndRun::CBackupMessage_EndRun(int64_t runID, const void* endRunFileData, int endRunFileLength,
                                             const void* legacyRunFileData, int legacyRunFileLength)
    : m_runID(runID),
      m_legacyRunFileData(copyBytes(legacyRunFileData, legacyRunFileLength)),
      m_endRunFileData(copyOptionalBytes(endRunFileData, endRunFileLength)) {}

CBackupMessage_UploadBackupPlanFile::CBackupMessage_UploadBackupPlanFile(const void* data, int length)
    : m_data(copyBytes(data, length)) {}

void CBackupMessage_ListRunsResponse::storeBody(CDataOutStream& out) const { m_list->store(out); }
// Loading into a new list leaves m_list unchanged if the load throws.
void CBackupMessage_ListRunsResponse::loadBody(CDataInStream& in) {
  P<CRunList> list(new CRunList());
  list->load(in);
  m_list = list;
}

}  // namespace strx
