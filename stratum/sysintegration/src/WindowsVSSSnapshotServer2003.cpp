#include "strx/WindowsVSSSnapshotServer2003.h"

#include "basq/DeviceManager.h"
#include "basq/Error.h"
#include "basq/Files.h"
#include "basq/Log.h"
#include "basq/Process.h"
#include "basq/Registry.h"
#include "basq/SystemInfo.h"
#include "basq/SystemPaths.h"
#include "basq/Thread.h"
#include "basq/UniqueID.h"
#include "basq/Volume.h"
#include "strx/AbortCheckers.h"
#include "strx/AppConfig.h"
#include "strx/VolumeShadowCopyEnumerator.h"
#include "strx/WindowsVSSWriterInfo.h"
#include "win/Vss.h"

namespace strx {

using basq::CProps;
using basq::CXMLElement;
using basq::P;
using basq::String;

namespace {

constexpr uint32_t kMaxSnapshotsReached = 0x80042317, kSnapshotSetInProgress = 0x80042316,
                   kInsufficientStorage = 0x8004231F, kVolumeNotSupported = 0x8004230C, kEFail = 0x80004005,
                   kNoHRESULT = 0xFFFFFFFF;

String hex(uint32_t v) { return u"0x" + basq::toHexString(v); }
String boolText(bool b) { return b ? u"true" : u"false"; }
String guidText(const win::GUID& g) { return String(win::guidToString(g)); }
win::GUID toGuid(const String& text) {
  win::GUID g;
  win::parseGuid(text.toUTF8(), g);
  return g;
}

String xmlText(const CXMLElement& e) {
  String out = u"<" + e.getName();
  for (const auto& [k, v] : e.getAttributes()) out += u" " + k + u"=\"" + v + u"\"";
  if (e.getChildren().empty()) return out + u"/>";
  out += u">";
  for (const auto& c : e.getChildren()) out += xmlText(*c);
  return out + u"</" + e.getName() + u">";
}

void logElement(const CXMLElement& e) { basq::logInfo(u"VSS: " + xmlText(e)); }

bool isRepairHRESULT(uint32_t hr) {
  return hr == 0x80042306 || hr == 0x8004230C || hr == 0x8004230F || hr == 0x80042318 || hr == 0x8000FFFF;
}

String settingsKeyPath() {
  const P<CAppConfig>& config = CAppConfig::get();
  return u"Software\\" + config->getVendorIDForPaths() + u"\\" + config->getIDForPaths();
}

}  // namespace

P<IVolumeSnapshot> newWindowsVSSSnapshotServer2003(IAbortChecker* abortChecker, bool persistent) {
  return P<IVolumeSnapshot>(new CWindowsVSSSnapshotServer2003(abortChecker, persistent));
}

CWindowsVSSSnapshotServer2003::CWindowsVSSSnapshotServer2003(IAbortChecker* abortChecker, bool persistent)
    : m_abortChecker(abortChecker), m_services(newMachineVSSServiceControl()), m_persistent(persistent) {
  readSettings();
  m_retryWaitMillis = m_longRetryWaitMillis;
}

void CWindowsVSSSnapshotServer2003::readSettings() {
  try {
    basq::CRegistryKey key(basq::CRegistryKey::hiveLocalMachine, settingsKeyPath(), basq::CRegistryKey::kRead);
    if (key.hasValue(u"vssUseWriters") && key.getDWORDValue(u"vssUseWriters") == 0) {
      basq::logInfo(u"VSS: writer participation is disabled by global setting.");
      m_useWritersSetting = false;
    }
    if (key.hasValue(u"vssForceWindowsProvider") && key.getDWORDValue(u"vssForceWindowsProvider") != 0) {
      basq::logInfo(u"VSS: always forcing windows provider (global setting).");
      m_forceWindowsProviderSetting = true;
    }
    auto millis = [&key](const char16_t* name, int& target) {
      if (key.hasValue(name)) target = static_cast<int>(key.getDWORDValue(name));
    };
    millis(u"vssRetryWaitMillis", m_longRetryWaitMillis);
    millis(u"vssShortRetryWaitMillis", m_shortRetryWaitMillis);
    millis(u"vssPollMillis", m_pollMillis);
    millis(u"vssServiceWaitMillis", m_serviceWaitMillis);
    millis(u"vssAsyncTimeoutMillis", m_asyncTimeoutMillis);
  } catch (const basq::CError& e) {
    basq::logError(e, u"Error loading VSS settings from registry. Ignoring.");
  }
}

CWindowsVSSSnapshotServer2003::~CWindowsVSSSnapshotServer2003() {
  try {
    if (m_abortChecker) m_abortChecker->updateStartTime();
    tearDown(m_abortChecker);
  } catch (const basq::CError& e) {
    basq::logError(e, u"VSS: Ignoring cleanup error in CWindowsVSSSnapshotServer2003 destructor", u"destructor");
  } catch (const std::exception& e) {
    (void)e;
    basq::onExceptionInDestructorIgnored("strx::CWindowsVSSSnapshotServer2003");
  }
}

int CWindowsVSSSnapshotServer2003::asyncTimeout(int baseMillis) const {
  return m_timeoutFactor * (m_asyncTimeoutMillis >= 0 ? m_asyncTimeoutMillis : baseMillis);
}

bool CWindowsVSSSnapshotServer2003::addVolume(const basq::CVolumeID& volume, bool optional) {
  const String name = volume.getWindowsVolumeName();
  m_inputVolumes.set(name, InputVolume{name, optional});
  return true;
}

bool CWindowsVSSSnapshotServer2003::addVolumeByRoot(const CWindowsPath& root, bool optional, basq::CVolumeID* outID) {
  if (outID) *outID = basq::CVolumeID();
  String name;
  try {
    name = basq::COnDemandVolumeInfo::fromRoot(root)->getID().getWindowsVolumeName();
  } catch (const basq::CError& e) {
    if (e.getDomain() == basq::sysErrorDomain() && (e.getCode() == 1 || e.getCode() == 87)) return false;
    throw;
  }
  basq::CVolumeID id = basq::CVolumeID::fromWindowsVolumeName(name);
  if (!addVolume(id, optional)) return false;
  if (outID) *outID = id;
  return true;
}

String CWindowsVSSSnapshotServer2003::getSetID() { return m_setID.isEmpty() ? String() : m_setID; }

String CWindowsVSSSnapshotServer2003::getShadowDevicePath(const basq::CVolumeID& volume) {
  const String* path = m_shadowVolumes.find(volume.getWindowsVolumeName());
  return path ? *path : String();
}

CWindowsPath CWindowsVSSSnapshotServer2003::getShadowRoot(const CWindowsPath& root) {
  basq::CVolumeID id = basq::COnDemandVolumeInfo::fromRoot(root)->getID();
  return CWindowsPath(getShadowDevicePath(id) + u"\\");
}

void CWindowsVSSSnapshotServer2003::raiseVSSError(uint32_t hresult, const String& function, const CProps& props,
                                                  int errorCode) {
  CProps p = props;
  if (!function.isEmpty()) p.set(u"func", function);
  const String message = basq::getSysErrorMessage(static_cast<int>(hresult));
  if (!message.isEmpty()) p.set(u"resultMessage", message);
  int code = errorCode;
  if (code < 0)
    code = hresult == kMaxSnapshotsReached    ? 0
           : hresult == kSnapshotSetInProgress ? 1
           : hresult == kInsufficientStorage   ? 2
                                               : 4;
  throw CVolumeSnapshotError(static_cast<CVolumeSnapshotError::ErrorCode>(code), p, hresult);
}

// ---- make

void CWindowsVSSSnapshotServer2003::make(IAbortChecker* checker) {
  basq::logInfo(u"VSS: CWindowsVSSSnapshotServer2003::make begin...");
  m_writersNextTry = m_useWritersSetting;
  m_forceWindowsProvider = m_forceWindowsProviderSetting;
  m_dllsReRegistered = m_catalogsExamined = m_swprvExamined = false;
  m_skipOptionalVolumes = false;
  for (int n = 0;; ++n) {
    try {
      m_writersEnabled = m_writersNextTry;
      basq::logInfo(u"VSS: Beginning try " + basq::toString(n) + u" (writersEnabled: " + boolText(m_writersEnabled) +
                    u", forceWindowsProvider: " + boolText(m_forceWindowsProvider) + u", skipOptionalVolumes: " +
                    boolText(m_skipOptionalVolumes) + u", timeoutFactor: " + basq::toString(m_timeoutFactor) + u")");
      tryOnce(checker);
      // Only copies of sets recorded here are ever deleted to make room.
      recordShadowCopySetID(m_setID);
      basq::logInfo(u"VSS: CWindowsVSSSnapshotServer2003::make finished");
      return;
    } catch (const std::exception& e) {
      basq::logError(e, u"VSS: Exception in CWindowsVSSSnapshotServer2003::make (try " + basq::toString(n) +
                            u"). Cleaning up.");
      tearDown(checker);
      if (isNonRetryError(e)) {
        basq::logError(u"VSS: This is a non-retry error. Not retrying and letting through.");
        throw;
      }
      try {
        logDiffAreas();
      } catch (const basq::CError& diffError) {
        basq::logError(diffError, u"VSS: got non-retry error. Not retrying and letting through.");
        throw;
      } catch (const std::exception& other) {
        basq::logError(other, u"VSS: Got unexpected error from logDiffAreas. Ignoring.");
      }
      String reason;
      if ((checker && checker->shouldAbort(&reason)) || !prepareRetry(e, n, checker)) {
        basq::logError(u"VSS: Not retrying. Letting exception through.");
        throw;
      }
      basq::logInfo(u"VSS: Retrying snapshot...");
    }
    waitForRetry(checker);
  }
}

void CWindowsVSSSnapshotServer2003::tryOnce(IAbortChecker* checker) {
  m_shadowVolumes.clear();
  m_snapshotIDs.clear();
  for (const auto& [name, input] : m_inputVolumes) m_shadowVolumes.set(name, String());
  enumerateProviders();
  createBackupComponents(m_backupComponents);
  basq::logInfo(u"VSS: Calling SetBackupState...");
  if (int32_t r = m_backupComponents->SetBackupState(false, false, win::VSS_BT_COPY, false); r < 0)
    raiseVSSError(r, u"IVssBackupComponents::SetBackupState");
  if (m_writersEnabled) {
    basq::logInfo(u"VSS: Gathering writer meta data...");
    std::shared_ptr<win::IVssAsync> async;
    int32_t r = m_backupComponents->GatherWriterMetadata(&async);
    // 5 minutes for the writers' steps and 10 for DoSnapshotSet, as the VSS requester bounds them.
    waitForAsync(r, async, checker, asyncTimeout(300000), u"IVssBackupComponents::GatherWriterMetadata");
    enumerateWriterMetadata();
  }
  buildSnapshotSet(checker);
  fillShadowVolumeMap();
}

void CWindowsVSSSnapshotServer2003::waitForRetry(IAbortChecker* checker) {
  if (m_retryWaitMillis <= 0) {
    basq::logInfo(u"VSS: Retrying snapshot at once.");
    return;
  }
  try {
    basq::logInfo(u"VSS: Waiting " + basq::toString(m_retryWaitMillis) + u" and retrying snapshot...");
    const basq::CTime deadline = basq::CTime::now() + basq::CTimeSpan::fromMillis(m_retryWaitMillis);
    while (basq::CTime::now() < deadline) {
      String reason;
      if (checker && checker->shouldAbort(&reason))
        throw CVolumeSnapshotError(CVolumeSnapshotError::creationAborted,
                                   CProps{{u"abortReason", reason}, {u"op", u"waitForRetry"}});
      basq::CThread::sleep(std::min<int64_t>(m_pollMillis, (deadline - basq::CTime::now()).toMillis() + 1));
    }
  } catch (const std::exception& e) {
    basq::logError(e, u"VSS: Exception while waiting for retry. Letting through.");
    throw;
  }
  basq::logInfo(u"VSS: Retrying now.");
}

bool CWindowsVSSSnapshotServer2003::isNonRetryError(const std::exception& e) const {
  const auto* error = dynamic_cast<const basq::CError*>(&e);
  return error && error->getDomain() == basq::sysErrorDomain() && error->getCode() == 1115;
}

bool CWindowsVSSSnapshotServer2003::prepareRetry(const std::exception& e, int n, IAbortChecker* checker) {
  const auto* error = dynamic_cast<const CVolumeSnapshotError*>(&e);
  if (n >= 4 || !error) return false;
  const uint32_t hr = error->getWindowsHRESULT();
  basq::logInfo(u"VSS: Trying to fix volume shadow copy problem...");
  bool fixed = fixServices(checker);
  if (n >= 2) fixed = reRegisterDLLs(hr) || fixed;
  if (n >= 3) {
    const bool catalogs = fixCatalogRegistrations(hr);
    const bool swprv = fixSwprvRegistration(hr);
    fixed = catalogs || swprv || fixed;
  }
  basq::logInfo(u"VSS: Finished trying to fix volume shadow copy problem (fixedAnything: " + boolText(fixed) + u").");
  bool retry = false, shortWait = false, atOnce = false;
  bool anyOptional = false;
  for (const auto& [name, input] : m_inputVolumes) anyOptional = anyOptional || input.optional;
  if (fixed && n == 0) {
    retry = true;
  } else if (!m_skipOptionalVolumes && anyOptional) {
    m_skipOptionalVolumes = true;
    retry = true;
    // A volume that cannot be copied stays so however long we wait: the try
    // without it comes at once.
    atOnce = hr == kVolumeNotSupported && !fixed;
    shortWait = !atOnce;
  } else if (hr == kNoHRESULT) {
    if (error->getCode() == CVolumeSnapshotError::creationAborted) {
      m_writersNextTry = false;
      retry = true;
    } else {
      retry = fixed;
    }
  } else if (hr == kVolumeNotSupported && !fixed) {
    // The volume cannot be copied and nothing was repaired: another try
    // would only delay the live read by minutes.
    retry = false;
  } else {
    if ((hr >= 0x800423F0 && hr <= 0x800423F5) || error->getProps().get(u"writerStatusError") == u"true")
      m_writersNextTry = false;
    if (hr == 0x80042303 || hr == 0x80042304 || hr == 0x80042306 || hr == 0x80042307 || hr == 0x8004230E ||
        hr == 0x8004230F)
      m_forceWindowsProvider = true;
    retry = true;
  }
  // The next try is the last of five: the safest settings and twice the time-outs.
  if (retry && n == 3) {
    m_writersNextTry = false;
    m_timeoutFactor = 2;
    m_forceWindowsProvider = true;
    m_persistent = false;
  }
  if (retry) m_retryWaitMillis = atOnce ? 0 : shortWait ? m_shortRetryWaitMillis : m_longRetryWaitMillis;
  return retry;
}

// ---- the steps of one try

void CWindowsVSSSnapshotServer2003::enumerateProviders() {
  basq::logInfo(u"VSS: Enumerating providers...");
  m_systemProviderID = String();
  try {
    std::shared_ptr<win::IVssBackupComponents> components;
    createBackupComponents(components);
    std::shared_ptr<win::IVssEnumObject> objects;
    if (int32_t r = components->Query(win::GUID_NULL, win::VSS_OBJECT_NONE, win::VSS_OBJECT_PROVIDER, &objects); r < 0)
      raiseVSSError(r, u"IVssBackupComponents::Query");
    for (;;) {
      win::VSS_OBJECT_PROP prop;
      unsigned long fetched = 0;
      int32_t r = objects->Next(1, &prop, &fetched);
      if (r < 0) raiseVSSError(r, u"IVssEnumObject::Next");
      if (r == win::S_FALSE || fetched != 1) break;
      if (prop.Type != win::VSS_OBJECT_PROVIDER) continue;
      basq::logInfo(u"VSS: found provider (name: " + String(prop.Prov.m_pwszProviderName) + u", version: " +
                    String(prop.Prov.m_pwszProviderVersion) + u", type: " +
                    basq::toString(static_cast<int>(prop.Prov.m_eProviderType)) + u")");
      if (prop.Prov.m_eProviderType == win::VSS_PROV_SYSTEM) {
        if (m_systemProviderID.isEmpty()) {
          basq::logInfo(u"VSS: Provider is system provider.");
          m_systemProviderID = guidText(prop.Prov.m_ProviderId);
        } else {
          basq::logWarning(u"VSS: multiple system providers found. Using only the first one.");
        }
      }
    }
  } catch (const std::exception& e) {
    basq::logError(e, u"VSS: error enumerating providers. Ignoring.");
    m_systemProviderID = String();
  }
  basq::logInfo(u"VSS: Finished enumerating providers.");
}

void CWindowsVSSSnapshotServer2003::createBackupComponents(std::shared_ptr<win::IVssBackupComponents>& target) {
  basq::logInfo(u"VSS: Calling CreateVssBackupComponents...");
  target.reset();
  if (int32_t r = win::CreateVssBackupComponents(&target); r < 0) raiseVSSError(r, u"CreateVssBackupComponents");
  basq::logInfo(u"VSS: Calling InitializeForBackup...");
  if (int32_t r = target->InitializeForBackup(); r < 0) raiseVSSError(r, u"IVssBackupComponents::InitializeForBackup");
  m_persistentContextSet = false;
  long context;
  if (m_writersEnabled && m_persistent) {
    basq::logInfo(u"VSS: Calling SetContext for persistent shadow copy with writer participation "
                  u"(VSS_CTX_APP_ROLLBACK)...");
    context = win::VSS_CTX_APP_ROLLBACK;
  } else if (m_writersEnabled) {
    basq::logInfo(u"VSS: Calling SetContext for non-persistent shadow copy with writer participation "
                  u"(VSS_CTX_BACKUP)...");
    context = win::VSS_CTX_BACKUP;
  } else if (m_persistent) {
    basq::logInfo(u"VSS: Calling SetContext for persistent shadow copy without writer participation "
                  u"(VSS_CTX_NAS_ROLLBACK)...");
    context = win::VSS_CTX_NAS_ROLLBACK;
  } else {
    basq::logInfo(u"VSS: Calling SetContext for non-persistent shadow copy without writer participation "
                  u"(VSS_CTX_FILE_SHARE_BACKUP)...");
    context = win::VSS_CTX_FILE_SHARE_BACKUP;
  }
  if (int32_t r = target->SetContext(context); r < 0) raiseVSSError(r, u"IVssBackupComponents::SetContext");
  m_persistentContextSet = m_persistent;
}

void CWindowsVSSSnapshotServer2003::buildSnapshotSet(IAbortChecker* checker) {
  basq::logInfo(u"VSS: Building snapshot set...");
  basq::logInfo(u"VSS: Calling StartSnapshotSet...");
  win::GUID setID;
  if (int32_t r = m_backupComponents->StartSnapshotSet(&setID); r < 0)
    raiseVSSError(r, u"IVssBackupComponents::StartSnapshotSet");
  m_setID = guidText(setID);
  m_snapshotSetStarted = true;
  CXMLElement added(u"vss-added-volumes"), skipped(u"vss-skipped-volumes");
  try {
    addVolumesToSnapshotSet(added, skipped);
    added.setAttribute(u"complete", u"true");
    skipped.setAttribute(u"complete", u"true");
  } catch (const std::exception& e) {
    logElement(added);
    if (!skipped.getChildren().empty()) logElement(skipped);
    basq::logError(e, u"VSS: Error adding volumes to VSS snapshot. Letting through.");
    throw;
  }
  logElement(added);
  if (!skipped.getChildren().empty()) logElement(skipped);
  if (m_writersEnabled) {
    basq::logInfo(u"VSS: Calling PrepareForBackup...");
    std::shared_ptr<win::IVssAsync> async;
    int32_t r = m_backupComponents->PrepareForBackup(&async);
    waitForAsync(r, async, checker, asyncTimeout(300000), u"IVssBackupComponents::PrepareForBackup");
    checkWriterStatus(checker, true);
  }
  basq::logInfo(u"VSS: Calling DoSnapshotSet...");
  std::shared_ptr<win::IVssAsync> async;
  int32_t r;
  if (m_simulatedDoSnapshotSetFailures > 0) {
    --m_simulatedDoSnapshotSetFailures;
    r = static_cast<int32_t>(kEFail);
  } else {
    r = m_backupComponents->DoSnapshotSet(&async);
  }
  waitForAsync(r, async, checker, m_simulateDoSnapshotSetTimeout ? 0 : asyncTimeout(600000),
               u"IVssBackupComponents::DoSnapshotSet");
  m_snapshotSetCreated = true;
  if (m_writersEnabled) checkWriterStatus(checker, false);
  basq::logInfo(u"VSS: Finished building snapshot set.");
}

void CWindowsVSSSnapshotServer2003::addVolumesToSnapshotSet(CXMLElement& added, CXMLElement& skipped) {
  basq::logInfo(u"VSS: Adding volumes to snapshot set...");
  win::GUID provider = win::GUID_NULL;
  if (m_forceWindowsProvider && !m_systemProviderID.isEmpty()) {
    basq::logInfo(u"VSS: Forcing use of windows provider...");
    provider = toGuid(m_systemProviderID);
  } else if (m_forceWindowsProvider) {
    basq::logWarning(u"VSS: Cannot force windows provider to be used, because we were unable to find it.");
  }
  for (const auto& [name, shadow] : m_shadowVolumes) {
    P<CXMLElement> element(new CXMLElement(u"volume", CProps{{u"volumeName", name}}));
    const InputVolume* input = m_inputVolumes.find(name);
    if (input && input->optional && m_skipOptionalVolumes) {
      basq::logInfo(u"VSS: Skipping optional volume: " + name);
      skipped.addChild(element.get());
      continue;
    }
    win::GUID snapshotID;
    int32_t r = m_backupComponents->AddToSnapshotSet(name.toUTF8(), provider, &snapshotID);
    if (static_cast<uint32_t>(r) == kMaxSnapshotsReached) {
      basq::logError(u"VSS: Got VSS_E_MAXIMUM_NUMBER_OF_SNAPSHOTS_REACHED while trying to add " + name +
                     u" to snapshot. Trying to delete oldest shadow copy of this volume.");
      bool deleted = false;
      try {
        deleteOldestShadowCopy(name);
        deleted = true;
      } catch (const std::exception& e) {
        basq::logError(e, u"VSS: Error trying to delete oldest snapshot. Letting original error through.");
      }
      if (deleted) {
        basq::logInfo(u"VSS: Oldest shadow copy successfully deleted. Trying again.");
        r = m_backupComponents->AddToSnapshotSet(name.toUTF8(), provider, &snapshotID);
        if (static_cast<uint32_t>(r) == kMaxSnapshotsReached)
          basq::logError(u"VSS: Second try to add volume " + name +
                         u" to snapshot failed again with VSS_E_MAXIMUM_NUMBER_OF_SNAPSHOTS_REACHED. Not trying "
                         u"again, since we already deleted the oldest snapshot.");
      }
    }
    added.addChild(element.get());
    if (r >= 0) {
      m_snapshotIDs.set(name, guidText(snapshotID));
      continue;
    }
    CProps props;
    try {
      basq::CVolumeID id = basq::CVolumeID::fromWindowsVolumeName(name);
      if (id.isValid()) props = CVolumeSnapshotError::addErrorVolumeIDParam(props, id);
    } catch (const basq::CError&) {
    }
    props.set(u"volumeName", name);
    raiseVSSError(r, u"IVssBackupComponents::AddToSnapshotSet", props,
                  static_cast<uint32_t>(r) == kVolumeNotSupported ? 5 : -1);
  }
  basq::logInfo(u"VSS: Finished adding volumes to snapshot set.");
}

// At the limit only a copy of a set this product made may go: the oldest
// copy of the volume could be another tool's.
void CWindowsVSSSnapshotServer2003::deleteOldestShadowCopy(const String& volumeName) {
  basq::CExecCommand list = vssadminCommand({u"list", u"shadows"});
  try {
    CVolumeShadowCopyEnumerator shadows{String()};
    const basq::TArray<String> ours = getRecordedShadowCopySetIDs();
    for (auto set = shadows.beginSets(); set != shadows.endSets(); ++set) {
      bool recorded = false;
      for (const String& id : ours) recorded = recorded || id.equalsNoCase((*set)->getSetID());
      if (!recorded) continue;
      basq::PC<CVolumeShadowCopySet::CVolume> copy = (*set)->findVolumeByVolumeName(volumeName);
      if (!copy) continue;
      basq::logInfo(u"VSS: executing command: " +
                    vssadminCommand({u"delete", u"shadows", u"/Quiet", u"/Shadow=" + copy->getShadowCopyID()})
                        .getCommandLine());
      CVolumeShadowCopyManager().deleteSingleVolumeShadowCopy(copy->getShadowCopyID());
      basq::logInfo(u"VSS: command finished successfully.");
      return;
    }
    throw basq::CError(u"Unable to delete oldest shadow copy.", String(), -1,
                       CProps{{u"volume", volumeName}, {u"reason", u"no shadow copy of this product's sets"}});
  } catch (const basq::CError& e) {
    basq::logError(e, u"VSS: Exception executing command: '" + list.getCommandLine() + u"'.");
    throw;
  }
}

void CWindowsVSSSnapshotServer2003::checkWriterStatus(IAbortChecker* checker, bool writerErrorsFatal) {
  basq::logInfo(u"VSS: Checking writer status...");
  std::shared_ptr<win::IVssAsync> async;
  int32_t r = m_backupComponents->GatherWriterStatus(&async);
  waitForAsync(r, async, checker, asyncTimeout(300000), u"IVssBackupComponents::GatherWriterStatus");
  try {
    unsigned count = 0;
    if (int32_t c = m_backupComponents->GetWriterStatusCount(&count); c < 0)
      raiseVSSError(c, u"IVssBackupComponents::GetWriterStatusCount");
    for (unsigned i = 0; i < count; ++i) {
      try {
        win::GUID instance, writer;
        std::string name;
        win::VSS_WRITER_STATE state = 0;
        win::HRESULT failure = 0;
        if (int32_t s = m_backupComponents->GetWriterStatus(i, &instance, &writer, &name, &state, &failure); s < 0)
          raiseVSSError(s, u"IVssBackupComponents::GetWriterStatus", CProps{{u"writerStatusError", u"true"}});
        if (state >= 6 && state <= 15)
          raiseVSSError(static_cast<uint32_t>(failure), String(),
                        CProps{{u"writerName", String(name)},
                               {u"context", u"writer is in failure state"},
                               {u"writerStatusError", u"true"}});
      } catch (const basq::CError& e) {
        if (writerErrorsFatal) throw;
        basq::logWarning(e, u"VSS: Ignoring writer error.");
      }
    }
  } catch (const std::exception& e) {
    basq::logError(e, u"VSS: Error examining VSS writer status. Letting through.");
    m_backupComponents->FreeWriterStatus();
    throw;
  }
  m_backupComponents->FreeWriterStatus();
  basq::logInfo(u"VSS: Finished checking writer status.");
}

void CWindowsVSSSnapshotServer2003::enumerateWriterMetadata() {
  basq::logInfo(u"VSS: Enumerating VSS writer and component metadata...");
  CXMLElement list(u"vss-writer-info-list");
  try {
    unsigned count = 0;
    if (int32_t r = m_backupComponents->GetWriterMetadataCount(&count); r < 0)
      raiseVSSError(r, u"IVssBackupComponents::GetWriterMetadataCount");
    for (unsigned i = 0; i < count; ++i) {
      try {
        win::GUID instance;
        std::shared_ptr<win::IVssExamineWriterMetadata> metadata;
        if (int32_t r = m_backupComponents->GetWriterMetadata(i, &instance, &metadata); r < 0)
          raiseVSSError(r, u"IVssBackupComponents::GetWriterMetadata");
        win::GUID instanceID, writerID;
        std::string name;
        int usage = 0, source = 0;
        if (int32_t r = metadata->GetIdentity(&instanceID, &writerID, &name, &usage, &source); r < 0)
          raiseVSSError(r, u"IVssExamineWriterMetadata::GetIdentity");
        P<CWindowsVSSWriterInfo> info(
            new CWindowsVSSWriterInfo(basq::CUniqueID::fromString(guidText(writerID)),
                                      basq::CUniqueID::fromString(guidText(instanceID)), String(name)));
        list.addChild(new CXMLElement(u"vss-writer-info", CProps{{u"name", info->getWriterName()},
                                                                 {u"id", guidText(writerID)}}));
      } catch (const basq::CError& e) {
        basq::logError(e, u"VSS: Error obtaining examining writer meta data. Ignoring.");
      }
    }
  } catch (const basq::CError& e) {
    basq::logError(e, u"VSS: Error obtaining writer meta data. Ignoring.");
  }
  basq::logInfo(u"VSS: Finished enumerating VSS metadata.");
  logElement(list);
}

void CWindowsVSSSnapshotServer2003::fillShadowVolumeMap() {
  basq::logInfo(u"VSS: Filling shadow volume map...");
  CXMLElement element(u"vss-shadow-volumes");
  try {
    for (const auto& [name, snapshotID] : m_snapshotIDs) {
      win::VSS_SNAPSHOT_PROP prop;
      if (int32_t r = m_backupComponents->GetSnapshotProperties(toGuid(snapshotID), &prop); r < 0)
        raiseVSSError(r, u"IVssBackupComponents::GetSnapshotProperties");
      String device(prop.m_pwszSnapshotDeviceObject);
      while (!device.isEmpty() && device.last() == u'\\') device = device.left(device.length() - 1);
      element.addChild(new CXMLElement(u"volume", CProps{{u"path", name}, {u"shadow-path", device + u"\\"}}));
      m_shadowVolumes.set(name, device);
    }
    element.setAttribute(u"complete", u"true");
    logElement(element);
    basq::logInfo(u"VSS: Finished filling shadow volume map.");
  } catch (const std::exception& e) {
    basq::logError(e, u"VSS: Error filling shadow volume map.");
    logElement(element);
    throw;
  }
}

void CWindowsVSSSnapshotServer2003::waitForAsync(int32_t callResult, std::shared_ptr<win::IVssAsync> async,
                                                 IAbortChecker* checker, int timeoutMillis, const String& function) {
  if (callResult < 0) raiseVSSError(callResult, function, CProps{{u"when", u"immediately"}});
  P<IAbortChecker> inner(checker);
  if (!inner) inner = new CAbortCheckerWithSignalsAndTimeouts(nullptr, -1, nullptr, -1);
  CAbortCheckerWrapperWithAdditionalTimeout wrapper(inner, timeoutMillis, u"timeout");
  int32_t status = waitAsyncWithAbort(async.get(), &wrapper, function);
  if (status < 0) raiseVSSError(status, function, CProps{{u"when", u"async"}});
  async.reset();
}

int32_t CWindowsVSSSnapshotServer2003::waitAsyncWithAbort(win::IVssAsync* async, IAbortChecker* checker,
                                                          const String& function) {
  String reason;
  if (!checker->shouldAbort(&reason)) {
    for (;;) {
      win::HRESULT status = 0;
      if (int32_t r = async->QueryStatus(&status, nullptr); r < 0)
        raiseVSSError(r, u"IVssAsync::QueryStatus", CProps{{u"context", u"wait for completion"}, {u"op", function}});
      if (status == win::VSS_S_ASYNC_PENDING) {
        basq::CThread::sleep(m_pollMillis);
        if (checker->shouldAbort(&reason)) break;
        continue;
      }
      if (status == win::VSS_S_ASYNC_FINISHED) {
        if (int32_t r = async->Wait(win::INFINITE); r < 0) raiseVSSError(r, u"IVssAsync::Wait", CProps{{u"op", function}});
        if (int32_t r = async->QueryStatus(&status, nullptr); r < 0)
          raiseVSSError(r, u"IVssAsync::QueryStatus",
                        CProps{{u"op", function}, {u"context", u"obtain status after async completion"}});
        return status;
      }
      raiseVSSError(static_cast<uint32_t>(status), String(),
                    CProps{{u"context", u"unexpected status while waiting for async operation to complete"},
                           {u"op", function}});
    }
  }
  basq::logInfo(u"VSS: abortChecker signalled abort. Calling IVssAsync::Cancel...");
  if (int32_t r = async->Cancel(); r < 0)
    raiseVSSError(r, u"IVssAsync::Cancel", CProps{{u"abortReason", reason}, {u"op", function}});
  win::HRESULT status = 0;
  if (int32_t r = async->QueryStatus(&status, nullptr); r < 0)
    raiseVSSError(r, u"IVssAsync::QueryStatus",
                  CProps{{u"context", u"after IVssAsync::Cancel"}, {u"abortReason", reason}, {u"op", function}});
  throw CVolumeSnapshotError(CVolumeSnapshotError::creationAborted,
                             CProps{{u"abortReason", reason},
                                    {u"statusAfterCancel", hex(static_cast<uint32_t>(status))},
                                    {u"op", function}});
}

void CWindowsVSSSnapshotServer2003::tearDown(IAbortChecker* checker) {
  if (!m_backupComponents) {
    basq::logInfo(u"VSS: No teardown necessary: no backup components object.");
    return;
  }
  basq::logInfo(u"VSS: Beginning tearDown...");
  bool abort = m_snapshotSetStarted;
  if (m_writersEnabled && m_snapshotSetCreated) {
    abort = false;
    try {
      basq::logInfo(u"VSS: notifying writers of backup completion.");
      checkWriterStatus(checker, false);
      basq::logInfo(u"Calling IVssBackupComponents::BackupComplete...");
      std::shared_ptr<win::IVssAsync> async;
      int32_t r = m_simulateTearDownFailure ? static_cast<int32_t>(kEFail) : m_backupComponents->BackupComplete(&async);
      waitForAsync(r, async, checker, asyncTimeout(600000), u"IVssBackupComponents::BackupComplete");
      basq::logInfo(u"VSS: Finished notifying writers of backup completion.");
    } catch (const std::exception& e) {
      basq::logError(e, u"VSS: Exception during notifyWritersBackupComplete. Calling AbortBackup instead.");
      abort = true;
    }
  }
  if (abort) {
    basq::logInfo(u"VSS: Calling IVssBackupComponents::AbortBackup...");
    int32_t r = m_backupComponents->AbortBackup();
    if (m_simulateTearDownFailure) r = static_cast<int32_t>(kEFail);
    try {
      if (r < 0) raiseVSSError(r, u"IVssBackupComponents::AbortBackup");
    } catch (const basq::CError& e) {
      basq::logError(e, u"VSS: Error calling AbortBackup. Ignoring.");
    }
  }
  m_snapshotSetStarted = m_snapshotSetCreated = false;
  basq::logInfo(u"VSS: Calling IVssBackupComponents::Release...");
  m_backupComponents.reset();
  basq::logInfo(u"VSS: Finished tearDown.");
}

void CWindowsVSSSnapshotServer2003::logDiffAreas() {
  try {
    basq::logInfo(u"VSS: Examining diff areas...");
    CXMLElement list(u"vss-diff-area-list");
    for (const P<basq::COnDemandVolumeInfo>& volume : basq::CDeviceManager::listVolumes()) {
      if (volume->getID().getKind() != basq::CVolumeID::kindWindowsVolumeName) continue;
      try {
        std::vector<win::VSS_DIFF_AREA_PROP> areas;
        int32_t r = win::QueryDiffAreasOnVolume(volume->getID().getWindowsVolumeName().toUTF8(), &areas);
        if (static_cast<uint32_t>(r) == 0x80070057) continue;
        if (r < 0)
          throw basq::CError(u"QueryDiffAreasOnVolume failed", u"hresult", static_cast<uint32_t>(r),
                             CProps{{u"func", u"IVssDifferentialSoftwareSnapshotMgmt::GetDiffAreasOnVolume"},
                                    {u"action", u"WindowsVSSSnapshotMixin::logDiffAreaInfo"},
                                    {u"volumeName", volume->getID().getWindowsVolumeName()}});
        for (const auto& a : areas)
          list.addChild(new CXMLElement(u"diff-area", CProps{{u"origVolumeName", String(a.m_pwszVolumeName)},
                                                             {u"volumeName", String(a.m_pwszDiffAreaVolumeName)},
                                                             {u"maxSpace", basq::toString(a.m_llMaximumDiffSpace)},
                                                             {u"allocatedSpace", basq::toString(a.m_llAllocatedDiffSpace)},
                                                             {u"usedSpace", basq::toString(a.m_llUsedDiffSpace)}}));
      } catch (const basq::CError& e) {
        basq::logError(e, u"VSS: Error examining volume diff areas: " + volume->getID().toString() + u". Ignoring.");
      }
    }
    logElement(list);
  } catch (const basq::CError& e) {
    if (isNonRetryError(e)) {
      basq::logError(e, u"VSS: Got 'no retry' error while examining diff areas. Letting through.");
      throw;
    }
    basq::logError(e, u"VSS: error examining diff areas. Ignoring.");
  }
}

// ---- repairs

bool CWindowsVSSSnapshotServer2003::fixServices(IAbortChecker* checker) {
  struct Service {
    const char16_t* name;
    bool autostart;
  };
  std::vector<Service> services{{u"EventSystem", true}, {u"COMSysApp", false}, {u"VSS", false},
                                {u"swprv", false},      {u"RpcSs", true}};
  if (!basq::CSystemInfo::isWindowsVistaOrHigher()) services.push_back({u"NtmsSvc", false});
  int changed = 0;
  basq::logInfo(u"VSS: Ensuring that all needed services are enabled...");
  for (const Service& s : services) {
    try {
      if (m_services->isDisabled(s.name)) {
        basq::logInfo(u"VSS: Required service '" + String(s.name) + u"' is disabled. Re-enabling it (autostart: " +
                      boolText(s.autostart) + u").");
        m_services->enable(s.name, s.autostart);
        basq::logInfo(u"VSS: Service enabled.");
        ++changed;
      }
    } catch (const basq::CError& e) {
      basq::logError(e, u"VSS: Error fixing required service '" + String(s.name) + u"'. Ignoring.");
    }
  }
  basq::logInfo(u"VSS: Ensuring that all autostart services are started...");
  std::vector<String> waiting;
  for (const Service& s : services) {
    if (!s.autostart) continue;
    try {
      if (m_services->isStopped(s.name)) {
        basq::logInfo(u"VSS: Required autostart service '" + String(s.name) + u"' is not running. Starting it.");
        m_services->start(s.name);
        ++changed;
      }
      waiting.push_back(s.name);
    } catch (const basq::CError& e) {
      basq::logError(e, u"VSS: Error starting required service '" + String(s.name) + u"'. Ignoring.");
    }
  }
  basq::logInfo(u"VSS: Waiting for required autostart services to fully start.");
  const basq::CTime deadline = basq::CTime::now() + basq::CTimeSpan::fromMillis(m_serviceWaitMillis);
  String reason;
  if (!(checker && checker->shouldAbort(&reason))) {
    for (;;) {
      for (size_t i = waiting.size(); i-- > 0;)
        if (m_services->isRunningAndReady(waiting[i])) waiting.erase(waiting.begin() + static_cast<long>(i));
      if (waiting.empty()) break;
      basq::CThread::sleep(m_pollMillis);
      if (basq::CTime::now() >= deadline || (checker && checker->shouldAbort(&reason))) break;
    }
  }
  if (waiting.empty()) {
    basq::logInfo(u"VSS: All autostart services are running.");
  } else {
    String names;
    for (const String& n : waiting) names += (names.isEmpty() ? String() : String(u", ")) + n;
    basq::logWarning(u"VSS: Timeout while waiting for the following services to start: " + names);
  }
  basq::logInfo(u"VSS: Finished fixing services.");
  return changed > 0;
}

bool CWindowsVSSSnapshotServer2003::reRegisterDLLs(uint32_t hresult) {
  if (m_dllsReRegistered || !isRepairHRESULT(hresult) || basq::CSystemInfo::isWindowsVistaOrHigher()) return false;
  m_dllsReRegistered = true;
  basq::logInfo(u"VSS: Re-registering DLLs.");
  for (const char16_t* service : {u"VSS", u"swprv"}) {
    try {
      if (!m_services->isStopped(service)) {
        basq::logInfo(u"Stopping service '" + String(service) + u"'...");
        m_services->stop(service);
      }
    } catch (const basq::CError& e) {
      basq::logError(e, u"Error stopping service '" + String(service) + u"'. Ignoring.");
    }
  }
  struct Command {
    const char16_t* program;
    std::vector<String> args;
    const char16_t* dll;
  };
  const std::vector<Command> commands{
      {u"regsvr32", {u"/s"}, u"ole32.dll"},         {u"regsvr32", {u"/s"}, u"oleaut32.dll"},
      {u"regsvr32", {u"/s"}, u"vss_ps.dll"},        {u"vssvc", {u"/register"}, nullptr},
      {u"regsvr32", {u"/s", u"/i"}, u"swprv.dll"},  {u"regsvr32", {u"/s", u"/i"}, u"eventcls.dll"},
      {u"regsvr32", {u"/s"}, u"es.dll"},            {u"regsvr32", {u"/s"}, u"stdprov.dll"},
      {u"regsvr32", {u"/s"}, u"vssui.dll"},         {u"regsvr32", {u"/s"}, u"msxml.dll"},
      {u"regsvr32", {u"/s"}, u"msxml3.dll"},        {u"regsvr32", {u"/s"}, u"msxml4.dll"},
      {u"regsvr32", {u"/s"}, u"msxml5.dll"},        {u"regsvr32", {u"/s"}, u"msxml6.dll"}};
  const CWindowsPath system = basq::CSystemPaths::getWindowsSystemFolder();
  for (const Command& c : commands) {
    // By absolute path, without a shell: a service running as the system
    // must not take its programs from PATH.
    basq::CExecCommand command((system << (String(c.program) + u".exe")).toString(), c.args);
    if (c.dll) {
      const CWindowsPath dll = system << String(c.dll);
      if (!basq::fileExists(dll)) {
        basq::logInfo(u"'" + dll.toString() + u"' does not exist. Not registering it.");
        continue;
      }
      basq::logInfo(u"Registering '" + dll.toString() + u"'");
      command.addArg(dll.toString());
    }
    try {
      basq::execSync(command);
    } catch (const basq::CError& e) {
      basq::logError(e, u"Executing command '" + command.getCommandLine() + u"'. Ignoring.");
    }
  }
  basq::logInfo(u"VSS: Finished re-registering DLLs.");
  return true;
}

bool CWindowsVSSSnapshotServer2003::fixCatalogRegistrations(uint32_t hresult) {
  if (m_catalogsExamined || !isRepairHRESULT(hresult) || basq::CSystemInfo::isWindowsVistaOrHigher()) return false;
  m_catalogsExamined = true;
  basq::logInfo(u"VSS: Checking catalog registration...");
  const String catalogs = u"SYSTEM\\CurrentControlSet\\Control\\ContentIndex\\Catalogs";
  const String backup = u"SYSTEM\\CurrentControlSet\\Control\\ContentIndex\\Catalogs_bak";
  bool moved = false;
  try {
    basq::CRegistryKey key(basq::CRegistryKey::hiveLocalMachine, catalogs,
                           basq::CRegistryKey::kRead | basq::CRegistryKey::kWrite);
    for (const String& name : key.getSubKeyNames()) {
      const String full = catalogs + u"\\" + name;
      try {
        String location;
        {
          basq::CRegistryKey sub(basq::CRegistryKey::hiveLocalMachine, full, basq::CRegistryKey::kRead);
          sub.tryGetStringValue(u"Location", location, true);
        }
        if (!location.isEmpty() && basq::pathExists(CWindowsPath(location))) continue;
        basq::logWarning(location.isEmpty()
                             ? u"VSS: Location value missing or empty in '" + full + u"'. Copying registry key to Catalogs_bak."
                             : u"VSS: Location referenced in '" + full + u"' does not exist. Copying registry key to Catalogs_bak.");
        { basq::CRegistryKey create(basq::CRegistryKey::hiveLocalMachine, backup, basq::CRegistryKey::kWrite, true); }
        basq::CRegistryKey(basq::CRegistryKey::hiveLocalMachine, full, basq::CRegistryKey::kRead).copyKey(backup + u"\\" + name);
        basq::logWarning(u"VSS: Deleting '" + full + u"'");
        key.deleteSubKey(name);
        moved = true;
      } catch (const basq::CError& e) {
        basq::logError(e, u"VSS: Error checking or fixing catalog registrations for key '" + name + u"'. Ignoring.");
      }
    }
  } catch (const basq::CError& e) {
    basq::logError(e, u"VSS: Error checking or fixing catalog registrations.");
  }
  basq::logInfo(u"VSS: Finished checking catalog registrations.");
  return moved;
}

bool CWindowsVSSSnapshotServer2003::fixSwprvRegistration(uint32_t hresult) {
  if (m_swprvExamined || !isRepairHRESULT(hresult)) return false;
  m_swprvExamined = true;
  basq::logInfo(u"VSS: Checking swprv registration...");
  const String path = u"SYSTEM\\CurrentControlSet\\Services\\swprv\\Parameters";
  const String defaultValue = u"%Systemroot%\\System32\\swprv.dll";
  bool result = false;
  try {
    basq::CRegistryKey key(basq::CRegistryKey::hiveLocalMachine, path,
                           basq::CRegistryKey::kRead | basq::CRegistryKey::kWrite);
    String current, unexpanded;
    key.tryGetStringValue(u"ServiceDll", current, true);
    key.tryGetStringValue(u"ServiceDll", unexpanded, false);
    if (!current.isEmpty() && basq::fileExists(CWindowsPath(current))) {
      result = false;
    } else {
      basq::logWarning(u"VSS: ServiceDll value in '" + path + u"' references a bad location ('" + current + u"')");
      key.setStringValue(u"ServiceDll_basqnew", defaultValue);
      const String defaultLocation = key.getStringValue(u"ServiceDll_basqnew", true);
      key.deleteValue(u"ServiceDll_basqnew");
      if (basq::fileExists(CWindowsPath(defaultLocation))) {
        if (!current.isEmpty()) {
          basq::logWarning(u"VSS: copying old ServiceDll value to ServiceDll_bak.");
          key.setStringValue(u"ServiceDll_bak", unexpanded);
        }
        basq::logWarning(u"Repairing ServiceDll value...");
        key.setStringValue(u"ServiceDll", defaultValue);
        result = true;
      } else {
        basq::logWarning(u"VSS: default value for ServiceDll also does not exist ('" + defaultLocation +
                         u"')! Not repairing.");
      }
    }
  } catch (const basq::CError& e) {
    basq::logError(e, u"VSS: Error checking or fixing swprv registration.");
  }
  basq::logInfo(u"VSS: Finished checking swprv registration.");
  return result;
}

}  // namespace strx
