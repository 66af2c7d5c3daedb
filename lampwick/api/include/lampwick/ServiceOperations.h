#pragma once
// The facade's operations on the backup service and the program's
// settings, each in the facade's operation frame under its log name.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lampwick/Api.h"
#include "lampwick/RequestRecords.h"
#include "lampwick/StatusRecords.h"

namespace hgwy {
class BackupServiceStatusReceiver;
class LongTask;
}  // namespace hgwy

namespace LampwickLib::Api {

void StartBackup(Api& api, const std::string& planId);
void AbortBackup(Api& api, const std::string& planId);
void SetBackupPaused(Api& api, bool paused);
bool GetAutomaticPausingEnabled(Api& api);
// An administrator operation: forwarded with the body true or false.
void SetAutomaticPausingEnabled(Api& api, bool enabled);
std::shared_ptr<hgwy::BackupServiceStatusReceiver> CreateServiceStatusReceiver(Api& api);
void AbortBackupShutdown(Api& api, const std::string& shutdownAbortId);
// An administrator operation: forwarded with the request's JSON.
std::shared_ptr<hgwy::LongTask> BeginBackupAndShutdown(Api& api, const Model::BackupAndShutdownRequest& request);
Model::BackupConfig GetConfig(Api& api);
// An administrator operation: starts the installed service, or installs it
// again when it is missing or does not start.
void RepairService(Api& api);
Model::BackupStats GetOverallBackupStats(Api& api);
// The language of the core's texts: a language tag only (it names catalogue
// folders and goes into the rescue medium's start-up script); the
// catalogues are loaded by the reloader the program sets at its start.
void SetLanguage(Api& api, const std::string& languageId);
void SetTranslationReloader(std::function<void(const std::string& languageId)> reloader);
// The JSON text of a UiMessage, or none when the core has none queued.
std::optional<std::string> NextMessageForUiIfAvailable(Api& api);

}  // namespace LampwickLib::Api
