#pragma once
// The messages of the backup service's control address, the answers its
// handlers give, the abort message of action threads and the exchange of
// the file-based authorization. Each body starts with its version byte
// (the start-backup request and the abort message have none); a reader
// refuses a version it does not know with CStreamFormatError.

#include "basq/Array.h"
#include "basq/IPC.h"
#include "basq/Props.h"
#include "basq/URI.h"
#include "strx/BackupItem.h"
#include "strx/BackupMessage.h"
#include "strx/RestoreMessages.h"
#include "strx/StorageSystemInfo.h"
#include "strx/StorageMessages.h"

namespace strx {

enum ServiceMessageType : int {
  msgReloadPlans = 1,
  msgRestore = 2,
  msgAbort = 3,
  msgStartBackup = 4,
  msgStartBackupResponse = 9,
  msgStopBackupIfNecessary = 18,
  msgQueryStorageSystemInfo = 19,
  msgQueryStorageSystemInfoResponse = 20,
  msgGetBackupPlanStatus = 21,
  msgGetBackupPlanStatusResponse = 22,
  msgAbortBackup = 29,
  msgRestoreResponse = 103,
  msgShouldStartBackup = 106,
  msgStartBatchModeBackups = 107,
  msgGetBatchModeStatus = 108,
  msgAuthorizationChallenge = 200,
  msgAuthorizationChallengeResponse = 201,
  msgAuthorizationResult = 202,
};

// The error answer (type 100) already carries the error's causes.
using CBackupMessage_CompleteErrorResponse = CBackupMessage_ErrorResponse;

// Null for a type outside the service protocol.
basq::P<CBackupMessage> createEmptyServiceMessage(int type);

// A message whose body is a version byte and nothing else.
template <int kType>
class TVersionOnlyMessage : public CBackupMessage {
 public:
  int getType() const override { return kType; }

 protected:
  void storeBody(basq::CDataOutStream& out) const override { out.writeUInt8(1); }
  void loadBody(basq::CDataInStream& in) override;
};

// Type 1. Version 0 carried the same fields.
class CReloadPlansMessage : public CBackupMessage {
 public:
  CReloadPlansMessage() = default;
  CReloadPlansMessage(const basq::String& planID, bool onlyUpdatePlan, bool shutdownAfterBackup)
      : m_planID(planID), m_onlyUpdatePlan(onlyUpdatePlan), m_shutdownAfterBackup(shutdownAfterBackup) {}
  // The two flags above, named at calls.
  static constexpr bool kOnlyUpdatePlan = true;
  static constexpr bool kFullReload = false;
  static constexpr bool kShutdownAfterBackup = true;
  static constexpr bool kNoShutdown = false;
  int getType() const override { return msgReloadPlans; }
  // Empty: all plans.
  const basq::String& getOnlyPlanID() const { return m_planID; }
  bool getOnlyUpdatePlan() const { return m_onlyUpdatePlan; }
  bool getShutdownAfterBackup() const { return m_shutdownAfterBackup; }

 protected:
  void storeBody(basq::CDataOutStream& out) const override;
  void loadBody(basq::CDataInStream& in) override;

 private:
  basq::String m_planID;
  bool m_onlyUpdatePlan = false, m_shutdownAfterBackup = false;
};

// Type 2. The backup location travels as the text of its XML document;
// the layer that knows plan documents turns it into a location.
class CBackupMessage_Restore : public CBackupMessage {
 public:
  int getType() const override { return msgRestore; }

  void setLocationXML(const basq::String& xml) { m_locationXML = xml; }
  const basq::String& getLocationXML() const { return m_locationXML; }
  void setControlFolder(const basq::String& folder) { m_controlFolder = folder; }
  const basq::String& getControlFolder() const { return m_controlFolder; }
  void setDestinationFolderURI(const basq::CURI& uri) { m_destination = uri; }
  const basq::CURI& getDestinationFolderURI() const { return m_destination; }
  void setDestinationLoginInfo(const basq::CProps& props) { m_loginInfo = props; }
  const basq::CProps& getDestinationLoginInfo() const { return m_loginInfo; }
  void setRestorePermissions(bool restore) { m_restorePermissions = restore; }
  bool getRestorePermissions() const { return m_restorePermissions; }
  void setIgnoreStartTime(basq::CTime time) { m_ignoreStartTime = time; }
  basq::CTime getIgnoreStartTime() const { return m_ignoreStartTime; }
  void setSelectionBaseItem(CBackupItem* item) { m_item = item; }
  // Null when the whole backup is restored.
  const basq::P<CBackupItem>& getSelectionBaseItem() const { return m_item; }

 protected:
  void storeBody(basq::CDataOutStream& out) const override;
  void loadBody(basq::CDataInStream& in) override;

 private:
  basq::String m_locationXML, m_controlFolder;
  basq::CURI m_destination;
  basq::CProps m_loginInfo;
  bool m_restorePermissions = false;
  basq::CTime m_ignoreStartTime;
  basq::P<CBackupItem> m_item;
};

// Type 3: empty body, no version byte.
class CAbortMessage : public CBackupMessage {
 public:
  int getType() const override { return msgAbort; }

 protected:
  void storeBody(basq::CDataOutStream&) const override {}
  void loadBody(basq::CDataInStream&) override {}
};

// Type 4: the plan ID alone, without a version byte.
class CStartBackupMessage : public CBackupMessage {
 public:
  CStartBackupMessage() = default;
  explicit CStartBackupMessage(const basq::String& planID) : m_planID(planID) {}
  int getType() const override { return msgStartBackup; }
  const basq::String& getBackupPlanID() const { return m_planID; }
  void setBackupPlanID(const basq::String& planID) { m_planID = planID; }

 protected:
  void storeBody(basq::CDataOutStream& out) const override { out.writeString(m_planID); }
  void loadBody(basq::CDataInStream& in) override { m_planID = in.readString(); }

 private:
  basq::String m_planID;
};

// Type 9: the activation result (a BackupActivateResult) and the error the
// activation handed back, with its causes.
class CStartBackupResponse : public CBackupMessage {
 public:
  CStartBackupResponse() = default;
  CStartBackupResponse(int32_t result, const basq::CError* error);
  int getType() const override { return msgStartBackupResponse; }
  int32_t getResult() const { return m_result; }
  // Null when the activation gave none.
  basq::P<basq::CError> getError() const { return m_error; }

 protected:
  void storeBody(basq::CDataOutStream& out) const override;
  void loadBody(basq::CDataInStream& in) override;

 private:
  int32_t m_result = 0;
  basq::P<basq::CError> m_error;
};

using CBackupMessage_StopBackupIfNecessary = TVersionOnlyMessage<msgStopBackupIfNecessary>;
using CBackupMessage_QueryStorageSystemInfo = TVersionOnlyMessage<msgQueryStorageSystemInfo>;
using CBackupMessage_GetBatchModeStatus = TVersionOnlyMessage<msgGetBatchModeStatus>;

// Type 20: the machine's disks and volumes as an XML document.
class CBackupMessage_QueryStorageSystemInfoResponse : public CBackupMessage {
 public:
  CBackupMessage_QueryStorageSystemInfoResponse() = default;
  explicit CBackupMessage_QueryStorageSystemInfoResponse(const CStorageSystemInfo* info) : m_info(info) {}
  int getType() const override { return msgQueryStorageSystemInfoResponse; }
  basq::PC<CStorageSystemInfo> getStorageSystemInfo() const { return m_info; }

 protected:
  void storeBody(basq::CDataOutStream& out) const override;
  void loadBody(basq::CDataInStream& in) override;

 private:
  basq::PC<CStorageSystemInfo> m_info;
};

// A version byte and one plan ID (types 21 and 29).
template <int kType>
class TPlanIDMessage : public CBackupMessage {
 public:
  TPlanIDMessage() = default;
  explicit TPlanIDMessage(const basq::String& planID) : m_planID(planID) {}
  int getType() const override { return kType; }
  const basq::String& getPlanID() const { return m_planID; }

 protected:
  void storeBody(basq::CDataOutStream& out) const override {
    out.writeUInt8(1);
    out.writeString(m_planID);
  }
  void loadBody(basq::CDataInStream& in) override;

 private:
  basq::String m_planID;
};

using CBackupMessage_GetBackupPlanStatus = TPlanIDMessage<msgGetBackupPlanStatus>;
using CBackupMessage_AbortBackup = TPlanIDMessage<msgAbortBackup>;

class CBackupMessage_GetBackupPlanStatusResponse : public CBackupMessage {
 public:
  CBackupMessage_GetBackupPlanStatusResponse() = default;
  explicit CBackupMessage_GetBackupPlanStatusResponse(bool found) : m_found(found) {}
  int getType() const override { return msgGetBackupPlanStatusResponse; }
  bool getPlanFound() const { return m_found; }

 protected:
  void storeBody(basq::CDataOutStream& out) const override;
  void loadBody(basq::CDataInStream& in) override;

 private:
  bool m_found = false;
};

// Type 103: where the restore thread serves its client (flag true).
class CBackupMessage_RestoreResponse : public CBackupMessage {
 public:
  CBackupMessage_RestoreResponse() = default;
  explicit CBackupMessage_RestoreResponse(const basq::CIPCAddress& address) : m_address(address) {}
  int getType() const override { return msgRestoreResponse; }
  const basq::CIPCAddress& getRestoreServerAddress() const { return m_address; }

 protected:
  void storeBody(basq::CDataOutStream& out) const override;
  void loadBody(basq::CDataInStream& in) override;

 private:
  basq::CIPCAddress m_address;
};

class CBackupMessage_ShouldStartBackup : public CBackupMessage {
 public:
  CBackupMessage_ShouldStartBackup() = default;
  CBackupMessage_ShouldStartBackup(const basq::String& planID, basq::CTime refTime)
      : m_planID(planID), m_refTime(refTime) {}
  int getType() const override { return msgShouldStartBackup; }
  const basq::String& getPlanID() const { return m_planID; }
  basq::CTime getRefTime() const { return m_refTime; }

 protected:
  void storeBody(basq::CDataOutStream& out) const override;
  void loadBody(basq::CDataInStream& in) override;

 private:
  basq::String m_planID;
  basq::CTime m_refTime;
};

// Type 107: a batch request, and the answer to a batch-status query.
class CBackupMessage_StartBatchModeBackups : public CBackupMessage {
 public:
  CBackupMessage_StartBatchModeBackups() = default;
  explicit CBackupMessage_StartBatchModeBackups(bool shutdownAfterAll) : m_shutdownAfterAll(shutdownAfterAll) {}
  CBackupMessage_StartBatchModeBackups(const basq::TArray<basq::String>& planIDs, bool shutdownAfterAll)
      : m_planIDs(planIDs), m_shutdownAfterAll(shutdownAfterAll) {}
  int getType() const override { return msgStartBatchModeBackups; }
  basq::TArray<basq::String>& getPlanIDs() { return m_planIDs; }
  const basq::TArray<basq::String>& getPlanIDs() const { return m_planIDs; }
  bool doShutdownAfterAll() const { return m_shutdownAfterAll; }
  void setShutdownAfterAll(bool shutdown) { m_shutdownAfterAll = shutdown; }

 protected:
  void storeBody(basq::CDataOutStream& out) const override;
  void loadBody(basq::CDataInStream& in) override;

 private:
  basq::TArray<basq::String> m_planIDs;
  bool m_shutdownAfterAll = false;
};

// Type 200: the service names a file the client is to create in the
// destination.
class CBackupMessage_AuthorizationChallenge : public CBackupMessage {
 public:
  CBackupMessage_AuthorizationChallenge() = default;
  explicit CBackupMessage_AuthorizationChallenge(const basq::CURI& file) : m_file(file) {}
  int getType() const override { return msgAuthorizationChallenge; }
  const basq::CURI& getFileURI() const { return m_file; }

 protected:
  void storeBody(basq::CDataOutStream& out) const override;
  void loadBody(basq::CDataInStream& in) override;

 private:
  basq::CURI m_file;
};

// Type 201: the client says it made the file.
using CBackupMessage_AuthorizationChallengeResponse = TVersionOnlyMessage<msgAuthorizationChallengeResponse>;

// Type 202: whether the service found the file.
class CBackupMessage_AuthorizationResult : public CBackupMessage {
 public:
  CBackupMessage_AuthorizationResult() = default;
  explicit CBackupMessage_AuthorizationResult(bool authorized) : m_authorized(authorized) {}
  int getType() const override { return msgAuthorizationResult; }
  bool getAuthorized() const { return m_authorized; }

 protected:
  void storeBody(basq::CDataOutStream& out) const override;
  void loadBody(basq::CDataInStream& in) override;

 private:
  bool m_authorized = false;
};

// Reads one framed message from a connection, waiting at most timeoutMillis
// for the whole of it: CTimeoutError (empty message) when it has not come
// by then, CIOError unexpectedEndOfData (empty message) when the stream ends.
basq::P<CBackupMessage> readMessageWithTimeoutStrict(basq::IInStream& stream, int64_t timeoutMillis,
                                                     int* unknownType = nullptr);

}  // namespace strx
