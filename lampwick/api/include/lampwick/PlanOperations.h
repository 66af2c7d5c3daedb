#pragma once
// The facade's plan operations. Each runs in the facade's operation frame
// under its log name. The plan folder (the core's) and the backup service's
// registration (through the administrator executor) are kept in step: a
// stored plan is registered after the core has stored it, a plan to delete
// is deregistered first and registered again when the deletion fails, a
// moved plan is registered at its new location once the move succeeded.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hgwy/PlanConverter.h"
#include "lampwick/Api.h"
#include "lampwick/EventUtil.h"
#include "lampwick/PlanRecords.h"
#include "lampwick/RequestRecords.h"

namespace hgwy {
class LongTask;
class PlanStatusChecker;
}  // namespace hgwy

namespace LampwickLib::Api {

using Lampwick::Handlers::Util::IProgressSequence;
using LoginInfo = std::optional<std::vector<Model::NameValuePair>>;

std::vector<Model::Plan> ListPlans(Api& api);
// planNotFound "Plan not found" for an id the plan folder does not hold.
Model::Plan GetPlan(Api& api, const std::string& planId);
Model::Plan CreatePlan(Api& api, const Model::CreatePlanRequest& request);
Model::Plan UpdatePlan(Api& api, const std::string& planId, const Model::Plan& plan);
std::unique_ptr<IProgressSequence> BeginDeletePlan(Api& api, const std::string& planId, bool deleteBackupData,
                                                   Lampwick::CancellationToken token);
Model::BackupLocation GetPlanLocation(Api& api, const std::string& planId);
Model::BackupLocationAndCredentials GetPlanLocationAndCredentials(Api& api, const std::string& planId);
std::unique_ptr<IProgressSequence> BeginChangePlanLocation(Api& api, const std::string& planId,
                                                           const Model::ChangePlanLocationRequest& request,
                                                           Lampwick::CancellationToken token);
std::shared_ptr<hgwy::PlanStatusChecker> CreatePlanStatusChecker(Api& api, const std::string& planId);
// Unix time in seconds; 0 when the plan has no next start.
std::int64_t GetNextBackupPlanStartTime(Api& api, const std::string& planId);
std::vector<Model::BackupReportInfo> ListPlanReports(Api& api, const std::string& planId);
// The core writes the report as a page and opens it with the default program.
void OpenPlanReport(Api& api, const std::string& planId, const std::string& reportId);
void DeletePlanReport(Api& api, const std::string& planId, const std::string& reportId);
bool IsVerifyPlanSupported(Api& api, const std::string& planId);
std::shared_ptr<hgwy::LongTask> BeginVerifyPlan(Api& api, const std::string& planId);
std::vector<Model::UriLogin> GetRequiredSourceLoginsForPlan(Api& api, const Model::Plan& plan);
std::vector<Model::FileBackupRule> GetRecommendedExcludesForNewPlans(Api& api);
std::vector<Model::UriLogin> GetRequiredLoginsForImport(Api& api, const std::string& storageUri,
                                                        const std::optional<std::string>& encryptionPassword,
                                                        const LoginInfo& storageLoginInfo);
Model::Plan LoadPlanFromBackupStorage(Api& api, const std::string& storageUri,
                                      const std::optional<std::string>& encryptionPassword,
                                      const LoginInfo& storageLoginInfo);
Model::Plan ImportPlan(Api& api, const Model::ImportPlanRequest& request);
Model::Plan ImportPlanCustomized(Api& api, const Model::ImportPlanCustomizedRequest& request);

// The web-account login's user name (empty for none).
std::string GetVorlaneLoginUser(Api& api);
// Changes the login and the plans that use it; when the task succeeds, each
// updated plan is registered with the service again (the first failure is
// raised after all were tried).
std::unique_ptr<IProgressSequence> BeginChangeVorlaneLogin(Api& api, const Model::UserPasswordLogin& login,
                                                           Lampwick::CancellationToken token);

// --- the request checks and conversions of the plan operations
using hgwy::kMaxPlanTextCharacters;
// invalidRequestData naming the member where a text of the plan is longer,
// or holds a character XML cannot carry (the plan file could not be read).
void VerifyPlanTexts(const Model::Plan& plan);
// invalidRequestData naming the member where the text holds such a
// character.
void VerifyPlanText(const std::string& text, const std::string& member);
// invalidRequestData where a plan lacks its type's parameters or its
// schedule its enableTime, or the schedule fails VerifySchedule.
void VerifyPlan(const Model::Plan& plan);
// invalidRequestData naming the member and its range unless every entry
// has a known type, a time of day (0-23, 0-59, second 0) and its type's
// parameters (a weekly entry's week day, a monthly
// entry's day of month 1-31): the service would compute start times from
// anything else.
// Plans already stored are read as they are.
void VerifySchedule(const Model::Schedule& schedule);
// False for a path: a leading "\" or "/", no ":", or a drive letter.
bool IsAbsoluteUrl(const std::string& text);
// A mapped network drive in a "file" URI as the share's host path; an empty
// text stays empty.
std::string HostBasedUri(const std::string& uri);
// The plan as the engine would store it for that storage: normalised, its
// paths on mapped drives host-based. A plan without id stays without one.
Model::Plan ConvertNetDrivePathsInPlan(Api& api, const Model::Plan& plan, const std::string& storageUrl);

}  // namespace LampwickLib::Api
