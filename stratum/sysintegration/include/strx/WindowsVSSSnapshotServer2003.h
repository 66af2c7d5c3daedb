#pragma once
// One set of Volume Shadow Copy snapshots, made as a backup requester of
// copy type and kept until the object goes (see win/Vss.h for what the
// machine's VSS does). A failed creation is retried up to four times; before
// each retry the machine's VSS set-up is repaired and the parameters change
// by the error (writers off, system provider forced, longer time-outs,
// optional volumes left out, non-persistent context). Used by one thread at
// a time: the one that made it, which also calls make.
//
// Settings: HKLM\Software\<vendorIDForPaths>\<idForPaths.windows>, values
// "vssUseWriters" (0: never with writers), "vssForceWindowsProvider"
// (non-zero: always the system provider), and the waits in milliseconds
// "vssRetryWaitMillis" (60000), "vssShortRetryWaitMillis" (10000),
// "vssPollMillis" (1000), "vssServiceWaitMillis" (30000) and
// "vssAsyncTimeoutMillis" (in place of 300000 and 600000 for every call).

#include <memory>

#include "basq/Map.h"
#include "basq/XMLElement.h"
#include "strx/EngineErrors.h"
#include "strx/VolumeInterfaces.h"
#include "strx/VSSServiceControl.h"

namespace win {
class IVssBackupComponents;
class IVssAsync;
}  // namespace win

namespace strx {

class CWindowsVSSSnapshotServer2003 : public basq::CBase, public virtual IVolumeSnapshot {
 public:
  struct InputVolume {
    basq::String volumeName;
    bool optional = false;
  };

  // Reads the settings; abortChecker is kept for the tear-down.
  CWindowsVSSSnapshotServer2003(IAbortChecker* abortChecker, bool persistent);
  ~CWindowsVSSSnapshotServer2003() override;

  bool addVolume(const basq::CVolumeID& volume, bool optional) override;
  bool addVolumeByRoot(const CWindowsPath& root, bool optional, basq::CVolumeID* outID) override;
  void make(IAbortChecker* abortChecker) override;
  basq::String getSetID() override;
  bool isPersistent() override { return m_persistentContextSet; }
  CWindowsPath getShadowRoot(const CWindowsPath& root) override;
  basq::String getShadowDevicePath(const basq::CVolumeID& volume) override;
  void simulateTearDownFailure() override { m_simulateTearDownFailure = true; }
  void simulateDoSnapshotSetTimeout() override { m_simulateDoSnapshotSetTimeout = true; }
  void simulateDoSnapshotSetFailures(int count) override { m_simulatedDoSnapshotSetFailures = count; }

  // The services the repairs look after; the machine's controller by default.
  void setServiceControl(IVSSServiceControl* control) { m_services = control; }

  // Raises a CVolumeSnapshotError for the HRESULT; errorCode -1 derives it.
  [[noreturn]] static void raiseVSSError(uint32_t hresult, const basq::String& function,
                                         const basq::CProps& props = basq::CProps(), int errorCode = -1);

 protected:
  // The repairs; each true when it changed something.
  bool fixServices(IAbortChecker* checker);
  bool reRegisterDLLs(uint32_t hresult);
  bool fixCatalogRegistrations(uint32_t hresult);
  bool fixSwprvRegistration(uint32_t hresult);

 private:
  void readSettings();
  void tryOnce(IAbortChecker* checker);
  bool isNonRetryError(const std::exception& e) const;
  bool prepareRetry(const std::exception& e, int tryNumber, IAbortChecker* checker);
  void waitForRetry(IAbortChecker* checker);
  void enumerateProviders();
  void createBackupComponents(std::shared_ptr<win::IVssBackupComponents>& target);
  void buildSnapshotSet(IAbortChecker* checker);
  void addVolumesToSnapshotSet(basq::CXMLElement& added, basq::CXMLElement& skipped);
  void deleteOldestShadowCopy(const basq::String& volumeName);
  void checkWriterStatus(IAbortChecker* checker, bool writerErrorsFatal);
  void enumerateWriterMetadata();
  void fillShadowVolumeMap();
  void waitForAsync(int32_t callResult, std::shared_ptr<win::IVssAsync> async, IAbortChecker* checker,
                    int timeoutMillis, const basq::String& function);
  int32_t waitAsyncWithAbort(win::IVssAsync* async, IAbortChecker* checker, const basq::String& function);
  void tearDown(IAbortChecker* checker);
  void logDiffAreas();
  int asyncTimeout(int baseMillis) const;

  basq::P<IAbortChecker> m_abortChecker;
  basq::P<IVSSServiceControl> m_services;
  basq::TMap<basq::String, InputVolume> m_inputVolumes;
  basq::TMap<basq::String, basq::String> m_shadowVolumes;  // without a trailing separator
  basq::TMap<basq::String, basq::String> m_snapshotIDs;    // GUID texts
  std::shared_ptr<win::IVssBackupComponents> m_backupComponents;
  bool m_writersEnabled = true, m_writersNextTry = true, m_persistent;
  bool m_useWritersSetting = true, m_forceWindowsProviderSetting = false, m_forceWindowsProvider = false;
  bool m_skipOptionalVolumes = false, m_snapshotSetStarted = false, m_snapshotSetCreated = false;
  bool m_persistentContextSet = false;
  // Doubled for the last of the five tries: a slow writer gets one long chance.
  int m_timeoutFactor = 1;
  basq::String m_systemProviderID;  // empty when none was found
  // The wait before the next try: 60 s, or 10 s when only the optional volumes are left out.
  int m_retryWaitMillis = 60000;
  basq::String m_setID;
  int m_simulatedDoSnapshotSetFailures = 0;
  bool m_simulateTearDownFailure = false, m_simulateDoSnapshotSetTimeout = false;
  bool m_dllsReRegistered = false, m_catalogsExamined = false, m_swprvExamined = false;

  // The VSS requester's fixed waits, each overridable in the machine's settings: 60 s or 10 s
  // before a retry, 1 s between polls, and a chosen 30 s for repaired services to come up.
  int m_longRetryWaitMillis = 60000, m_shortRetryWaitMillis = 10000, m_pollMillis = 1000;
  int m_serviceWaitMillis = 30000, m_asyncTimeoutMillis = -1;
};

basq::P<IVolumeSnapshot> newWindowsVSSSnapshotServer2003(IAbortChecker* abortChecker, bool persistent);

}  // namespace strx
