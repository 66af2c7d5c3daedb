#include "lampwick/ServiceOperations.h"

#include "basq/Mutex.h"
#include "hgwy/ApiCore.h"
#include "hgwy/LongTask.h"
#include "hgwy/StatusClients.h"
#include "lampwick/RequestChecks.h"

namespace LampwickLib::Api {

using Lampwick::LogLevel;

void StartBackup(Api& api, const std::string& planId) {
  api.Run("StartBackup", [&] {
    api.Log(LogLevel::Info, "Starting backup of plan " + planId);
    api.Core().startBackup(planId);
    api.Log(LogLevel::Info, "Backup start successfully initiated.");
  });
}

void AbortBackup(Api& api, const std::string& planId) {
  api.Run("AbortBackup", [&] {
    api.Log(LogLevel::Info, "Aborting backup of plan " + planId);
    api.Core().abortBackup(planId);
    api.Log(LogLevel::Info, "Backup successfully aborted.");
  });
}

void SetBackupPaused(Api& api, bool paused) {
  api.Run("SetBackupPaused", [&] {
    api.Log(LogLevel::Info, std::string("BackupPause = ") + (paused ? "True" : "False"));
    api.Core().setBackupPaused(paused);
  });
}

bool GetAutomaticPausingEnabled(Api& api) {
  return api.Run("GetAutomaticPausingEnabled", [&] { return api.Core().getAutomaticPausingEnabled(); });
}

void SetAutomaticPausingEnabled(Api& api, bool enabled) {
  api.RequireAdminRights(enabled ? "true" : "false");
  api.Run("SetAutomaticPausingEnabled", [&] { api.Core().setAutomaticPausingEnabled(enabled); });
}

std::shared_ptr<hgwy::BackupServiceStatusReceiver> CreateServiceStatusReceiver(Api& api) {
  return api.Run("CreateServiceStatusReceiver", [&] { return api.Core().createServiceStatusReceiver(); });
}

void AbortBackupShutdown(Api& api, const std::string& shutdownAbortId) {
  api.Run("AbortBackupShutdown", [&] { api.Core().abortBackupShutdown(basq::String(std::string_view(shutdownAbortId))); });
}

std::shared_ptr<hgwy::LongTask> BeginBackupAndShutdown(Api& api, const Model::BackupAndShutdownRequest& request) {
  api.RequireAdminRights([&] { return Util::ModelUtil::ModelToJson(request); });
  return api.Run("BeginBackupAndShutdown", [&] {
    std::list<basq::String> planIds;
    for (const auto& id : request.PlanIds.value_or(std::vector<std::string>{})) planIds.emplace_back(std::string_view(id));
    return api.Core().beginBackupAndShutdown(planIds);
  });
}

Model::BackupStats GetOverallBackupStats(Api& api) {
  return api.Run("GetOverallBackupStats",
                 [&] { return Api::FromCore<Model::BackupStats>(api.Core().getOverallBackupStats()); });
}

void RepairService(Api& api) {
  api.RequireAdminRights(std::string());
  api.Run("RepairService", [&] { api.Core().repairBackupService(); });
}

Model::BackupConfig GetConfig(Api& api) {
  return api.Run("GetConfig", [&] { return Api::FromCore<Model::BackupConfig>(hgwy::ApiCore::getConfig()); });
}

namespace {

basq::CMutex g_reloaderMutex;
std::function<void(const std::string&)> g_reloader GUARDED_BY(g_reloaderMutex);

}  // namespace

void SetTranslationReloader(std::function<void(const std::string& languageId)> reloader) {
  basq::CMutexLock lock(g_reloaderMutex);
  g_reloader = std::move(reloader);
}

void SetLanguage(Api& api, const std::string& languageId) {
  api.Run("SetLanguage", [&] {
    CheckLanguageTag("isoCode", languageId);
    api.Log(LogLevel::Info, "Changing Api language to " + languageId);
    std::function<void(const std::string&)> reloader;
    {
      basq::CMutexLock lock(g_reloaderMutex);
      reloader = g_reloader;
    }
    if (reloader) reloader(languageId);
    api.Core().changeLanguage(basq::String(std::string_view(languageId)));
  });
}

std::optional<std::string> NextMessageForUiIfAvailable(Api& api) {
  return api.Run("NextMessageForUiIfAvailable", [&]() -> std::optional<std::string> {
    std::string message = api.Core().nextMessageForUiIfAvailable();
    if (message.empty()) return std::nullopt;
    return message;
  });
}

}  // namespace LampwickLib::Api
