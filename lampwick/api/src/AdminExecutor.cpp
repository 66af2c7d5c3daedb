#include "lampwick/AdminExecutor.h"

#include <curl/curl.h>

#include "hgwy/ApiCore.h"
#include "hgwy/RegistrationRecords.h"
#include "lampwick/ApiException.h"
#include "lampwick/ModelUtil.h"
#include "lampwick/StatusRecords.h"
#include "lampwick/Util.h"

namespace LampwickLib::Api {

using Lampwick::LogLevel;
using Util::ModelUtil;

namespace {

struct HttpAnswer {
  long Status = 0;
  std::string Body;
};

size_t AppendBody(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// A POST of a JSON body; no time-out of its own.
HttpAnswer PostJson(const std::string& url, const std::string& body) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw std::runtime_error("The HTTP client could not be created");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"), curl_slist_free_all);
  HttpAnswer answer;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer.Body);
  if (const auto rc = curl_easy_perform(curl.get()); rc != CURLE_OK)
    throw std::runtime_error(std::string("An error occurred while sending the request: ") + curl_easy_strerror(rc));
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.Status);
  return answer;
}

template <class BridgeRecord, class Call>
void RunOnCore(Lampwick::IApiLogger& logger, const std::string& name, const std::string& json, Call call) {
  try {
    call(BridgeRecord(json));
  } catch (...) {
    throw ApiException::LogAndMakeApiException(logger, name, std::current_exception(), ApiException::Context::Default);
  }
}

}  // namespace

void AdminHelperClient::EnsureReady() {
  basq::CMutexLock lock(m_mutex);
  if (m_url) return;
  m_logger->Log(LogLevel::Info, "Starting admin helper process");
  m_url = m_launcher->LaunchAdminHelper();
  m_logger->Log(LogLevel::Info, "Admin helper successfully started");
}

std::string AdminHelperClient::GetAdminHelperUrl() {
  EnsureReady();
  basq::CMutexLock lock(m_mutex);
  return *m_url;
}

void AdminHelperClient::RegisterPlanWithService(const Model::RegisterPlanWithServiceRequest& request) {
  Post("planUtil/registerPlanWithService", ModelUtil::ModelToJson(request));
}

void AdminHelperClient::DeregisterPlanFromService(const Model::DeregisterPlanFromServiceRequest& request) {
  Post("planUtil/deregisterPlanFromService", ModelUtil::ModelToJson(request));
}

std::string AdminHelperClient::Post(const std::string& relativePath, const std::string& body) {
  const std::string url = GetAdminHelperUrl() + relativePath;
  m_logger->Log(LogLevel::Info, "Sending POST request to admin helper: " + relativePath);
  const HttpAnswer answer = PostJson(url, body);
  if (answer.Status >= 200 && answer.Status <= 299) return answer.Body;
  std::optional<Model::ErrorDescription> error;
  try {
    error = ModelUtil::ParseModelJson<Model::ErrorResponse>(answer.Body).Error;
  } catch (const std::exception& e) {
    m_logger->Log(LogLevel::Error, "Error parsing error response from admin helper: " +
                                       Lampwick::Util::ExceptionTypeName(e) + " - " + e.what());
  }
  if (!error)
    throw std::runtime_error("Response status code does not indicate success: " + std::to_string(answer.Status));
  throw ApiException(error->Code, error->Message);
}

std::string ApiCoreAdminExecutor::GetAdminHelperUrl() {
  throw std::logic_error("ApiCoreAdminExecutor.GetAdminServerUrl should not be called.");
}

void ApiCoreAdminExecutor::RegisterPlanWithService(const Model::RegisterPlanWithServiceRequest& request) {
  RunOnCore<Ziza::RegisterPlanWithServiceRequest>(
      *m_logger, "RegisterPlanWithService", ModelUtil::ModelToJson(request),
      [&](const Ziza::RegisterPlanWithServiceRequest& r) { m_core.registerPlanWithService(r); });
}

void ApiCoreAdminExecutor::DeregisterPlanFromService(const Model::DeregisterPlanFromServiceRequest& request) {
  RunOnCore<Ziza::DeregisterPlanFromServiceRequest>(
      *m_logger, "DeregisterPlanFromService", ModelUtil::ModelToJson(request),
      [&](const Ziza::DeregisterPlanFromServiceRequest& r) { m_core.deregisterPlanFromService(r); });
}

}  // namespace LampwickLib::Api
