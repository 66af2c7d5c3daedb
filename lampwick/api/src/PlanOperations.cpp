#include "lampwick/PlanOperations.h"

#include <nlohmann/json.hpp>

#include <cstdio>

#include "basq/URI.h"
#include "hgwy/ApiCore.h"
#include "hgwy/LongTask.h"
#include "hgwy/StatusClients.h"
#include "hgwy/UtilForCS.h"
#include "lampwick/LoginInfo.h"
#include "lampwick/ResponseRecords.h"
#include "lampwick/TaskUtil.h"
#include "lampwick/Util.h"

namespace LampwickLib::Api {

using Lampwick::LogLevel;
using Util::TaskUtil;

namespace {

basq::String text(const std::string& utf8) { return basq::String(std::string_view(utf8)); }

std::string controlFolderOf(Api& api, const std::string& planId) { return api.Core().getPlanControlFolder(text(planId)); }

std::vector<Model::NameValuePair> pairsOf(const LoginInfo& loginInfo) {
  return loginInfo.value_or(std::vector<Model::NameValuePair>{});
}

// Characters of UTF-8 text: the bytes that begin one.
size_t characterCount(const std::string& text) {
  size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

// The first character of UTF-8 text that XML cannot carry (a control
// character but tab, line feed and carriage return; a surrogate; U+FFFE,
// U+FFFF), as "U+0001"; empty when there is none.
std::string characterXMLCannotCarry(const std::string& text) {
  char hex[16];
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') {
      std::snprintf(hex, sizeof hex, "U+%04X", b);
      return hex;
    }
    if (b == 0xED && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0xA0) return "a surrogate";
    if (b == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
        static_cast<unsigned char>(text[i + 2]) >= 0xBE)
      return static_cast<unsigned char>(text[i + 2]) == 0xBE ? "U+FFFE" : "U+FFFF";
  }
  return std::string();
}

void checkTexts(const nlohmann::json& value, const std::string& member) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    const size_t count = characterCount(text);
    if (count > kMaxPlanTextCharacters)
      throw ApiException::InvalidRequestData(member + " must be at most " + std::to_string(kMaxPlanTextCharacters) +
                                             " characters long, not " + std::to_string(count) + ".");
    VerifyPlanText(text, member);
  } else if (value.is_object()) {
    for (const auto& [key, item] : value.items()) checkTexts(item, member.empty() ? key : member + "." + key);
  } else if (value.is_array()) {
    for (size_t i = 0; i < value.size(); ++i) checkTexts(value[i], member + "[" + std::to_string(i) + "]");
  }
}

}  // namespace

void VerifyPlanText(const std::string& text, const std::string& member) {
  const std::string bad = characterXMLCannotCarry(text);
  if (!bad.empty())
    throw ApiException::InvalidRequestData(member + " must not hold " + (bad[0] == 'U' ? "the character " : "") + bad +
                                           ": a plan keeps only characters XML can carry.");
}

void VerifyPlanTexts(const Model::Plan& plan) {
  checkTexts(nlohmann::json::parse(Util::ModelUtil::ModelToJson(plan)), std::string());
}

void VerifySchedule(const Model::Schedule& schedule) {
  const auto& entries = schedule.Entries.value_or(std::vector<Model::ScheduleEntry>{});
  for (size_t i = 0; i < entries.size(); ++i) {
    const Model::ScheduleEntry& entry = entries[i];
    const std::string member = "schedule.entries[" + std::to_string(i) + "].";
    const auto inRange = [&](const char* name, std::int32_t value, std::int32_t low, std::int32_t high) {
      if (value < low || value > high)
        throw ApiException::InvalidRequestData(member + name + " must be " + std::to_string(low) + " to " +
                                               std::to_string(high) + ", not " + std::to_string(value) + ".");
    };
    if (!Model::WireStringOf(entry.EntryType))
      throw ApiException::InvalidRequestData(member + "entryType must be daily, weekly or monthly.");
    inRange("hour", entry.Hour, 0, 23);
    inRange("minute", entry.Minute, 0, 59);
    // The plan file keeps an entry's time to the minute: a second is taken
    // and reads back as 0. Any step size is kept, and one below 2 counts as 1.
    inRange("second", entry.Second, 0, 59);
    if (entry.EntryType == Model::ScheduleEntryType::Weekly && !entry.WeeklyParams)
      throw ApiException::InvalidRequestData(member + "weeklyParams must be set in a weekly entry.");
    if (entry.EntryType == Model::ScheduleEntryType::Weekly && !Model::WireStringOf(entry.WeeklyParams->WeekDay))
      throw ApiException::InvalidRequestData(member + "weeklyParams.weekDay must be monday to sunday.");
    if (entry.EntryType == Model::ScheduleEntryType::Monthly) {
      if (!entry.MonthlyParams)
        throw ApiException::InvalidRequestData(member + "monthlyParams must be set in a monthly entry.");
      inRange("monthlyParams.dayOfMonth", entry.MonthlyParams->DayOfMonth, 1, 31);
    }
  }
}

void VerifyPlan(const Model::Plan& plan) {
  VerifyPlanTexts(plan);
  if ((plan.PlanType == Model::BackupPlanType::File && !plan.FileBackupParams) ||
      (plan.PlanType == Model::BackupPlanType::Image && !plan.ImageBackupParams))
    throw ApiException::InvalidRequestData(
        "Either fileBackupParams or imageBackupParams must be set in a plan (depending on its type).");
  if (plan.Schedule && !plan.Schedule->EnableTime)
    throw ApiException::InvalidRequestData("enableTime must be set to a valid value in a plan schedule.");
  // An empty one with entries would store a plan whose file cannot be
  // loaded; a schedule of neither is none.
  if (plan.Schedule && plan.Schedule->EnableTime->empty() && plan.Schedule->Entries &&
      !plan.Schedule->Entries->empty())
    throw ApiException::InvalidRequestData("schedule.enableTime must be a date and time, not empty.");
  if (plan.Schedule) VerifySchedule(*plan.Schedule);
}

bool IsAbsoluteUrl(const std::string& url) {
  if (url.empty() || url[0] == '\\' || url[0] == '/') return false;
  const size_t colon = url.find(':');
  if (colon == std::string::npos || colon == 1) return false;
  // An absolute URI: a scheme (a letter, then letters, digits, "+", "-",
  // "."), a colon, and no blank or control character anywhere.
  const auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!isLetter(url[0])) return false;
  for (size_t i = 1; i < colon; ++i) {
    const char c = url[i];
    if (!isLetter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
  return true;
}

std::string HostBasedUri(const std::string& uri) {
  if (uri.empty()) return uri;
  return hgwy::UtilForCS::convertNetDriveUriToHostBased(uri);
}

Model::Plan ConvertNetDrivePathsInPlan(Api& api, const Model::Plan& plan, const std::string& storageUrl) {
  const auto bridgePlan = std::make_shared<Ziza::Plan>(api.RequestToCore<Ziza::Plan>(plan));
  auto converted =
      Api::FromCore<Model::Plan>(hgwy::UtilForCS::convertPlanToStrxAndBack(bridgePlan, basq::CURI(text(storageUrl))));
  if (!plan.Id) converted.Id = std::nullopt;
  return converted;
}

std::vector<Model::Plan> ListPlans(Api& api) {
  return api.Run("ListPlans", [&] { return Api::ListFromCore<Model::Plan>(api.Core().listPlans()); });
}

Model::Plan GetPlan(Api& api, const std::string& planId) {
  return api.Run("GetPlan", [&] {
    const auto plan = api.Core().tryGetPlan(text(planId));
    if (!plan) throw ApiException(Model::ErrorCode::PlanNotFound, "Plan not found");
    return Api::FromCore<Model::Plan>(plan);
  });
}

Model::Plan CreatePlan(Api& api, const Model::CreatePlanRequest& request) {
  return api.Run("CreatePlan", [&] {
    if (request.Plan) VerifyPlanTexts(*request.Plan);
    api.Log(LogLevel::Info, "Creating backup plan '" +
                                (request.Plan ? request.Plan->Name.value_or(std::string()) : std::string()) + "'");
    api.AdminExecutor().EnsureReady();
    if (!request.Plan) throw ApiException::InvalidRequestData("'plan' field is required.");
    if (request.Plan->Id) throw ApiException::InvalidRequestData("Plan id must be null when the plan is created.");
    if (!request.StorageUrl) throw ApiException::InvalidRequestData("'storageUrl' field is required.");
    if (request.StorageUrl->empty())
      throw ApiException::InvalidRequestData("You must specify a storageUrl when creating a plan.");
    if (!IsAbsoluteUrl(*request.StorageUrl)) throw ApiException::InvalidRequestData("storageUrl must be an absolute url.");
    VerifyPlanText(*request.StorageUrl, "storageUrl");
    VerifyPlan(*request.Plan);

    Model::CreatePlanRequest converted = request;
    converted.Plan = ConvertNetDrivePathsInPlan(api, *request.Plan, *request.StorageUrl);
    converted.StorageUrl = HostBasedUri(*request.StorageUrl);
    const auto bridgeRequest = api.RequestToCore<Ziza::CreatePlanRequest>(converted);
    const auto created = Api::FromCore<Model::Plan>(api.Core().createPlanExceptRegisteringWithService(bridgeRequest));
    const std::string id = created.Id.value_or(std::string());
    api.AdminRegisterPlanWithService(created, *converted.StorageUrl, controlFolderOf(api, id));
    api.Log(LogLevel::Info, "Plan creation successful.");
    return created;
  });
}

Model::Plan UpdatePlan(Api& api, const std::string& planId, const Model::Plan& plan) {
  return api.Run("UpdatePlan", [&] {
    VerifyPlan(plan);
    api.AdminExecutor().EnsureReady();
    const std::string uri = GetPlanLocation(api, planId).Uri.value_or(std::string());
    const auto converted = ConvertNetDrivePathsInPlan(api, plan, uri);
    const std::string controlFolder = controlFolderOf(api, planId);
    const auto bridgePlan = api.RequestToCore<Ziza::Plan>(converted);
    auto stored = Api::FromCore<Model::Plan>(api.Core().updatePlanExceptServiceRegistration(planId, bridgePlan));
    api.AdminRegisterPlanWithService(converted, uri, controlFolder);
    return stored;
  });
}

std::unique_ptr<IProgressSequence> BeginDeletePlan(Api& api, const std::string& planId, bool deleteBackupData,
                                                   Lampwick::CancellationToken token) {
  return api.Run("BeginDeletePlan", [&] {
    const auto plan = GetPlan(api, planId);
    const std::string uri = GetPlanLocation(api, planId).Uri.value_or(std::string());
    const std::string controlFolder = controlFolderOf(api, planId);
    api.Log(LogLevel::Info, "Beginning backup plan deletion '" + plan.Name.value_or(std::string()) + "' (id: " +
                                planId + ")");
    api.AdminExecutor().EnsureReady();
    api.AdminDeregisterPlanFromService(planId, controlFolder);
    auto task = api.Core().beginDeletePlanExceptServiceRegistration(planId, deleteBackupData);
    // A deletion that failed leaves the plan, so the service gets it back.
    auto reregister = [&api, plan, uri, controlFolder](const std::string&) {
      try {
        api.AdminRegisterPlanWithService(plan, uri, controlFolder);
      } catch (const std::exception& e) {
        api.Log(LogLevel::Error, "Error reregistering plan with service after deletion failed (ignoring): " +
                                     Lampwick::Util::ExceptionTypeName(e) + " " + e.what());
      }
    };
    return TaskUtil::ExtendLongTask(api.Logger(), std::move(task), nullptr, reregister, &api.UserConfirmations(),
                                    std::move(token));
  });
}

std::string GetVorlaneLoginUser(Api& api) {
  return api.Run("GetVorlaneLoginName", [&] { return api.Core().getVorlaneLoginUser(); });
}

std::unique_ptr<IProgressSequence> BeginChangeVorlaneLogin(Api& api, const Model::UserPasswordLogin& login,
                                                           Lampwick::CancellationToken token) {
  return api.Run("BeginChangeVorlaneLogin", [&] {
    auto task = api.Core().beginChangeVorlaneLoginAndUpdatePlansExceptServiceCopy(
        text(login.User.value_or(std::string())), text(login.Password.value_or(std::string())));
    auto registerUpdated = [&api](const std::string& resultJson) {
      try {
        api.Log(LogLevel::Info, "Updating daemon version of plans");
        const auto result = Util::ModelUtil::ParseModelJson<Model::ChangeVorlaneLoginResult>(
            resultJson, Util::ModelUtil::GetBridgeJsonSerializerOptions());
        std::exception_ptr first;
        for (const auto& id : result.UpdatedPlanIds.value_or(std::vector<std::string>{})) {
          try {
            api.AdminRegisterPlanWithService(GetPlan(api, id), GetPlanLocation(api, id).Uri.value_or(std::string()),
                                             controlFolderOf(api, id));
          } catch (const std::exception& e) {
            api.Log(LogLevel::Error, "Error updating daemon version of plan " + id + ": " +
                                         Lampwick::Util::ExceptionTypeName(e) + " - " + e.what());
            if (!first) first = std::current_exception();
          }
        }
        if (first) std::rethrow_exception(first);
      } catch (const std::exception& e) {
        api.Log(LogLevel::Error, "Error updating daemon version of backup plans: " +
                                     Lampwick::Util::ExceptionTypeName(e) + " " + e.what());
        throw;
      }
    };
    return TaskUtil::ExtendLongTask(api.Logger(), std::move(task), registerUpdated, nullptr, &api.UserConfirmations(),
                                    std::move(token));
  });
}

Model::BackupLocation GetPlanLocation(Api& api, const std::string& planId) {
  return api.Run("GetPlanLocation",
                 [&] { return Api::FromCore<Model::BackupLocation>(api.Core().getPlanLocation(planId)); });
}

Model::BackupLocationAndCredentials GetPlanLocationAndCredentials(Api& api, const std::string& planId) {
  return api.Run("GetPlanLocationAndCredentials", [&] {
    return Api::FromCore<Model::BackupLocationAndCredentials>(api.Core().getPlanLocationAndCredentials(planId));
  });
}

std::unique_ptr<IProgressSequence> BeginChangePlanLocation(Api& api, const std::string& planId,
                                                           const Model::ChangePlanLocationRequest& request,
                                                           Lampwick::CancellationToken token) {
  return api.Run("ChangePlanLocation", [&] {
    api.Log(LogLevel::Info, "Beginning plan location change (planId: " + planId);
    api.AdminExecutor().EnsureReady();
    if (!request.Uri || request.Uri->empty()) throw std::invalid_argument("uri must be set");
    VerifyPlanText(*request.Uri, "uri");
    const std::string hostBased = HostBasedUri(*request.Uri);
    const auto plan = GetPlan(api, planId);
    const std::string controlFolder = controlFolderOf(api, planId);
    const auto logins = LoginInfoToCore(pairsOf(request.LoginInfo));
    auto task = api.Core().beginChangeBackupLocationExceptInServiceRegistration(planId, *request.Uri, *logins,
                                                                                 request.CopyData);
    auto registerMoved = [&api, plan, hostBased, controlFolder](const std::string&) {
      api.AdminRegisterPlanWithService(plan, hostBased, controlFolder);
      api.Log(LogLevel::Info, "Plan location change finished successfully.");
    };
    return TaskUtil::ExtendLongTask(api.Logger(), std::move(task), registerMoved, nullptr, &api.UserConfirmations(),
                                    std::move(token));
  });
}

std::shared_ptr<hgwy::PlanStatusChecker> CreatePlanStatusChecker(Api& api, const std::string& planId) {
  return api.Run("CreatePlanStatusChecker", [&] { return api.Core().createPlanStatusChecker(planId); });
}

std::int64_t GetNextBackupPlanStartTime(Api& api, const std::string& planId) {
  return api.Run("GetNextBackupPlanStartTime", [&] { return api.Core().getNextBackupPlanStartTime(planId); });
}

std::vector<Model::BackupReportInfo> ListPlanReports(Api& api, const std::string& planId) {
  return api.Run("ListPlanReports",
                 [&] { return Api::ListFromCore<Model::BackupReportInfo>(api.Core().listPlanReports(text(planId))); });
}

void OpenPlanReport(Api& api, const std::string& planId, const std::string& reportId) {
  api.Run("OpenPlanReport", [&] { api.Core().openPlanReport(text(planId), text(reportId)); });
}

void DeletePlanReport(Api& api, const std::string& planId, const std::string& reportId) {
  api.Run("DeletePlanReport", [&] { api.Core().deletePlanReport(text(planId), text(reportId)); });
}

bool IsVerifyPlanSupported(Api& api, const std::string& planId) {
  return api.Run("IsVerifyPlanSupported", [&] { return api.Core().isVerifyPlanSupported(text(planId)); });
}

std::shared_ptr<hgwy::LongTask> BeginVerifyPlan(Api& api, const std::string& planId) {
  return api.Run("BeginVerifyPlan", [&] { return api.Core().beginVerifyPlan(text(planId)); });
}

std::vector<Model::UriLogin> GetRequiredSourceLoginsForPlan(Api& api, const Model::Plan& plan) {
  return api.Run("GetRequiredLoginsForPlan", [&] {
    const auto bridgePlan = std::make_shared<Ziza::Plan>(api.RequestToCore<Ziza::Plan>(plan));
    return Api::ListFromCore<Model::UriLogin>(api.Core().getNeededPlanSourceLogins(bridgePlan));
  });
}

std::vector<Model::FileBackupRule> GetRecommendedExcludesForNewPlans(Api& api) {
  return api.Run("GetRecommendedExcludesForPlans", [&] {
    return Api::ListFromCore<Model::FileBackupRule>(api.Core().getRecommendedExcludesForNewPlans());
  });
}

std::vector<Model::UriLogin> GetRequiredLoginsForImport(Api& api, const std::string& storageUri,
                                                        const std::optional<std::string>& encryptionPassword,
                                                        const LoginInfo& storageLoginInfo) {
  return api.Run("GetRequiredLoginsForImport", [&] {
    const auto logins = LoginInfoToCore(pairsOf(storageLoginInfo));
    return Api::ListFromCore<Model::UriLogin>(api.Core().getNeededPlanSourceLoginsFromStorage(
        basq::CURI(text(storageUri)), *logins, text(encryptionPassword.value_or(std::string()))));
  });
}

Model::Plan LoadPlanFromBackupStorage(Api& api, const std::string& storageUri,
                                      const std::optional<std::string>& encryptionPassword,
                                      const LoginInfo& storageLoginInfo) {
  return api.Run("LoadPlanFromBackupStorage", [&] {
    const auto logins = LoginInfoToCore(pairsOf(storageLoginInfo));
    return Api::FromCore<Model::Plan>(api.Core().loadPlanFromStorage(
        basq::CURI(text(storageUri)), text(encryptionPassword.value_or(std::string())), *logins));
  });
}

Model::Plan ImportPlan(Api& api, const Model::ImportPlanRequest& request) {
  return api.Run("ImportPlan", [&] {
    const std::string storageUri = request.BackupStorageUri.value_or(std::string());
    api.Log(LogLevel::Info, "Importing backup plan from: " + storageUri);
    api.AdminExecutor().EnsureReady();
    const std::string hostBased = HostBasedUri(storageUri);
    const auto sourceLogins = api.WithRequestParseContext([&] {
      return Api::ListToCore<Ziza::UriLoginList>(request.SourceLogins.value_or(std::vector<Model::UriLogin>{}));
    });
    const auto storageLogins = api.WithRequestParseContext(
        [&] { return Api::ListToCore<Ziza::NameValuePairList>(pairsOf(request.BackupStorageLoginInfo)); });
    const auto imported = Api::FromCore<Model::Plan>(api.Core().importPlanExceptServiceRegistration(
        basq::CURI(text(hostBased)), storageLogins, text(request.BackupEncryptionPassword.value_or(std::string())),
        sourceLogins));
    api.AdminRegisterPlanWithService(imported, hostBased, controlFolderOf(api, imported.Id.value_or(std::string())));
    api.Log(LogLevel::Info, "Plan successfully imported.");
    return imported;
  });
}

Model::Plan ImportPlanCustomized(Api& api, const Model::ImportPlanCustomizedRequest& request) {
  return api.Run("ImportPlanCustomized", [&] {
    const std::string storageUri = request.BackupStorageUri.value_or(std::string());
    api.Log(LogLevel::Info, "Importing backup plan from: " + storageUri);
    api.AdminExecutor().EnsureReady();
    if (!request.Plan) throw ApiException::InvalidRequestData("'plan' field is required.");
    VerifyPlanTexts(*request.Plan);
    if (request.Plan->Schedule) VerifySchedule(*request.Plan->Schedule);
    const std::string hostBased = HostBasedUri(storageUri);
    const auto converted = ConvertNetDrivePathsInPlan(api, *request.Plan, hostBased);
    const auto storageLogins = api.WithRequestParseContext(
        [&] { return Api::ListToCore<Ziza::NameValuePairList>(pairsOf(request.BackupStorageLoginInfo)); });
    const auto bridgePlan = api.RequestToCore<Ziza::Plan>(converted);
    const auto imported = Api::FromCore<Model::Plan>(api.Core().importPlanFromObjectExceptServiceRegistration(
        basq::CURI(text(hostBased)), storageLogins, text(request.BackupEncryptionPassword.value_or(std::string())),
        bridgePlan));
    api.AdminRegisterPlanWithService(converted, hostBased, controlFolderOf(api, imported.Id.value_or(std::string())));
    api.Log(LogLevel::Info, "Backup plan successfully imported.");
    return imported;
  });
}

}  // namespace LampwickLib::Api
