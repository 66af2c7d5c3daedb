#include "strx/AppAnalytics.h"

#include <countly/countly_c.h>

#include <atomic>
#include <string>
#include <vector>

#include "basq/Error.h"
#include "basq/Files.h"
#include "basq/Log.h"
#include "basq/Registry.h"
#include "basq/SafeGlobalSlot.h"
#include "basq/Thread.h"
#include "basq/UniqueID.h"
#include "strx/AppConfig.h"

namespace strx {

namespace {

basq::CSafeGlobalSlot g_slot;
// One retry after 3 s rides out a collector that is still starting; more would only delay start-up (tests shorten it).
std::atomic<int64_t> g_retryWaitMillis{3000};

void analyticsLog(CountlyLogLevel level, const char* message) { CAppAnalytics::logCallback(level, message); }

// The pairs and their strings live as long as this object.
class CPairs {
 public:
  explicit CPairs(const CAppAnalytics::Segmentation* map) {
    if (!map || map->empty()) return;
    for (const auto& [key, value] : *map) m_texts.emplace_back(key.toUTF8(), value.toUTF8());
    for (const auto& [key, value] : m_texts) m_pairs.push_back({key.c_str(), value.c_str()});
  }
  const Countly_C_SegmentationParam_* data() const { return m_pairs.empty() ? nullptr : m_pairs.data(); }
  int count() const { return static_cast<int>(m_pairs.size()); }

 private:
  std::vector<std::pair<std::string, std::string>> m_texts;
  std::vector<Countly_C_SegmentationParam_> m_pairs;
};

CAppAnalytics::Segmentation mapOf(const basq::CProps& props) {
  CAppAnalytics::Segmentation map;
  for (const auto& [key, value] : props) map[key] = value;
  return map;
}

}  // namespace

CAppAnalytics::CAppAnalytics() {
  try {
    countly_c_setLogFunction(analyticsLog);
  } catch (const std::exception& e) {
    basq::logError(e, u"CAppAnalytics: Could not set countlySDK log function.");
  }
}

CAppAnalytics::~CAppAnalytics() {
  try {
    endSession();
    countly_c_setLogFunction(nullptr);
  } catch (...) {
    basq::onExceptionInDestructorIgnored("strx::CAppAnalytics");
  }
}

void CAppAnalytics::setInitRetryWaitMillisForTests(int64_t millis) { g_retryWaitMillis = millis; }

void CAppAnalytics::deleteTempFileIfAvailable() {
  if (m_stateFile.isEmpty()) return;
  try {
    basq::deleteFile(m_stateFile, basq::kIgnoreNotFound, basq::kStateFileRetries, basq::kClearReadOnly);
  } catch (const std::exception& e) {
    basq::logWarning(e, u"CAppAnalytics: Could not delete previous temporary file: " + m_stateFile.toString());
  }
}

bool CAppAnalytics::startSession(const CAppConfig& config, const basq::String& appName) {
  if (m_sessionRunning) return false;
  deleteTempFileIfAvailable();
  try {
    m_stateFile = basq::createTempFile(u"vorBackupStats_", u".db");
  } catch (const basq::CError&) {
    m_stateFile = basq::TPathImpl<basq::CWindowsPathTraits>();
  }
  if (m_stateFile.isEmpty()) {
    basq::logError(u"CAppAnalytics::startSession - Cannot create state db file.");
    return false;
  }
  basq::String version = config.getProductID() + u"-" + config.getVersion();
  if (!appName.isEmpty()) version = appName + u"-" + version;
  const std::string server = config.getAnalyticsServer().toUTF8();
  const std::string state = basq::toHostPath(m_stateFile);
  int code = countly_c_init(server.c_str(), 443, config.getAnalyticsAppKey().toUTF8().c_str(),
                            version.toUTF8().c_str(), state.c_str());
  if (code != 0) {
    basq::logError("CAppAnalytics::startSession - countly_c_init failed (" + basq::toString(code) + "). Retry...");
    basq::CThread::sleep(g_retryWaitMillis.load());
    code = countly_c_init(server.c_str(), 443, config.getAnalyticsAppKey().toUTF8().c_str(), version.toUTF8().c_str(),
                          state.c_str());
    if (code != 0) {
      basq::logError("CAppAnalytics::startSession - countly_c_init failed (" + basq::toString(code) + "). Abort.");
      deleteTempFileIfAvailable();
      return false;
    }
  }
  // Every session flushes its events every 10 minutes.
  code = countly_c_setFlushIntervalSeconds(600);
  if (code != 0)
    basq::logWarning("CAppAnalytics::startSession - countly_c_setFlushIntervalSeconds failed: " + basq::toString(code));
  const basq::String deviceID = getOrCreateDeviceId(config, true);
  if (deviceID.isEmpty()) {
    basq::logError(u"CAppAnalytics::startSession - No device ID available.");
    return false;
  }
  code = countly_c_setDeviceID(deviceID.toUTF8().c_str());
  if (code != 0) {
    basq::logWarning("CAppAnalytics::startSession - countly_c_setDeviceID failed: " + basq::toString(code));
    return false;
  }
  code = countly_c_start();
  if (code != 0) {
    basq::logWarning("CAppAnalytics::startSession - countly_c_start failed: " + basq::toString(code));
    return false;
  }
  m_sessionRunning = true;
  return true;
}

bool CAppAnalytics::endSession() {
  if (!m_sessionRunning) return true;
  int code = countly_c_flush();
  if (code != 0) basq::logWarning("CAppAnalytics::endSession - countly_c_flush failed: " + basq::toString(code));
  code = countly_c_end();
  if (code != 0) {
    basq::logWarning("CAppAnalytics::endSession - countly_c_end failed: " + basq::toString(code));
    m_sessionRunning = false;
    return false;
  }
  deleteTempFileIfAvailable();
  m_sessionRunning = false;
  return true;
}

bool CAppAnalytics::recordEvent(const basq::String& key, const basq::String& second, const Segmentation* segmentation,
                                int count, double sum) {
  if (!m_sessionRunning || key.isEmpty()) return false;
  CPairs pairs(segmentation);
  const std::string secondText = second.toUTF8();
  const int code = countly_c_recordEvent(key.toUTF8().c_str(), second.isEmpty() ? nullptr : secondText.c_str(),
                                         pairs.data(), pairs.count(), count, sum);
  if (code != 0) {
    basq::logWarning("CAppAnalytics::recordEvent failed: " + basq::toString(code));
    return false;
  }
  return true;
}

bool CAppAnalytics::recordEvent(const basq::String& key, const basq::String& second, const basq::CProps& segmentation,
                                int count, double sum) {
  const Segmentation map = mapOf(segmentation);
  return recordEvent(key, second, &map, count, sum);
}

bool CAppAnalytics::recordScreenView(const basq::String& name, const Segmentation* segmentation) {
  if (!m_sessionRunning || name.isEmpty()) return false;
  CPairs pairs(segmentation);
  const int code = countly_c_recordScreenView(name.toUTF8().c_str(), pairs.data(), pairs.count());
  if (code != 0) {
    basq::logWarning("CAppAnalytics::recordScreenView failed: " + basq::toString(code));
    return false;
  }
  return true;
}

bool CAppAnalytics::recordScreenView(const basq::String& name, const basq::CProps& segmentation) {
  const Segmentation map = mapOf(segmentation);
  return recordScreenView(name, &map);
}

basq::P<CAppAnalytics> CAppAnalytics::get() {
  return g_slot.use<CAppAnalytics>(
      []() -> void* {
        CAppAnalytics* a = new CAppAnalytics();
        a->addRef();  // the slot's reference
        return a;
      },
      [](void* p) { static_cast<CAppAnalytics*>(p)->release(); });
}

bool CAppAnalytics::tryStartSession(const CAppConfig& config, const basq::String& appName) {
  if (config.getAnalyticsAppKey().isEmpty() || config.getAnalyticsServer().isEmpty()) return false;
  return get()->startSession(config, appName);
}

bool CAppAnalytics::tryRecordEvent(const basq::String& key, const basq::String& second,
                                   const basq::CProps& segmentation, int count, double sum) {
  basq::P<CAppAnalytics> a = get();
  return !a->isSessionRunning() || a->recordEvent(key, second, segmentation, count, sum);
}

bool CAppAnalytics::tryRecordEvent(const basq::String& key, const basq::String& second,
                                   const Segmentation* segmentation, int count, double sum) {
  basq::P<CAppAnalytics> a = get();
  return !a->isSessionRunning() || a->recordEvent(key, second, segmentation, count, sum);
}

bool CAppAnalytics::tryRecordEvent(const basq::String& key, const basq::CProps& segmentation, int count, double sum) {
  return tryRecordEvent(key, basq::String(), segmentation, count, sum);
}

bool CAppAnalytics::tryRecordEvent(const basq::String& key, const Segmentation* segmentation, int count, double sum) {
  return tryRecordEvent(key, basq::String(), segmentation, count, sum);
}

bool CAppAnalytics::tryRecordEvent(const basq::String& key, int count, double sum) {
  return tryRecordEvent(key, basq::String(), static_cast<const Segmentation*>(nullptr), count, sum);
}

bool CAppAnalytics::tryRecordScreenView(const basq::String& name, const basq::CProps& segmentation) {
  basq::P<CAppAnalytics> a = get();
  return !a->isSessionRunning() || a->recordScreenView(name, segmentation);
}

bool CAppAnalytics::tryRecordScreenView(const basq::String& name, const Segmentation* segmentation) {
  basq::P<CAppAnalytics> a = get();
  return !a->isSessionRunning() || a->recordScreenView(name, segmentation);
}

CAppAnalytics::RegEntryData CAppAnalytics::getRegistryEntryData(const CAppConfig& config) {
  return {u"Software\\" + config.getVendorIDForPaths() + u"\\" + config.getIDForPaths(),
          u"AnalyticsDeviceId_" + config.getProductID()};
}

namespace {
basq::String readDeviceId(const CAppAnalytics::RegEntryData& entry) {
  try {
    if (!basq::CRegistryKey::keyExists(basq::CRegistryKey::hiveLocalMachine, entry.keyPath)) return basq::String();
    basq::CRegistryKey key(basq::CRegistryKey::hiveLocalMachine, entry.keyPath, basq::CRegistryKey::kRead);
    basq::String value;
    if (key.tryGetStringValue(entry.valueName, value)) return value;
  } catch (const basq::CError&) {
  }
  return basq::String();
}
}  // namespace

basq::String CAppAnalytics::getOrCreateDeviceId(const CAppConfig& config, bool warnOnStoreFailure, bool* stored) {
  if (stored) *stored = false;
  const bool verbose = CAppConfig::isInVerboseLogMode();
  const RegEntryData entry = getRegistryEntryData(config);
  const basq::String found = readDeviceId(entry);
  if (!found.isEmpty()) {
    if (verbose) basq::logInfo(u"CAppAnalytics::getOrCreateDeviceId - DeviceID found.");
    if (stored) *stored = true;
    return found;
  }
  if (verbose) basq::logInfo(u"CAppAnalytics::getOrCreateDeviceId - No DeviceID found. Creating...");
  const basq::String id = basq::CUniqueID::newID().toString();
  if (id.isEmpty()) {
    basq::logWarning(u"CAppAnalytics::getOrCreateDeviceId - Failed to create an uniqueID.");
    return id;
  }
  if (verbose) basq::logInfo(u"CAppAnalytics::getOrCreateDeviceId - New DeviceID created. Storing...");
  try {
    basq::CRegistryKey key(basq::CRegistryKey::hiveLocalMachine, entry.keyPath, basq::CRegistryKey::kWrite, true);
    key.setStringValue(entry.valueName, id);
    if (verbose) basq::logInfo(u"CAppAnalytics::getOrCreateDeviceId - New DeviceID successfully stored.");
    if (stored) *stored = true;
  } catch (const basq::CError& e) {
    if (warnOnStoreFailure || verbose)
      basq::logWarning(e, u"CAppAnalytics::getOrCreateDeviceId - Try to write DeviceID to registry failed.");
  }
  if (verbose) basq::logInfo(u"CAppAnalytics::getOrCreateDeviceId - New DeviceID successfully generated.");
  return id;
}

bool CAppAnalytics::checkDeviceIdAvailable(const CAppConfig& config) {
  return !readDeviceId(getRegistryEntryData(config)).isEmpty();
}

void CAppAnalytics::disposeGlobalInstance() {
  if (g_slot.peek()) get()->dispose();
}

void CAppAnalytics::logCallback(int level, const char* message) {
  static const bool verbose = CAppConfig::isInVerboseLogMode();
  const basq::String text = basq::String::fromUTF8(message ? message : "");
  switch (level) {
    case 0: break;
    case 1:
      if (verbose) basq::logInfo(u"Countly: " + text);
      break;
    case 2: basq::logWarning(u"Countly: " + text); break;
    case 3:
    case 4: basq::logError(u"Countly: " + text); break;
    default: basq::logWarning("UNKNOWN CountlyLogLevel (" + basq::toString(level) + " message: " + text); break;
  }
}

}  // namespace strx
