#pragma once
// The storage protocol: requests a storage proxy client sends and the
// answers its server gives (types 100 to 150). Every request constructor
// copies the data it is given, so a request may outlive the caller's buffer.
// Bodies come from each message's field table (TTabledMessage); only the
// error chain and the answers that carry records of their own (file
// descriptors, run lists) write theirs by hand.

#include <cstdint>

#include "basq/Array.h"
#include "basq/Buffer.h"
#include "basq/Error.h"
#include "basq/String.h"
#include "basq/Time.h"
#include "strx/BackupMessage.h"
#include "strx/EngineEnums.h"
#include "strx/FolderBasedFileDesc.h"
#include "strx/RunList.h"

namespace strx {

using CByteBuffer = basq::TBuffer<unsigned char>;

enum StorageMessageType : int {
  msgErrorResponse = 100,
  msgOKResponse = 101,
  msgDownloadResponse = 102,
  msgBeginDataItemUpload = 120,
  msgBeginDataItemUploadResponse = 121,
  msgUploadDataItemPart = 122,
  msgDownloadDataItemPart = 123,
  msgUploadDataBatch = 124,
  msgDownloadDataBatch = 125,
  msgUploadFolderIndexPart = 126,
  msgDownloadFolderIndexPart = 127,
  msgUploadLink = 128,
  msgListFolderBasedFiles = 129,
  msgListFolderBasedFilesResponse = 130,
  msgGetChestEncryptPassword = 131,
  msgGetChestEncryptPasswordResponse = 132,
  msgHasReasonableFreeSpace = 133,
  msgHasReasonableFreeSpaceResponse = 134,
  msgBeginRun = 135,
  msgBeginRunResponse = 136,
  msgDownloadLegacyRunFile = 137,
  msgUploadBackupPlanFile = 138,
  msgDownloadBackupPlanFile = 139,
  msgLoadLatestRunID = 140,
  msgLoadLatestRunIDResponse = 141,
  msgFlushStagingCaches = 142,
  msgEndRun = 143,
  msgPostFolderRevisionMaintenance = 144,
  msgDownloadBeginRunFile = 145,
  msgDownloadEndRunFile = 146,
  msgListLastRuns = 147,
  msgListRunsResponse = 148,
  msgListRuns = 149,
  msgMakeChangesCrashSafe = 150,
};

// Creates the empty message of a storage-protocol type for readMessage;
// null for any other type.
basq::P<CBackupMessage> createEmptyStorageMessage(int type);

// A message without fields.
template <int kType>
class TFieldlessMessage : public CBackupMessage {
 public:
  int getType() const override { return kType; }

 protected:
  void storeBody(basq::CDataOutStream&) const override {}
  void loadBody(basq::CDataInStream&) override {}
};

using CBackupMessage_OKResponse = TFieldlessMessage<msgOKResponse>;
using CBackupMessage_DownloadBackupPlanFile = TFieldlessMessage<msgDownloadBackupPlanFile>;
using CBackupMessage_FlushStagingCaches = TFieldlessMessage<msgFlushStagingCaches>;
using CBackupMessage_GetChestEncryptPassword = TFieldlessMessage<msgGetChestEncryptPassword>;
using CBackupMessage_HasReasonableFreeSpace = TFieldlessMessage<msgHasReasonableFreeSpace>;
using CBackupMessage_LoadLatestRunID = TFieldlessMessage<msgLoadLatestRunID>;
using CBackupMessage_MakeChangesCrashSafe = TFieldlessMessage<msgMakeChangesCrashSafe>;

// A message with one signed 64-bit field (run IDs, upload slot IDs).
template <int kType>
class TInt64Message : public TTabledMessage<kType, TInt64Message<kType>> {
 public:
  TInt64Message() = default;
  explicit TInt64Message(int64_t value) : m_value(value) {}

  template <class M, class F>
  static void fields(M& m, F& f) {
    f(m.m_value);
  }

 protected:
  int64_t m_value = -1;
};

class CBackupMessage_BeginDataItemUploadResponse : public TInt64Message<msgBeginDataItemUploadResponse> {
 public:
  using TInt64Message::TInt64Message;
  int64_t getUploadSlotID() const { return m_value; }
};
class CBackupMessage_BeginRunResponse : public TInt64Message<msgBeginRunResponse> {
 public:
  using TInt64Message::TInt64Message;
  int64_t getRunID() const { return m_value; }
};
class CBackupMessage_LoadLatestRunIDResponse : public TInt64Message<msgLoadLatestRunIDResponse> {
 public:
  using TInt64Message::TInt64Message;
  int64_t getRunID() const { return m_value; }
};
class CBackupMessage_DownloadEndRunFile : public TInt64Message<msgDownloadEndRunFile> {
 public:
  using TInt64Message::TInt64Message;
  int64_t getRunID() const { return m_value; }
};
class CBackupMessage_DownloadLegacyRunFile : public TInt64Message<msgDownloadLegacyRunFile> {
 public:
  using TInt64Message::TInt64Message;
  int64_t getRunID() const { return m_value; }
};

// A message with one string field (IDs).
template <int kType>
class TStringMessage : public TTabledMessage<kType, TStringMessage<kType>> {
 public:
  TStringMessage() = default;
  explicit TStringMessage(const basq::String& value) : m_value(value) {}

  template <class M, class F>
  static void fields(M& m, F& f) {
    f(m.m_value);
  }

 protected:
  basq::String m_value;
};

class CBackupMessage_DownloadDataBatch : public TStringMessage<msgDownloadDataBatch> {
 public:
  using TStringMessage::TStringMessage;
  const basq::String& getBatchID() const { return m_value; }
};
class CBackupMessage_DownloadFolderIndexPart : public TStringMessage<msgDownloadFolderIndexPart> {
 public:
  using TStringMessage::TStringMessage;
  const basq::String& getID() const { return m_value; }
};

// Carries an error across the channel. In the process that caught it the
// error keeps its class; read from bytes it is rebuilt by its domain and
// code (createErrorWithBestType).
class CBackupMessage_ErrorResponse : public CBackupMessage {
 public:
  CBackupMessage_ErrorResponse() = default;
  explicit CBackupMessage_ErrorResponse(const std::exception& e);
  int getType() const override { return msgErrorResponse; }

  int64_t getErrorCode() const { return m_error->getCode(); }
  const basq::String& getErrorCodeDomain() const { return m_error->getDomain(); }
  const basq::String& getMessage() const { return m_error->getMessage(); }
  const basq::CError& getError() const { return *m_error; }
  // Throws the carried error again, in its class.
  [[noreturn]] void throwError() const;
  // Throws it as CServerError with the same message, domain, code,
  // properties and causes.
  [[noreturn]] void throwErrorAsServerError() const;

 protected:
  void storeBody(basq::CDataOutStream& out) const override;
  void loadBody(basq::CDataInStream& in) override;

 private:
  basq::PC<basq::CError> m_error = new basq::CError();
};

class CBackupMessage_DownloadResponse : public TTabledMessage<msgDownloadResponse, CBackupMessage_DownloadResponse> {
 public:
  CBackupMessage_DownloadResponse() = default;
  explicit CBackupMessage_DownloadResponse(basq::PC<CByteBuffer> data) : m_data(std::move(data)) {}
  // Shared with the answer; null when the download gave nothing.
  basq::PC<CByteBuffer> getData() const { return m_data; }

  template <class M, class F>
  static void fields(M& m, F& f) {
    f(m.m_data);
  }

 private:
  basq::PC<CByteBuffer> m_data;
};

class CBackupMessage_BeginDataItemUpload
    : public TTabledMessage<msgBeginDataItemUpload, CBackupMessage_BeginDataItemUpload> {
 public:
  CBackupMessage_BeginDataItemUpload() = default;
  CBackupMessage_BeginDataItemUpload(const basq::String& expectedID, const basq::String& baseID,
                                     const basq::String& folderRevisionID)
      : m_expectedID(expectedID), m_baseID(baseID), m_folderRevisionID(folderRevisionID) {}
  const basq::String& getExpectedID() const { return m_expectedID; }
  const basq::String& getBaseID() const { return m_baseID; }
  const basq::String& getFolderRevisionID() const { return m_folderRevisionID; }

  template <class M, class F>
  static void fields(M& m, F& f) {
    f(m.m_expectedID);
    f(m.m_baseID);
    f(m.m_folderRevisionID);
  }

 private:
  basq::String m_expectedID, m_baseID, m_folderRevisionID;
};

class CBackupMessage_UploadDataItemPart
    : public TTabledMessage<msgUploadDataItemPart, CBackupMessage_UploadDataItemPart> {
 public:
  CBackupMessage_UploadDataItemPart() = default;
  CBackupMessage_UploadDataItemPart(int64_t uploadSlotID, const basq::String& expectedID, const basq::String& actualID,
                                    const basq::String& folderRevisionID, const basq::String& baseID, int partNum,
                                    int64_t startOffset, const void* data, int64_t length);
  int64_t getUploadSlotID() const { return m_uploadSlotID; }
  const basq::String& getExpectedDataItemID() const { return m_expectedID; }
  const basq::String& getActualDataItemID() const { return m_actualID; }
  const basq::String& getFolderRevisionID() const { return m_folderRevisionID; }
  const basq::String& getBaseDataItemID() const { return m_baseID; }
  int getPartNum() const { return m_partNum; }
  int64_t getStartOffset() const { return m_startOffset; }
  const CByteBuffer& getData() const { return m_data; }
  int64_t getCarriedBytes() const override { return static_cast<int64_t>(m_data.getUsed()); }

  template <class M, class F>
  static void fields(M& m, F& f) {
    f(m.m_uploadSlotID);
    f(m.m_expectedID);
    f(m.m_actualID);
    f(m.m_folderRevisionID);
    f(m.m_baseID);
    f(m.m_partNum);
    f(m.m_startOffset);
    f(m.m_data);
  }

 private:
  int64_t m_uploadSlotID = -1;
  basq::String m_expectedID, m_actualID, m_folderRevisionID, m_baseID;
  int32_t m_partNum = 0;
  int64_t m_startOffset = 0;
  CByteBuffer m_data;
};

class CBackupMessage_DownloadDataItemPart
    : public TTabledMessage<msgDownloadDataItemPart, CBackupMessage_DownloadDataItemPart> {
 public:
  CBackupMessage_DownloadDataItemPart() = default;
  CBackupMessage_DownloadDataItemPart(const basq::String& dataItemID, int64_t uniqueNum, int partNum,
                                      int64_t startOffset, int64_t length)
      : m_dataItemID(dataItemID),
        m_uniqueNum(uniqueNum),
        m_partNum(partNum),
        m_startOffset(startOffset),
        m_length(length) {}
  const basq::String& getDataItemID() const { return m_dataItemID; }
  int64_t getUniqueNum() const { return m_uniqueNum; }
  int getPartNum() const { return m_partNum; }
  int64_t getStartOffset() const { return m_startOffset; }
  int64_t getLength() const { return m_length; }

  template <class M, class F>
  static void fields(M& m, F& f) {
    f(m.m_dataItemID);
    f(m.m_uniqueNum);
    f(m.m_partNum);
    f(m.m_startOffset);
    f(m.m_length);
  }

 private:
  basq::String m_dataItemID;
  int64_t m_uniqueNum = 0;
  int32_t m_partNum = 0;
  int64_t m_startOffset = 0, m_length = -1;
};

class CBackupMessage_UploadDataBatch : public TTabledMessage<msgUploadDataBatch, CBackupMessage_UploadDataBatch> {
 public:
  CBackupMessage_UploadDataBatch() = default;
  CBackupMessage_UploadDataBatch(const basq::String& folderRevisionID, int num, const void* data, int length);
  const basq::String& getFolderRevisionID() const { return m_folderRevisionID; }
  int getNum() const { return m_num; }
  const CByteBuffer& getData() const { return m_data; }
  int64_t getCarriedBytes() const override { return static_cast<int64_t>(m_data.getUsed()); }

  template <class M, class F>
  static void fields(M& m, F& f) {
    f(m.m_folderRevisionID);
    f(m.m_num);
    f(m.m_data);
  }

 private:
  basq::String m_folderRevisionID;
  int32_t m_num = 0;
  CByteBuffer m_data;
};

class CBackupMessage_UploadFolderIndexPart
    : public TTabledMessage<msgUploadFolderIndexPart, CBackupMessage_UploadFolderIndexPart> {
 public:
  CBackupMessage_UploadFolderIndexPart() = default;
  CBackupMessage_UploadFolderIndexPart(const basq::String& folderRevisionID, int num, const void* data, int length,
                                       bool last, int64_t lastPartTotalFolderDataSize, FolderIndexFileType type);
  const basq::String& getFolderRevisionID() const { return m_folderRevisionID; }
  int getNum() const { return m_num; }
  const CByteBuffer& getData() const { return m_data; }
  int64_t getCarriedBytes() const override { return static_cast<int64_t>(m_data.getUsed()); }
  bool getLast() const { return m_last; }
  int64_t getLastPartTotalFolderDataSize() const { return m_lastPartTotalFolderDataSize; }
  FolderIndexFileType getFolderIndexType() const { return m_type; }

  template <class M, class F>
  static void fields(M& m, F& f) {
    f(m.m_folderRevisionID);
    f(m.m_num);
    f(m.m_data);
    f(m.m_last);
    f(m.m_lastPartTotalFolderDataSize);
    f(m.m_type);
  }

 private:
  basq::String m_folderRevisionID;
  int32_t m_num = 0;
  CByteBuffer m_data;
  bool m_last = false;
  int64_t m_lastPartTotalFolderDataSize = -1;
  FolderIndexFileType m_type = static_cast<FolderIndexFileType>(0);
};

class CBackupMessage_UploadLink : public TTabledMessage<msgUploadLink, CBackupMessage_UploadLink> {
 public:
  enum LinkType : int { dataItemToDataItem = 1, folderRevisionToDataItem = 2, folderRevisionToDataBatch = 3 };
  CBackupMessage_UploadLink() = default;
  CBackupMessage_UploadLink(LinkType type, const basq::String& sourceID, const basq::String& targetID)
      : m_linkType(type), m_sourceID(sourceID), m_targetID(targetID) {}
  LinkType getLinkType() const { return m_linkType; }
  const basq::String& getSourceID() const { return m_sourceID; }
  const basq::String& getTargetID() const { return m_targetID; }

  template <class M, class F>
  static void fields(M& m, F& f) {
    f(m.m_linkType);
    f(m.m_sourceID);
    f(m.m_targetID);
  }

 private:
  LinkType m_linkType = dataItemToDataItem;
  basq::String m_sourceID, m_targetID;
};

class CBackupMessage_ListFolderBasedFiles
    : public TTabledMessage<msgListFolderBasedFiles, CBackupMessage_ListFolderBasedFiles> {
 public:
  CBackupMessage_ListFolderBasedFiles() = default;
  CBackupMessage_ListFolderBasedFiles(const basq::String& encryptedFolderPath, const CByteBuffer* resumeData);
  const basq::String& getEncryptedFolderPath() const { return m_encryptedFolderPath; }
  const CByteBuffer& getResumeData() const { return m_resumeData; }

  template <class M, class F>
  static void fields(M& m, F& f) {
    f(m.m_encryptedFolderPath);
    f(m.m_resumeData);
  }

 private:
  basq::String m_encryptedFolderPath;
  CByteBuffer m_resumeData;
};

class CBackupMessage_ListFolderBasedFilesResponse : public CBackupMessage {
 public:
  using DescArray = basq::TArray<basq::P<CFolderBasedFileDesc>>;
  CBackupMessage_ListFolderBasedFilesResponse() : m_descs(new DescArray()) {}
  // A copy shares the descriptor array and copies the rest.
  CBackupMessage_ListFolderBasedFilesResponse(const CBackupMessage_ListFolderBasedFilesResponse& o)
      : CBackupMessage(), m_descs(o.m_descs), m_hasMoreData(o.m_hasMoreData), m_resumeData(o.m_resumeData) {}
  int getType() const override { return msgListFolderBasedFilesResponse; }
  // The array itself, not a copy.
  basq::P<DescArray> getDescs() const { return m_descs; }
  bool getHasMoreData() const { return m_hasMoreData; }
  void setHasMoreData(bool value) { m_hasMoreData = value; }
  CByteBuffer& getResumeData() { return m_resumeData; }
  const CByteBuffer& getResumeData() const { return m_resumeData; }

 protected:
  void storeBody(basq::CDataOutStream& out) const override;
  void loadBody(basq::CDataInStream& in) override;

 private:
  basq::P<DescArray> m_descs;
  bool m_hasMoreData = false;
  CByteBuffer m_resumeData;
};

// The chest password travels only as a synchronous answer inside one
// process: it has no byte form, so it can never reach a stored queue.
class CBackupMessage_GetChestEncryptPasswordResponse : public CBackupMessage {
 public:
  CBackupMessage_GetChestEncryptPasswordResponse() = default;
  explicit CBackupMessage_GetChestEncryptPasswordResponse(const basq::TCryptBuffer<char>& password)
      : m_password(password) {}
  int getType() const override { return msgGetChestEncryptPasswordResponse; }
  const basq::TCryptBuffer<char>& getPassword() const { return m_password; }

 protected:
  void storeBody(basq::CDataOutStream& out) const override;
  void loadBody(basq::CDataInStream& in) override;

 private:
  basq::TCryptBuffer<char> m_password;
};

class CBackupMessage_HasReasonableFreeSpaceResponse
    : public TTabledMessage<msgHasReasonableFreeSpaceResponse, CBackupMessage_HasReasonableFreeSpaceResponse> {
 public:
  CBackupMessage_HasReasonableFreeSpaceResponse() = default;
  explicit CBackupMessage_HasReasonableFreeSpaceResponse(bool hasSpace) : m_hasSpace(hasSpace) {}
  bool getHasSpace() const { return m_hasSpace; }

  template <class M, class F>
  static void fields(M& m, F& f) {
    f(m.m_hasSpace);
  }

 private:
  bool m_hasSpace = false;
};

// BeginRun and EndRun carry a run file that may be absent and a legacy run
// file that is always there (possibly empty).
class CBackupMessage_BeginRun : public TTabledMessage<msgBeginRun, CBackupMessage_BeginRun> {
 public:
  CBackupMessage_BeginRun() = default;
  CBackupMessage_BeginRun(RunType type, const void* beginRunFileData, int beginRunFileLength,
                          const void* legacyRunFileData, int legacyRunFileLength);
  RunType getRunType() const { return m_runType; }
  // Null when the request carries none.
  basq::PC<CByteBuffer> getBeginRunFileData() const { return m_beginRunFileData; }
  const CByteBuffer& getLegacyRunFileData() const { return m_legacyRunFileData; }

  template <class M, class F>
  static void fields(M& m, F& f) {
    f(m.m_runType);
    f(m.m_beginRunFileData);
    f(m.m_legacyRunFileData);
  }

 private:
  RunType m_runType = runTypeFull;
  basq::PC<CByteBuffer> m_beginRunFileData;
  CByteBuffer m_legacyRunFileData;
};

class CBackupMessage_EndRun : public TTabledMessage<msgEndRun, CBackupMessage_EndRun> {
 public:
  CBackupMessage_EndRun() = default;
  CBackupMessage_EndRun(int64_t runID, const void* endRunFileData, int endRunFileLength, const void* legacyRunFileData,
                        int legacyRunFileLength);
  int64_t getRunID() const { return m_runID; }
  const CByteBuffer& getLegacyRunFileData() const { return m_legacyRunFileData; }
  // Null when the request carries none.
  basq::PC<CByteBuffer> getEndRunFileData() const { return m_endRunFileData; }

  template <class M, class F>
  static void fields(M& m, F& f) {
    f(m.m_runID);
    f(m.m_legacyRunFileData);
    f(m.m_endRunFileData);
  }

 private:
  int64_t m_runID = -1;
  CByteBuffer m_legacyRunFileData;
  basq::PC<CByteBuffer> m_endRunFileData;
};

class CBackupMessage_DownloadBeginRunFile
    : public TTabledMessage<msgDownloadBeginRunFile, CBackupMessage_DownloadBeginRunFile> {
 public:
  CBackupMessage_DownloadBeginRunFile() = default;
  CBackupMessage_DownloadBeginRunFile(int64_t runID, RunType type) : m_runID(runID), m_runType(type) {}
  int64_t getRunID() const { return m_runID; }
  RunType getRunType() const { return m_runType; }

  template <class M, class F>
  static void fields(M& m, F& f) {
    f(m.m_runID);
    f(m.m_runType);
  }

 private:
  int64_t m_runID = -1;
  RunType m_runType = runTypeFull;
};

class CBackupMessage_PostFolderRevisionMaintenance
    : public TTabledMessage<msgPostFolderRevisionMaintenance, CBackupMessage_PostFolderRevisionMaintenance> {
 public:
  CBackupMessage_PostFolderRevisionMaintenance() = default;
  CBackupMessage_PostFolderRevisionMaintenance(basq::CTimeSpan dataRetentionPeriod,
                                               const basq::String& folderRevisionID, FolderIndexFileType type)
      : m_dataRetentionPeriod(dataRetentionPeriod), m_folderRevisionID(folderRevisionID), m_type(type) {}
  basq::CTimeSpan getDataRetentionPeriod() const { return m_dataRetentionPeriod; }
  const basq::String& getFolderRevisionID() const { return m_folderRevisionID; }
  FolderIndexFileType getFolderRevisionType() const { return m_type; }

  template <class M, class F>
  static void fields(M& m, F& f) {
    f(m.m_dataRetentionPeriod);
    f(m.m_folderRevisionID);
    f(m.m_type);
  }

 private:
  basq::CTimeSpan m_dataRetentionPeriod;
  basq::String m_folderRevisionID;
  FolderIndexFileType m_type = static_cast<FolderIndexFileType>(0);
};

class CBackupMessage_UploadBackupPlanFile
    : public TTabledMessage<msgUploadBackupPlanFile, CBackupMessage_UploadBackupPlanFile> {
 public:
  CBackupMessage_UploadBackupPlanFile() = default;
  CBackupMessage_UploadBackupPlanFile(const void* data, int length);
  const CByteBuffer& getData() const { return m_data; }
  int64_t getCarriedBytes() const override { return static_cast<int64_t>(m_data.getUsed()); }

  template <class M, class F>
  static void fields(M& m, F& f) {
    f(m.m_data);
  }

 private:
  CByteBuffer m_data;
};

class CBackupMessage_ListLastRuns : public TTabledMessage<msgListLastRuns, CBackupMessage_ListLastRuns> {
 public:
  CBackupMessage_ListLastRuns() = default;
  CBackupMessage_ListLastRuns(int maxEntryCount, bool alwaysIncludeLastFullFinished, const basq::CTime& ignoreStartTime)
      : m_maxEntryCount(maxEntryCount),
        m_alwaysIncludeLastFullFinished(alwaysIncludeLastFullFinished),
        m_ignoreStartTime(ignoreStartTime) {}
  int getMaxEntryCount() const { return m_maxEntryCount; }
  bool getAlwaysIncludeLastFullFinished() const { return m_alwaysIncludeLastFullFinished; }
  basq::CTime getIgnoreStartTime() const { return m_ignoreStartTime; }

  template <class M, class F>
  static void fields(M& m, F& f) {
    f(m.m_maxEntryCount);
    f(m.m_alwaysIncludeLastFullFinished);
    f(m.m_ignoreStartTime);
  }

 private:
  int32_t m_maxEntryCount = 0;
  bool m_alwaysIncludeLastFullFinished = false;
  basq::CTime m_ignoreStartTime;
};

class CBackupMessage_ListRuns : public TTabledMessage<msgListRuns, CBackupMessage_ListRuns> {
 public:
  CBackupMessage_ListRuns() = default;
  CBackupMessage_ListRuns(int64_t minRunID, int64_t maxRunID) : m_minRunID(minRunID), m_maxRunID(maxRunID) {}
  int64_t getMinRunID() const { return m_minRunID; }
  int64_t getMaxRunID() const { return m_maxRunID; }

  template <class M, class F>
  static void fields(M& m, F& f) {
    f(m.m_minRunID);
    f(m.m_maxRunID);
  }

 private:
  int64_t m_minRunID = -1, m_maxRunID = -1;
};

class CBackupMessage_ListRunsResponse : public CBackupMessage {
 public:
  CBackupMessage_ListRunsResponse() : m_list(new CRunList()) {}
  explicit CBackupMessage_ListRunsResponse(CRunList* list) : m_list(list ? list : new CRunList()) {}
  int getType() const override { return msgListRunsResponse; }
  basq::P<CRunList> getList() const { return m_list; }

 protected:
  void storeBody(basq::CDataOutStream& out) const override;
  void loadBody(basq::CDataInStream& in) override;

 private:
  basq::P<CRunList> m_list;
};

}  // namespace strx
