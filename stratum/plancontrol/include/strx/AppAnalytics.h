#pragma once
// Anonymous usage events over the analytics client: one process-wide
// session, a device ID kept in the registry and a temporary state file of
// the client. Any engine code records through the static try-operations,
// which record nothing (and answer true) while no session runs. A session
// needs the configuration's analytics app key and analytics server; without
// either none starts. No operation throws because of the client.

#include <atomic>
#include <map>

#include "basq/Base.h"
#include "basq/Path.h"
#include "basq/Props.h"
#include "basq/String.h"

namespace strx {

class CAppConfig;

class CAppAnalytics : public basq::CBase {
 public:
  struct RegEntryData {
    basq::String keyPath;    // under HKEY_LOCAL_MACHINE
    basq::String valueName;
  };
  using Segmentation = std::map<basq::String, basq::String>;

  CAppAnalytics();
  ~CAppAnalytics() override;

  bool startSession(const CAppConfig& config, const basq::String& appName);
  bool endSession();
  void dispose() { endSession(); }
  bool isSessionRunning() const { return m_sessionRunning.load(); }
  bool recordEvent(const basq::String& key, const basq::String& second, const Segmentation* segmentation, int count,
                   double sum);
  bool recordEvent(const basq::String& key, const basq::String& second, const basq::CProps& segmentation, int count,
                   double sum);
  bool recordScreenView(const basq::String& name, const Segmentation* segmentation);
  bool recordScreenView(const basq::String& name, const basq::CProps& segmentation);

  static basq::P<CAppAnalytics> get();
  static bool tryStartSession(const CAppConfig& config, const basq::String& appName);
  // What a plan's run records: one event that carries no sum.
  static constexpr int kOneEvent = 1;
  static constexpr double kNoSum = 0;
  static bool tryRecordEvent(const basq::String& key, const basq::String& second, const basq::CProps& segmentation,
                             int count, double sum);
  static bool tryRecordEvent(const basq::String& key, const basq::String& second, const Segmentation* segmentation,
                             int count, double sum);
  static bool tryRecordEvent(const basq::String& key, const basq::CProps& segmentation, int count, double sum);
  static bool tryRecordEvent(const basq::String& key, const Segmentation* segmentation, int count, double sum);
  static bool tryRecordEvent(const basq::String& key, int count, double sum);
  static bool tryRecordScreenView(const basq::String& name, const basq::CProps& segmentation);
  static bool tryRecordScreenView(const basq::String& name, const Segmentation* segmentation);
  // Empty when none could be made; stored tells whether it is in the registry.
  static basq::String getOrCreateDeviceId(const CAppConfig& config, bool warnOnStoreFailure, bool* stored = nullptr);
  static bool checkDeviceIdAvailable(const CAppConfig& config);
  static RegEntryData getRegistryEntryData(const CAppConfig& config);
  static void disposeGlobalInstance();
  static void logCallback(int level, const char* message);
  // How long a failed init waits before its one retry; tests make it short.
  static void setInitRetryWaitMillisForTests(int64_t millis);

 protected:
  void deleteTempFileIfAvailable();

 private:
  // Read by the plan controllers' threads while the service starts or ends it.
  std::atomic<bool> m_sessionRunning{false};
  basq::TPathImpl<basq::CWindowsPathTraits> m_stateFile;
};

}  // namespace strx
